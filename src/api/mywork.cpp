/*
 * Serves a person's own work page and answers two questions about a task: to claim it, or whether
 * a claim would succeed. For the page, myView gathers everything from the request and the store
 * into one myData, and renderMy turns that into HTML without further reads, so a failed read still
 * gets a plain error answer. The buttons post to the task routes through the page's script, which
 * then reloads, so the page shows the stored state and not a guess. The claim and its trial both
 * leave the decision to zk::admit and only translate its answer.
 */
#include "api/mywork_internal.h"

#include <map>

#include "api/audit_internal.h"
#include "api/auth_internal.h"
#include "api/install_internal.h"
#include "api/messages_internal.h"
#include "api/mywork_advice_internal.h"
#include "api/pages_internal.h"
#include "api/person_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "api/tasks_internal.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "store/claim/claim.h"
#include "store/fleet/messages.h"
#include "store/fleet/workers.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks/tasks.h"
#include "wire/fleet.h"
#include "wire/task.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::Task;

namespace {

// A queued task that left the shown worker's list, and why it did.
struct myTakenBack {
  // A copy, since the same task is also listed under Queued.
  Task T;
  std::string Why;
  // Unix seconds of the release, shown as an age.
  int64_t At = 0;
};

// Filled by myView and only read by the functions that render. Worker is the account's name when
// sign-in is on and the worker query parameter when it is off; while it is empty there is no board
// to show.
struct myData {
  std::string Worker;
  // Empty when no worker has the name; the first one listed when several do.
  std::string WorkerID;  // the registered worker of that name, which the page keeps alive
  std::vector<Task> Mine;
  std::vector<myTakenBack> TakenBack;
  std::vector<Task> Queued;
  std::vector<zk::wire::Message> Messages;
  // How many of Messages are not yet acknowledged, so never more than their number.
  int64_t UnackedN = 0;
  bool InboxHidden = false;       // the name is not the caller's own, so neither is its inbox
  bool WorkerRegistered = false;  // a worker of the shown name exists, so Take can claim
  bool AuthOn = false;
  bool NeedLogin = false;
  bool AllowSignup = false;
  // Unix seconds at which the caller's access ends; 0 leaves out the countdown.
  int64_t Expires = 0;
  bool Admin = false;       // the signed-in account administers the coordinator
  bool NameGiven = true;    // the account's name speaks for its worker, so the page acts for it
  std::string Coordinator;  // the address the page was reached at, for a command to run
  int64_t StaleTTL = 0;     // seconds a claim outlives its worker's silence
};

// Picks out what the advice texts need, so that the registering and the keep-alive advice on one
// page speak from the same facts.
AdviceFacts adviceFacts(const myData& d) {
  return {.Worker = d.Worker,
          .Coordinator = d.Coordinator,
          .AuthOn = d.AuthOn,
          .Admin = d.Admin,
          .NameGiven = d.NameGiven,
          .StaleTTL = d.StaleTTL};
}

// The answer to a trial claim. Nothing here sets Advisory to false, because the answer reserves
// nothing and a real claim is decided afresh.
struct wouldClaimResponse {
  bool OK = false;
  std::string Reason;
  std::string AsOf;
  bool Advisory = true;
  std::string Note;
};

template <class Io>
void JSONFields(Io& io, wouldClaimResponse& r) {
  io.Field("ok", r.OK);
  // Left out when there is no refusal to explain, while ok is written either way.
  io.Field("reason", r.Reason, json::OmitEmpty);
  io.Field("as_of", r.AsOf);
  io.Field("advisory", r.Advisory);
  io.Field("note", r.Note);
}

// A value for a script: the encoder escapes < > &, so no text can close the
// script element.
std::string scriptValue(const std::string& v) { return json::Marshal(v).value_or("\"\""); }

// The class "new" tints messages not yet acknowledged, and #said takes no room while it is empty,
// which is the usual case after a plain load.
const char kMyStyle[] =
    "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}table{border-collapse:collapse;width:100%}"
    "td,th{padding:4px 8px;border-bottom:1px solid #ddd;text-align:left}.new{background:#fff7d6}"
    "#expiry{color:#a40}#said{color:#a40;font-weight:bold}#said:empty{display:none}button{cursor:pointer}pre{"
    "background:#f3f4f6;padding:6px 10px;overflow-x:auto}";

// Posts body as JSON to path; reloads on success, else alerts "Failed: ".
// A refused Take or Done is told in a sentence on the page reloaded to show
// the task as it now is; the buttons wait meanwhile, so that a second press
// is not refused by the first.
const char kMyScript[] =
    "async function post(path,body){const act=path.endsWith('/claim')?'take':path.endsWith('/complete')?'done':'';"
    "const buttons=act?[...document.querySelectorAll('button')]:[];for(const b of buttons)b.disabled=true;let r;"
    "try{r=await fetch(path,{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(body)})"
    "}catch(e){for(const b of buttons)b.disabled=false;alert('The coordinator could not be reached, so nothing "
    "changed; try again.');return}if(r.ok||r.status===204){location.reload();return}const text=await r.text();"
    "if(!act){alert('Failed: '+r.status+' '+text);return}const said=refusal(act,r.status,text,body.worker);"
    "try{sessionStorage.setItem('said',said)}catch(e){alert(said)}location.reload()}\n"
    "function refusal(act,status,text,worker){let why=text.trim();try{const j=JSON.parse(why);if(j&&typeof "
    "j.error==='string')why=j.error.trim()}catch(e){}why=why.replace(/^forbidden: /,'');const asIs='; the page "
    "now shows it as it is.';let m;\n"
    "if(act==='take'&&(m=/^task is (\\w+), not queued$/.exec(why)))return m[1]==='claimed'?'Someone else took "
    "this task before you'+asIs:'This task is '+m[1]+' now, so it is no longer there to take'+asIs;\n"
    "if(act==='take'&&status===404&&why.includes('is not registered'))return 'You cannot take this task: no "
    "worker named \u201c'+worker+'\u201d is registered to hold it; the page now shows how to register one.';\n"
    "if(act==='done'&&(m=/ is (\\w+), not claimed by a worker/.exec(why)))return (m[1]==='done'?'This task was "
    "already finished':'This task is no longer yours: it is '+m[1]+' now')+asIs;\n"
    "if(status===404)return 'This task is no longer on the board'+asIs;\n"
    "return (act==='take'?'You cannot take this task: ':'You cannot mark this task done: ')+why.replace(/[.\\s]+$/"
    ",'')+asIs}\n"
    "function showSaid(){let said='';try{said=sessionStorage.getItem('said')||'';sessionStorage.removeItem('said')"
    "}catch(e){}document.getElementById('said').textContent=said}\n";

// Escapes the task's own fields, but inserts button as it stands because it holds HTML. A caller
// that passes text there, such as the reason for a release, has to escape it first.
std::string taskRow(const Task& t, const std::string& button) {
  return "<tr><td>" + base::HTMLEscape(shortID(t.ID)) + "</td><td>" + std::to_string(t.Priority) + "</td><td>" +
         base::HTMLEscape(t.Type) + "</td><td>" + base::HTMLEscape(t.Project) + "</td><td>" +
         base::HTMLEscape(t.Brief) + "</td><td>" + button + "</td></tr>\n";
}

// While the page is open, it beats for its person's own worker; a refused
// beat is shown, not swallowed, since the claims depend on it.
std::string keepAliveScript(const myData& d) {
  // Relies on two things written earlier in the page: the constant me, and the keep-alive-failed
  // paragraph from myTasksSection. The first beat goes out at once, and the interval is turned
  // from seconds into the milliseconds setInterval takes. The beat carries the expected name along
  // with the worker's id.
  return "<script>\nconst seat=" + scriptValue(d.WorkerID) +
         ";\nasync function beat(){const el=document.getElementById('keep-alive-failed');try{const r=await fetch("
         "'/workers/'+encodeURIComponent(seat)+'/heartbeat',{method:'POST',headers:{'Content-Type':"
         "'application/json'},body:JSON.stringify({status:'idle',expectedName:me})});el.textContent=r.ok?'':"
         "'This page could not keep your worker alive: '+r.status+' '+(await r.text())}catch(e){el.textContent="
         "'This page could not reach the coordinator to keep your worker alive.'}}\nbeat();setInterval(beat," +
         std::to_string(beatSeconds(d.StaleTTL) * 1000) + ");\n</script>\n";
}

// Warns once per mark. The loop ends on the smallest mark not below the minutes left: with 12 left
// it passes 30, 25, 20 and 15 and stops at 15, so the text appears and stays until the next mark,
// 10. With more than 30 left no mark fits and nothing is shown. At zero the page reloads, and the
// server decides what to show next.
std::string expiryScript(int64_t expires) {
  return "<p id=\"expiry\"></p><script>\nconst expires=" + std::to_string(expires) +
         ";const marks=[30,25,20,15,10,5,4,3,2,1];let shown=0;\n"
         "function checkExpiry(){const left=Math.ceil((expires*1000-Date.now())/60000);const el="
         "document.getElementById('expiry');\n"
         "if(left<=0){el.textContent='Session expired \u2014 signing you out\u2026';setTimeout(()=>"
         "location.reload(),1500);return}\n"
         "let mark=0;for(const m of marks){if(m>=left)mark=m}\n"
         "if(mark&&mark!==shown){shown=mark;el.textContent='Session expires in '+left+' minute'+(left===1?'':'s')"
         "+'. Log out and back in to renew.'}}\n"
         "checkExpiry();setInterval(checkExpiry,20000);\n</script>\n";
}

// What makes the page installable as a web app: the manifest, the icons,
// the theme colour, and the service worker over the whole site.
const char kMyAppHead[] =
    "<link rel=\"manifest\" href=\"/manifest.webmanifest\"><link rel=\"icon\" href=\"/icon.svg\" "
    "type=\"image/svg+xml\"><link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\"><meta "
    "name=\"theme-color\" content=\"#2563eb\">";
// A failed registration is ignored, since the page's own functions do not depend on the service
// worker.
const char kMyWorkerScript[] =
    "if('serviceWorker' in navigator){navigator.serviceWorker.register('/sw.js',{scope:'/'}).catch(()=>{})}\n";

// The page's head, its title with the worker, and the log-out button.
std::string myHead(const myData& d) {
  // The scripts go into the head, so their functions exist before the body calls them.
  std::string p =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>ZeltoKorva \u2014 my work</title>";
  p += kMyAppHead;
  p += "<style>";
  p += kMyStyle;
  p += "</style><script>";
  p += kMyScript;
  p += kMyWorkerScript;
  p += "</script></head><body>\n<h1>ZeltoKorva \u2014 my work";
  if (!d.Worker.empty()) p += " \u2014 " + base::HTMLEscape(d.Worker);
  p += "</h1>\n";
  // Without sign-in there is no session to end, and on the sign-in page there is no worker name
  // yet.
  if (d.AuthOn && !d.Worker.empty()) {
    p += "<button onclick=\"fetch('/logout',{method:'POST'}).then(()=>location.reload())\">Log out</button>\n";
  }
  return p;
}

// The sign-in form, and the sign-up form where sign-up is allowed.
std::string mySignIn(const myData& d) {
  // Both forms go through post(), which reloads on success; the reloaded page then finds the new
  // session. For these paths a refusal is shown as an alert and not as a sentence on the page.
  std::string p =
      "<h2>Sign in</h2>\n<form onsubmit=\"event.preventDefault();post('/login',{username:this.username.value,"
      "password:this.password.value})\"><input name=\"username\" placeholder=\"username\"> <input "
      "name=\"password\" type=\"password\" placeholder=\"password\"> <button>Sign in</button></form>\n";
  if (d.AllowSignup) {
    p += "<p>No account? Create one:</p>\n<form onsubmit=\"event.preventDefault();post('/signup',{username:"
         "this.username.value,password:this.password.value})\"><input name=\"username\" placeholder=\"new "
         "username\"> <input name=\"password\" type=\"password\" minlength=\"8\" placeholder=\"new password (8+ "
         "characters)\"> <button>Create account</button></form>\n";
  }
  return p;
}

// Lists the claimed tasks, then those released from this worker, then the keep-alive advice. The
// released part is left out when empty, while an empty task list is said in words.
std::string myTasksSection(const myData& d, int64_t now) {
  std::string p = "<h2>My tasks (" + std::to_string(d.Mine.size()) + ")</h2>\n";
  if (d.Mine.empty()) {
    p += "<p>nothing assigned to you</p>\n";
  } else {
    p += "<table>\n";
    for (const Task& t : d.Mine) {
      // The id is wrapped twice: scriptValue makes it a quoted script string, and HTMLEscape makes
      // those quotes fit inside the onclick attribute. The browser undoes them in reverse order. A
      // name that does not speak for its worker gets an empty cell.
      p += taskRow(t, !d.NameGiven ? ""
                                   : "<button onclick=\"post('/tasks/'+" + base::HTMLEscape(scriptValue(t.ID)) +
                                         "+'/complete',{resultRef:'done by '+me})\">Done</button>");
    }
    p += "</table>\n";
  }
  if (!d.TakenBack.empty()) {
    p += "<h3>Released from you (" + std::to_string(d.TakenBack.size()) +
         ")</h3>\n<p id=\"released\">These went back to the queue while you held them; take one again under Up "
         "for grabs.</p>\n<table>\n";
    for (const myTakenBack& b : d.TakenBack) {
      // The last cell holds text here and no button, so both parts are escaped before taskRow
      // inserts them.
      p += taskRow(b.T, "released " + base::HTMLEscape(ago(b.At, now)) + ": " + base::HTMLEscape(b.Why));
    }
    p += "</table>\n";
  }
  if (!d.WorkerID.empty() && d.NameGiven) {
    p += "<div id=\"keep-alive\">" + keepAliveAdvice(adviceFacts(d)).HTML() + "</div>\n";
    // The script that fills this paragraph is added only with sign-in on, so without it there
    // would be nothing to report.
    if (d.AuthOn) p += "<p id=\"keep-alive-failed\" style=\"color:#a40\"></p>\n";
  }
  return p;
}

// The warning about a missing worker appears only when there is something to take and the caller
// may act for the name. The Take buttons stay in place; a press without a registered worker is
// explained by the script's refusal().
std::string myQueueSection(const myData& d) {
  std::string p = "<h2>Up for grabs (" + std::to_string(d.Queued.size()) + ")</h2>\n";
  if (d.NameGiven && !d.WorkerRegistered && !d.Queued.empty()) {
    p += "<div id=\"no-worker\"><p>You cannot take tasks yet: taking assigns a task to the worker named \u201c" +
         base::HTMLEscape(d.Worker) + "\u201d, and no worker of that name is registered.</p>" +
         registerAdvice(adviceFacts(d)).HTML() + "</div>\n";
  }
  if (d.Queued.empty()) {
    p += "<p>queue is empty</p>\n";
  } else {
    p += "<table>\n";
    for (const Task& t : d.Queued) {
      // The claim names the worker by its name, not by its id, and the id is wrapped twice as for
      // Done.
      p += taskRow(t, !d.NameGiven ? ""
                                   : "<button onclick=\"post('/tasks/'+" + base::HTMLEscape(scriptValue(t.ID)) +
                                         "+'/claim',{worker:me})\">Take</button>");
    }
    p += "</table>\n";
  }
  return p;
}

// A hidden inbox returns before the heading with its count, so the page does not tell how many
// messages there are. Otherwise the heading reads, for example, "Messages (5, 2 new)", and the
// second number is dropped when it is 0.
std::string myMessagesSection(const myData& d, int64_t now) {
  if (d.InboxHidden) {
    return "<h2>Messages</h2>\n<p>the messages to " + base::HTMLEscape(d.Worker) +
           " are not shown: a registered worker, seat or role has this name</p>\n";
  }
  std::string p = "<h2>Messages (" + std::to_string(d.Messages.size());
  if (d.UnackedN > 0) p += ", " + std::to_string(d.UnackedN) + " new";
  p += ")</h2>\n";
  if (d.Messages.empty()) {
    p += "<p>no messages</p>\n";
  } else {
    p += "<table>\n";
    for (const auto& m : d.Messages) {
      p += std::string(m.Acked ? "<tr>" : "<tr class=\"new\">") + "<td>" + base::HTMLEscape(ago(m.TS, now)) +
           "</td><td>" + base::HTMLEscape(m.Sender) + "</td><td>" + base::HTMLEscape(m.Recipient) + "</td><td>" +
           base::HTMLEscape(m.Body) + "</td></tr>\n";
    }
    p += "</table>\n";
  }
  return p;
}

// Yields one of three pages: the sign-in form, a form that asks for a name, or the board.
// NeedLogin is tested first because the name is empty then too, and the wrong form would appear.
std::string renderMy(const myData& d, int64_t now) {
  std::string p = myHead(d);
  if (d.NeedLogin) return p + mySignIn(d) + "</body></html>\n";
  if (d.Worker.empty()) {
    // The form comes back as /my?worker=..., which myView reads when sign-in is off.
    p += "<p>Who are you? Enter your worker name to see your board.</p>\n<form method=\"get\" action=\"/my\"><input "
         "name=\"worker\" placeholder=\"worker name\"> <button>Show</button></form>\n";
    return p + "</body></html>\n";
  }
  // Has to come before the sections, since their buttons and the beat script use me.
  p += "<script>const me=" + scriptValue(d.Worker) + ";</script>\n";
  // The paragraph stands before the call because showSaid looks it up at once. It shows the
  // refusal that post() stored just before reloading, and removes it so that it is told once.
  p += "<p id=\"said\" role=\"status\"></p><script>showSaid()</script>\n";
  // Said first: the page offers such a name no Take or Done.
  if (!d.NameGiven) p += "<div id=\"not-yours\">" + registerAdvice(adviceFacts(d)).HTML() + "</div>\n";
  p += myTasksSection(d, now);
  p += myQueueSection(d);
  p += myMessagesSection(d, now);
  p += "<h2>Post an update</h2>\n<textarea id=\"update\" rows=\"3\" cols=\"60\"></textarea><br><button "
       "onclick=\"const body=document.getElementById('update').value.trim();if(body)post('/messages',{sender:me,"
       "recipient:'all',body})\">Send to all</button>\n";
  // The same conditions under which myTasksSection writes the paragraph this script reports to. A
  // name that is not the caller's own gets no beat.
  if (d.AuthOn && d.NameGiven && !d.WorkerID.empty()) p += keepAliveScript(d);
  if (d.Expires != 0) p += expiryScript(d.Expires);
  return p + "</body></html>\n";
}

// A signed-in person acts for the worker of their own name, by the same
// rule as the page's beat and Done; a runner's token for the workers it
// registered.
bool callerActsForClaim(Server& s, Request& r, Response& w, const zk::wire::Worker& worker) {
  using personal = std::variant<zk::wire::Worker, std::string>;
  // The worker is already at hand, so personal returns it without another lookup. Every outcome
  // except Refused lets the claim go on.
  return callerActsAsWorker(s, r, w,
                            {.route = "POST /tasks/{id}/claim",
                             .subject = "worker " + worker.ID,
                             .worker_id = worker.ID,
                             .personal = [&]() -> base::Result<personal> { return personal(worker); }}) !=
         workerActor::Refused;
}

}  // namespace

// Settles who is asking, then reads tasks, workers, releases and messages, and renders last. Each
// failed read ends the request with an error, so the page never shows a part as empty because it
// could not be read.
void myView(Server& s, Request& r, Response& w) {
  myData d;
  d.AuthOn = s.Options().AuthEnabled;
  if (d.AuthOn) {
    // With sign-in on the worker query parameter is ignored; the page belongs to the signed-in
    // name.
    d.Worker = r.Principal ? r.Principal->Name : "";
    // A principal without a name is treated like none at all. The sign-in page is sent before the
    // tasks or workers are read.
    if (d.Worker.empty()) {
      d.NeedLogin = true;
      d.AllowSignup = s.Options().AllowSignup;
      writeHTML(w, renderMy(d, base::SystemClock().NowUnix()));
      return;
    }
    d.Expires = r.Principal->Expires;
    d.Admin = callerIsAdmin(s, r);
    // Administrators are not asked, and NameGiven keeps its default of true for them.
    if (!d.Admin && signedIn(*r.Principal)) {
      auto given = accountNameGiven(s, r, *r.Principal);
      if (!given) return writeFailure(w, given.error());
      d.NameGiven = *given;
    }
  } else {
    d.Worker = base::TrimSpace(r.Query("worker"));
  }
  const std::string host = r.Header("Host");
  // The host is the one the request claims, so it goes into the shown commands only if it passes
  // the check. Otherwise a placeholder in words takes its place.
  d.Coordinator = validInstallHost(host) ? installCoordinatorAddress(r.Header("X-Forwarded-Proto"), host)
                                         : "<this coordinator's address>";
  auto& st = *s.StoreFor(r);
  // The reactor's own interval: what the page's advice and beat keep within.
  auto profile = zk::store::GetEnrollProfile(st, r.ctx);
  if (!profile) return writeFailure(w, profile.error());
  d.StaleTTL = profile->EffectiveWorkerStaleTTLSec();
  // One room is shared by both task lists, so they draw on the same allowance. Refused() is asked
  // before the result is looked at, and then the handler returns without writing anything more.
  answerRoom room(r, w);
  auto claimed = tasksWithStatuses(s, r, {"claimed"}, room);
  if (room.Refused()) return;
  if (!claimed) return writeFailure(w, claimed.error());
  auto queued = tasksWithStatuses(s, r, {"queued"}, room);
  if (room.Refused()) return;
  if (!queued) return writeFailure(w, queued.error());
  auto workers = zk::store::ListWorkers(st, r.ctx);
  if (!workers) return writeFailure(w, workers.error());
  std::map<std::string, std::string> names;
  // A claim names its worker by id, or by the name itself.
  std::vector<std::string> own = {d.Worker};
  // Collects the name of each id and, on the way, every id that carries the shown name. With
  // several workers of one name the page keeps the first alive, but tasks and releases of all of
  // them are matched.
  for (const auto& wk : *workers) {
    names[wk.ID] = wk.Name;
    if (d.Worker.empty() || wk.Name != d.Worker) continue;
    if (!d.WorkerRegistered) d.WorkerID = wk.ID;
    d.WorkerRegistered = true;
    own.push_back(wk.ID);
  }
  if (!d.Worker.empty()) {
    // For a page of "ann", a task assigned to "ann" matches directly, and one assigned to "w7"
    // matches if w7 is the id of a worker named ann. Matching tasks are moved out, so claimed is
    // not to be used afterwards.
    for (Task& t : *claimed) {
      if (t.AssignedWorker.empty()) continue;
      auto it = names.find(t.AssignedWorker);
      if (t.AssignedWorker == d.Worker || (it != names.end() && it->second == d.Worker)) d.Mine.push_back(std::move(t));
    }
  }
  d.Queued = std::move(*queued);
  if (!d.Worker.empty()) {
    // Asks with the name and all its ids, because a release may be recorded under either form.
    auto back = zk::store::TakenBackFrom(st, r.ctx, own, d.Worker);
    if (!back) return writeFailure(w, back.error());
    std::map<std::string_view, const Task*> queued_by_id;
    // Holds views and pointers into d.Queued, which therefore must not change until the loop below
    // is done.
    for (const Task& t : d.Queued) queued_by_id.emplace(t.ID, &t);
    // A release is listed only while its task is still queued, because the page invites the person
    // to take it again.
    for (const auto& b : *back) {
      auto t = queued_by_id.find(b.TaskID);
      if (t == queued_by_id.end()) continue;  // taken between the two reads
      std::string why = b.Why;
      if (b.Kind == "task.preempted") why = "preempted for other work: " + b.Why;
      // Stands in when no reason was recorded, so that the row does not end after the colon.
      if (why.empty()) why = "released by your worker's token or an administrator";
      d.TakenBack.push_back({*t->second, std::move(why), b.At});
    }
  }
  // Without sign-in there is no caller to compare with the name, so the inbox stays visible.
  if (!d.Worker.empty() && d.AuthOn) {
    auto reads = callerReadsInbox(s, r, d.Worker);
    if (!reads) return writeFailure(w, reads.error());
    d.InboxHidden = !*reads;
  }
  if (!d.Worker.empty() && !d.InboxHidden) {
    auto inbox = zk::store::Inbox(st, r.ctx, "", d.Worker, false);
    if (!inbox) return writeFailure(w, inbox.error());
    // The read may succeed without holding a list; Messages then stays empty and the page says so.
    if (*inbox) d.Messages = std::move(**inbox);
    for (const auto& m : d.Messages) d.UnackedN += m.Acked ? 0 : 1;
  }
  writeHTML(w, renderMy(d, base::SystemClock().NowUnix()));
}

// Reads who wants the task from the body and which task from the path, then hands both to
// zk::admit, which decides. Success has no body: a 204, on which the page's script reloads.
void claimTask(Server& s, Request& r, Response& w) {
  zk::wire::TaskClaim body;
  if (!readJSONBody(r, w, body)) return;
  zk::admit::ClaimRequest req;
  req.TaskID = r.PathValue("id");
  req.Worker = std::move(body.Worker);
  req.Model = std::move(body.Model);
  // Called back with a worker record, so the right to act is checked on that worker and not on the
  // text the caller sent. It refers to this handler's locals, so req must not outlive the call.
  req.MayClaimFor = [&](const zk::wire::Worker& worker) { return callerActsForClaim(s, r, w, worker); };
  // The audit row is made for a success before the outcome is known and travels with the request,
  // so this handler writes none afterwards.
  req.Audit = auditRowFor(r, 204);
  const zk::admit::Answer a = zk::admit::ClaimTask(*s.StoreFor(r), r.ctx, req);
  if (a.Status != 204) return writeAdmitRefusal(w, a);
  w.SetStatus(204);
}

// The trial passes neither a permission check nor an audit row, unlike the claim. A status other
// than 200 means the question itself could not be answered. A task that may not be claimed is
// still a 200, with ok false and the reason.
void wouldClaimTask(Server& s, Request& r, Response& w) {
  const zk::admit::ClaimVerdict verdict =
      zk::admit::WouldClaimTask(*s.StoreFor(r), r.ctx, r.Query("worker"), r.PathValue("id"));
  if (verdict.Refused.Status != 200) return writeAdmitRefusal(w, verdict.Refused);
  wouldClaimResponse out;
  out.OK = verdict.Eligible;
  out.Reason = verdict.Refusal;
  // The time goes with the verdict because the task's state may change right after it.
  out.AsOf = base::FormatRFC3339(base::SystemClock().NowUnix());
  out.Note =
      "advisory and point-in-time: another worker may claim this task at any moment, so this answer is not a "
      "reservation";
  writeJSON(w, 200, out);
}

}  // namespace zk::api
