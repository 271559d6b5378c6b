#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/mywork_advice_internal.h"
#include "api/pages_internal.h"
#include "api/testserver_test.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "store/access/accounts.h"
#include "store/access/tokens.h"
#include "store/claim/claim.h"
#include "store/events.h"
#include "store/fleet/workers.h"
#include "store/sqlite.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::ServerTest;

TEST(PageHelpers, ShortAndAgo) {
  EXPECT_EQ(shortID("0123456789"), "01234567");
  EXPECT_EQ(shortID("abc"), "abc");
  // With now at 1000, the cases sit at the edges of the units: 59 seconds is still seconds, 3599
  // is 59 whole minutes, 3600 turns to hours and 86400 to days. 1001 lies one second in the
  // future.
  struct {
    int64_t at;
    std::string want;
  } cases[] = {{0, "\u2014"},           {1001, "just now"},      {941, "59s ago"}, {1000 - 3599, "59m ago"},
               {1000 - 3600, "1h ago"}, {1000 - 86400, "1d ago"}};
  for (const auto& c : cases) EXPECT_EQ(ago(c.at, 1000), c.want) << c.at;
}

// The commands a page shows, each the whole of a <pre><code> of its own.
std::vector<std::string> commandsOf(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<pre><code>", close = "</code></pre>";
  // The position moves past the opening tag before the search for the closing one, and the next
  // round goes on from there, so no block is found twice.
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    at += open.size();
    const size_t end = html.find(close, at);
    // A block that is never closed ends the search and is not returned.
    if (end == std::string::npos) break;
    std::string c = html.substr(at, end - at);
    // &amp; has to be decoded last. Decoded first, the text &amp;lt; would become &lt; and then <,
    // though the page meant the four characters &lt;.
    for (const auto& [escaped, plain] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&#34;", "\""}, {"&amp;", "&"}}) {
      // The search resumes after the replacement, so an & that was just decoded is not read again
      // as the start of another entity.
      for (size_t i = c.find(escaped); i != std::string::npos; i = c.find(escaped, i + plain.size())) {
        c.replace(i, escaped.size(), plain);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The page without its scripts and command blocks: what it says in words.
std::string proseOf(std::string html) {
  for (const auto& [open, close] :
       std::vector<std::pair<std::string, std::string>>{{"<script>", "</script>"}, {"<pre>", "</pre>"}}) {
    // After an erase, what followed the block has moved to at, so the search goes on from the same
    // place and finds blocks that stand side by side.
    for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
      const size_t end = html.find(close, at);
      // A block without an end takes the rest of the page with it.
      html.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
    }
  }
  return html;
}

// Adds direct writes to ServerTest: Exec opens the database file in the test's directory on a
// connection of its own, so a test can set up states that the routes would refuse. It works before
// Start and after it.
class PagesTest : public ServerTest {
 protected:
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    // A failed ASSERT leaves only Exec, not the test that called it; the failure is recorded with
    // the statement, and the test runs on.
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
};

TEST_F(PagesTest, StatusPageGroupsLiveWorkAndCountsTheRest) {
  Exec("INSERT INTO workers (id, name, status) VALUES ('w1', 'alpha', 'working')");
  Exec("INSERT INTO endpoints (id, provider, model, worker_id) VALUES ('e1', 'ollama', 'qwen', 'w1')");
  // c2 is assigned to a worker that has no row and must still count as in progress, which makes 2.
  // b1 is blocked and is listed as queued. The done and failed tasks appear only in the counts.
  Exec(
      "INSERT INTO tasks (id, brief, status, assigned_worker, created) VALUES "
      "('c1', 'being worked', 'claimed', 'w1', 1), ('c2', 'orphan', 'claimed', 'gone', 2), "
      "('b1', 'blocked one', 'blocked', '', 3), ('d1', 'x', 'done', '', 4), ('f1', 'x', 'failed', '', 5)");
  Start();
  Reply r = Do("GET", "/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  for (const char* want : {"ZeltoKorva \u2014 status", "1 workers, 2 in progress, 1 queued, 1 done, 1 failed",
                           "Workers &amp; sessions (1)", "qwen (local)", "In progress \u2014 actively worked (2)",
                           "<td>\u2014</td>", "Queued \u2014 waiting (1)", "blocked one", "auto-refreshes every 5s"}) {
    EXPECT_THAT(r.body, HasSubstr(want));
  }
  // No pipeline was approved here, so the section for work waiting to land must be missing
  // altogether, not shown empty.
  EXPECT_THAT(r.body, Not(HasSubstr("waiting to land")));
}

// A parent whose review approved it waits for an operator's land, not for a
// worker: the page says so, with the id to land, and does not count it queued.
TEST_F(PagesTest, StatusPageShowsApprovedWorkWaitingToLand) {
  Exec(
      "INSERT INTO tasks (id, brief, status, assigned_worker, created) VALUES "
      "('p1aaaaaaaaaaaaaa', 'add hello', 'blocked', '', 1), ('q1', 'still queued', 'queued', '', 2)");
  // This row alone sets p1 apart from an ordinary blocked task, which the test above sees listed
  // as queued. With it, p1 moves to the section waiting to land and q1 is the only one queued.
  Exec(
      "INSERT INTO pipelines (parent_task, template, status) VALUES ('p1aaaaaaaaaaaaaa', 'execute-review', "
      "'approved')");
  Start();
  Reply r = Do("GET", "/");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* want :
       {"0 in progress, 1 queued", "Queued \u2014 waiting (1)", "still queued", "Approved \u2014 waiting to land (1)",
        "<code>zelto land &lt;id&gt;</code>", "<td>p1aaaaaaaaaaaaaa</td>", "add hello"}) {
    EXPECT_THAT(r.body, HasSubstr(want));
  }
}

TEST_F(PagesTest, MyViewEscapesTheEchoedWorker) {
  // t1 is assigned to the very text the query will name, and there is no worker row, so the task
  // can be found as "mine" only by comparing names.
  Exec(
      "INSERT INTO tasks (id, brief, status, assigned_worker, created) VALUES "
      "('t1', 'mine by name', 'claimed', '</script><b>', 1), ('t2', 'up', 'queued', '', 2)");
  Start();
  // With authentication off and no worker in the query, the page asks for a name.
  EXPECT_THAT(Do("GET", "/my").body, HasSubstr("Who are you?"));
  // The query decodes to </script><b>, which would end the page's script element if it were echoed
  // as it is.
  Reply r = Do("GET", "/my?worker=%3C%2Fscript%3E%3Cb%3E");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("</script><b>")));
  EXPECT_THAT(r.body, HasSubstr("const me=\"\\u003c/script\\u003e\\u003cb\\u003e\""));
  EXPECT_THAT(r.body, HasSubstr("My tasks (1)"));
  EXPECT_THAT(r.body, HasSubstr("Up for grabs (1)"));
}

// With authentication on and no principal, the page is the sign-in form
// and nothing else, whatever the query names.
TEST(MyView, SignInPageWithoutAPrincipal) {
  // Each setting gets a server of its own, as AllowSignup is fixed before Start. The sign-in form
  // must be there both times, the form for a new account only when sign-up is allowed.
  for (bool signup : {false, true}) {
    testing::PeerServer peer;
    peer.options.AuthEnabled = true;
    peer.options.AllowSignup = signup;
    peer.Start();
    // A credential that fails leaves this public route without principal.
    for (const char* target : {"/my?worker=bob", "/app"}) {
      // The cookie is sent but names no session. The answer is still 200 with the form, not a 401,
      // so a browser holding an old cookie can sign in again.
      Reply r = testing::RawRequest(peer.Port(), "GET", target, {{"Cookie", "zelto_session=not-a-session"}});
      ASSERT_EQ(r.status, 200) << target;
      EXPECT_THAT(r.body, HasSubstr("<h2>Sign in</h2>")) << target;
      EXPECT_THAT(r.body, HasSubstr("post('/login',")) << target;
      EXPECT_THAT(r.body, Not(HasSubstr("My tasks"))) << target;
      EXPECT_THAT(r.body, Not(HasSubstr("Who are you?"))) << target;
      // The name in the query must not come through, not even as text in the form.
      EXPECT_THAT(r.body, Not(HasSubstr("bob"))) << target;
      if (signup) {
        EXPECT_THAT(r.body, HasSubstr("No account? Create one:"));
        EXPECT_THAT(r.body, HasSubstr("post('/signup',"));
        EXPECT_THAT(r.body, HasSubstr("minlength=\"8\""));
      } else {
        EXPECT_THAT(r.body, Not(HasSubstr("No account?")));
        EXPECT_THAT(r.body, Not(HasSubstr("/signup")));
      }
    }
  }
}

TEST_F(PagesTest, MyViewWithAuthShowsThePrincipalsBoard) {
  options_.AuthEnabled = true;
  Exec("INSERT INTO workers (id, name, status) VALUES ('w1', 'ann', 'idle')");
  // Assignment is tested both ways: t1 names the worker by its id w1, t2 by the name bob. Each
  // must show on its own person's board and on no other.
  Exec(
      "INSERT INTO tasks (id, brief, status, assigned_worker, created) VALUES "
      "('t1', 'by id', 'claimed', 'w1', 1), ('t2', 'not hers', 'claimed', 'bob', 2), ('t3', 'up', 'queued', '', 3)");
  // The test does not store this account: the session is made from the struct alone, and its
  // Username is what ties the principal to the worker ann.
  zk::wire::Account ann;
  ann.ID = "acc1";
  ann.Username = "ann";
  ann.Role = "user";
  auto session = zk::store::CreateSessionToken(*store_, ctx_, ann, 1800);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  // A named token rather than a session, used below to see the board of a principal whose
  // credential has no expiry.
  const std::string seat = NamedToken("bob", "user").Secret;
  Start();

  // The board is the principal's, whatever the query names.
  Reply r = Do("GET", "/my?worker=bob", "", {{"Cookie", "zelto_session=" + session->Secret}});
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("my work \u2014 ann</h1>"));
  EXPECT_THAT(r.body, HasSubstr("Log out"));
  EXPECT_THAT(r.body, HasSubstr("My tasks (1)"));
  EXPECT_THAT(r.body, HasSubstr("by id"));
  EXPECT_THAT(r.body, Not(HasSubstr("not hers")));
  // The script is given the expiry as the store recorded it, in Unix seconds.
  EXPECT_THAT(r.body, HasSubstr("const expires=" + std::to_string(session->Expires) + ";"));
  EXPECT_THAT(r.body, Not(HasSubstr("Sign in")));

  // A seat token never expires: no expiry warning.
  Reply s = Do("GET", "/my", seat);
  ASSERT_EQ(s.status, 200);
  EXPECT_THAT(s.body, HasSubstr("My tasks (1)"));
  EXPECT_THAT(s.body, HasSubstr("not hers"));
  EXPECT_THAT(s.body, Not(HasSubstr("const expires=")));
}

// Signed in with no worker of the account's name, the page says who
// registers one and how: an administrator registers it, anyone else gets a
// session token from an administrator and registers it under that; both
// are told what keeps it alive, and for how long. A sign-up's name speaks
// for no worker, and its page says so, and what needs an administrator.
// Every command stands whole in a block of its own, none in the prose.
TEST_F(PagesTest, MyViewSaysWhoRegistersTheWorker) {
  options_.AuthEnabled = true;
  Exec("INSERT INTO tasks (id, brief, status, created) VALUES ('t1', 'up', 'queued', 1)");
  // The page promises 5 minutes, 300 seconds; a third of that is 100, which beatSeconds holds to
  // 60, so the command carries 60 twice.
  const std::string loop = base::Sprintf(kKeepAliveCommand, 60, 60);
  const std::string init = "zelto init --coordinator http://127.0.0.1 --token -";
  struct row {
    std::string user, role;
    bool signup;
    std::vector<std::string> commands;
    std::vector<std::string> says;
  };
  // The order of the rows matters: the rest of the test reaches boss as index 1 and sue as index
  // 2. commands is the exact list of blocks the page must show, in order; says holds pieces of its
  // prose.
  const std::vector<row> rows = {
      {"ann",
       "user",
       false,
       {"zelto token create --role runner --session --name ann", init, "zelto session register --name ann", loop},
       {"You cannot take tasks yet: taking assigns a task to the worker named \u201cann\u201d, and no worker of that "
        "name is registered.",
        "An administrator mints a token for your worker (it shows the secret once; they hand it to you):",
        "With it, on your machine, you register the worker (paste the token when asked), then reload this page:",
        "A task you take stays yours while your worker \u201cann\u201d is heard from at least every 5 minutes; after "
        "a longer silence it goes back to the queue. This page keeps it alive while it is open and you are signed "
        "in; with the page closed, run this where zelto acts for your worker:"}},
      {"boss",
       "admin",
       false,
       {init, "zelto session register --name boss", loop},
       {"As an administrator you register it. If zelto does not act for you at http://127.0.0.1 yet, set it up "
        "(paste your administrator token when asked):",
        "Then register it, and reload this page:", "This page keeps it alive while it is open"}},
      {"sue",
       "user",
       true,
       {"zelto account rm sue", "zelto account create sue --password -",
        "zelto token create --role runner --session --name sue", init, "zelto session register --name sue",
        "zelto task claim <task id>", "zelto task done <task id>", loop},
       {"Your account \u201csue\u201d was not made by an administrator, so its name is one you chose and this page "
        "takes, finishes and keeps alive no worker for it: a worker named \u201csue\u201d may be another person's.",
        "Keep it alive by running this where zelto acts for your worker:"}},
  };
  // Secrets in the order of rows, so that page(i) and take(i) act as the person in rows[i].
  std::vector<std::string> sessions;
  for (const auto& r : rows) {
    // How the account comes to be is the point: CreateSignupAccount makes a name its holder chose,
    // CreateAccount one that an administrator gave. The role alone would not tell ann from sue.
    auto a = r.signup ? zk::store::CreateSignupAccount(*store_, ctx_, r.user, "a long password 1", "")
                      : zk::store::CreateAccount(*store_, ctx_, r.user, "a long password 1", "", r.role, "");
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    auto session = zk::store::CreateSessionToken(*store_, ctx_, *a, 1800);
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    sessions.push_back(session->Secret);
  }
  Start();
  auto page = [&](size_t i) { return Do("GET", "/app", "", {{"Cookie", "zelto_session=" + sessions[i]}}); };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].user);
    Reply shown = page(i);
    ASSERT_EQ(shown.status, 200);
    // Compared as whole lists, so a command that is missing, extra, out of order or split over two
    // blocks fails.
    EXPECT_EQ(commandsOf(shown.body), rows[i].commands);
    const std::string prose = proseOf(shown.body);
    for (const auto& said : rows[i].says) EXPECT_THAT(prose, HasSubstr(base::HTMLEscape(said)));
    // The blocks have been cut out by now, so finding one of these means that a command was also
    // written into a sentence, where it could not be copied whole.
    for (const char* command :
         {"zelto init", "zelto session", "zelto token", "zelto account", "zelto task", "while zelto"}) {
      EXPECT_THAT(prose, Not(HasSubstr(command)));
    }
    // sue's page must neither promise to beat for her nor say that registering a worker is all she
    // lacks: a worker of her name would not help her, as the end of this test shows.
    if (rows[i].signup) {
      EXPECT_THAT(prose, Not(HasSubstr("You cannot take tasks yet")));
      EXPECT_THAT(prose, Not(HasSubstr("This page keeps it alive")));
    }
  }

  // The advice followed: Take, refused while no worker has the name, is
  // done once the administrator's zelto registered the session under it
  // (session register's request, with the token zelto keeps).
  auto take = [&](size_t i, const std::string& task) {
    // Built as the browser would send the Take button's request: the session cookie, the page's
    // own Origin and a JSON body naming the person's worker.
    return RawRequest(port_, "POST", "/tasks/" + task + "/claim",
                      {{"Cookie", "zelto_session=" + sessions[i]},
                       {"Origin", "http://127.0.0.1"},
                       {"Content-Type", "application/json"}},
                      R"({"worker":")" + rows[i].user + R"("})");
  };
  // boss is an administrator, yet is refused like anyone else while no worker bears the name; the
  // role does not replace the registration.
  Reply refused = take(1, "t1");
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("is not registered"));
  Reply registered = Send("POST", "/workers/register", Token("admin"), R"({"name":"boss","metadata":{"role":""}})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  Reply taken = take(1, "t1");
  EXPECT_EQ(taken.status, 204) << taken.body;

  // With a worker of her name registered, the sign-up's page still says
  // what it cannot do, does not beat, and Take is refused for that reason.
  Exec("INSERT INTO tasks (id, brief, status, created) VALUES ('t2', 'up', 'queued', 2)");
  // From here on sue is not held back by a missing worker, so what is still refused her is refused
  // for how her account was made.
  ASSERT_EQ(Send("POST", "/workers/register", Token("admin"), R"({"name":"sue"})").status, 200);
  Reply sues = page(2);
  EXPECT_THAT(sues.body, HasSubstr("<div id=\"not-yours\">"));
  EXPECT_THAT(sues.body, Not(HasSubstr("const seat=")));
  EXPECT_THAT(sues.body, Not(HasSubstr("id=\"keep-alive\"")));
  EXPECT_THAT(sues.body, Not(HasSubstr(">Take</button>")));
  // The counterpart of the check above: t2 is queued and boss sees a Take button for it, so its
  // absence on sue's page is not for want of a task to take.
  EXPECT_THAT(page(1).body, HasSubstr(">Take</button>"));
  Reply not_hers = take(2, "t2");
  EXPECT_EQ(not_hers.status, 403);
  EXPECT_EQ(not_hers.body,
            "forbidden: the account \"sue\" was made at sign-up, not by an administrator, so its name is one its "
            "holder chose and speaks for no worker that bears it (worker \"sue\" may be another person's): an "
            "account an administrator makes, or the worker's own token, acts for it\n");

  // Nor Done, once her worker holds a task by other means.
  auto sue = zk::store::GetWorkerByName(*store_, ctx_, "sue");
  ASSERT_TRUE(sue && *sue);
  // The claim route has just refused her, so the claim is written straight into the store to get a
  // task that her worker holds.
  Exec("UPDATE tasks SET status = 'claimed', assigned_worker = '" + (*sue)->ID + "' WHERE id = 't2'");
  sues = page(2);
  // The task is shown as hers but without a way to finish it. boss still holds t1 from the Take
  // above, and his page does offer Done.
  EXPECT_THAT(sues.body, HasSubstr("My tasks (1)"));
  EXPECT_THAT(sues.body, Not(HasSubstr(">Done</button>")));
  EXPECT_THAT(page(1).body, HasSubstr(">Done</button>"));
}

// The page's expiry script, run under node against a stepped clock: each
// step sets the time left before expiry and runs one check, then prints the
// warning shown.
TEST_F(PagesTest, MyViewExpiryWarningMarks) {
  options_.AuthEnabled = true;
  zk::wire::Account ann;
  ann.ID = "acc1";
  ann.Username = "ann";
  ann.Role = "user";
  auto session = zk::store::CreateSessionToken(*store_, ctx_, ann, 3600);
  ASSERT_TRUE(session.has_value());
  Start();
  Reply r = Do("GET", "/my", "", {{"Cookie", "zelto_session=" + session->Secret}});
  ASSERT_EQ(r.status, 200);
  // The page has more than one script; the expiry check is the one that follows this paragraph
  // directly.
  const std::string open = "<p id=\"expiry\"></p><script>";
  const std::size_t at = r.body.find(open);
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + open.size();
  // Just the text between the tags, ready to be run as a program.
  const std::string script = r.body.substr(from, r.body.find("</script>", from) - from);

  // The steps run in order within one run of the script, so each starts from what the last one
  // left on show. At 26 minutes the text still says 30 because no new mark was reached; at 24.2
  // the mark is 25, the smallest not below it.
  struct Step {
    double minutes_left;
    std::string shown;
    // clang-format off
  } steps[] = {
      {45, ""},
      {30.5, ""},
      {30, "Session expires in 30 minutes. Log out and back in to renew."},
      // Still the 30 mark: nothing new is shown.
      {26, "Session expires in 30 minutes. Log out and back in to renew."},
      {24.2, "Session expires in 25 minutes. Log out and back in to renew."},
      // Marks passed while the page slept are skipped: the smallest mark not
      // below the minutes left.
      {6, "Session expires in 6 minutes. Log out and back in to renew."},
      {4.5, "Session expires in 5 minutes. Log out and back in to renew."},
      {0.5, "Session expires in 1 minute. Log out and back in to renew."},
      {-0.1, "Session expired \u2014 signing you out\u2026 reload in 1500"},
  };
  // clang-format on
  const int64_t expires = session->Expires;
  std::string harness = "let now=" + std::to_string(expires * 1000 - 45 * 60000) +
                        ";Date.now=()=>now;const el={textContent:''};const document={getElementById:()=>el};"
                        "let reloadIn=0;const location={reload(){}};const setTimeout=(f,ms)=>{reloadIn=ms};let every=0;"
                        "const setInterval=(f,ms)=>{every=ms};\n" +
                        script + "\nconst out=[every===20000?'every 20s':'every '+every];\n";
  for (const Step& st : steps) {
    // The parentheses keep the last step valid: with -0.1 minutes left, the subtraction would
    // otherwise read as -- and not parse. reloadIn stays 0 until the script asks for a reload, so
    // the suffix appears only once the session has expired.
    harness += "now=" + std::to_string(expires * 1000) + "-(" + std::to_string(st.minutes_left) + ")" +
               "*60000;checkExpiry();out.push(el.textContent+(reloadIn?' reload in '+reloadIn:''));\n";
  }
  harness += "console.log(out.join('\\n'));\n";

  base::RunOptions run;
  // With "-" node reads its program from standard input, so no script file has to be written.
  run.Argv = {"node", "-"};
  run.StdinText = harness;
  run.Timeout = std::chrono::seconds(20);
  auto ran = base::RunProgram(run);
  // Only a missing node skips the test; being unable to run it for another reason, or a script
  // that throws, fails below.
  if (!ran && base::Is(ran.error(), base::ErrExecNotFound())) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  ASSERT_TRUE(ran->Ok()) << ran->Stderr;
  // The first line is the interval the script asked for, then comes one line for each step, empty
  // while nothing is shown yet.
  std::string want = "every 20s\n";
  for (const Step& st : steps) want += st.shown + "\n";
  EXPECT_EQ(ran->Stdout, want);
}

// A fresh account has no worker of its name: the page says so up front.
// A refused Take or Done is told in a sentence, kept for the page reloaded
// to show the task as it now is; the page's script runs under node with
// each answer the coordinator can give.
TEST_F(PagesTest, RefusedTakeOrDoneIsToldInASentence) {
  // Only alpha is registered and authentication is off, so the name in the query decides who the
  // page is for: alpha can take tasks, ann cannot.
  Exec("INSERT INTO workers (id, name, status) VALUES ('w1', 'alpha', 'idle')");
  Exec("INSERT INTO tasks (id, brief, status, created) VALUES ('t1', 'up', 'queued', 1)");
  Start();
  Reply registered = Do("GET", "/my?worker=alpha");
  ASSERT_EQ(registered.status, 200);
  // With a worker of the name registered, the notice must be gone; the page for ann below shows
  // that it does appear.
  EXPECT_THAT(registered.body, Not(HasSubstr("id=\"no-worker\"")));
  Reply fresh = Do("GET", "/my?worker=ann");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_THAT(fresh.body, HasSubstr("<div id=\"no-worker\"><p>You cannot take tasks yet: taking assigns a task to "
                                    "the worker named \u201cann\u201d, and no worker of that name is registered.</p>"));
  // The Take button's request is the claim route's, and its answer today.
  EXPECT_THAT(fresh.body, HasSubstr("+'/claim',{worker:me})\">Take</button>"));
  EXPECT_THAT(fresh.body, HasSubstr("<p id=\"said\" role=\"status\"></p><script>showSaid()</script>"));
  // The three requests go in this order to get the coordinator's own answers: 404 while t1 is
  // queued but ann has no worker, 204 for alpha, then 409 because t1 is now claimed. The bodies of
  // the two refusals feed the script below, so its sentences are tested against the real wording.
  Reply refused = Send("POST", "/tasks/t1/claim", "", R"({"worker":"ann"})");
  ASSERT_EQ(refused.status, 404);
  Reply claimed = Send("POST", "/tasks/t1/claim", "", R"({"worker":"alpha"})");
  ASSERT_EQ(claimed.status, 204) << claimed.body;
  Reply stale = Send("POST", "/tasks/t1/claim", "", R"({"worker":"alpha"})");
  ASSERT_EQ(stale.status, 409);

  const std::string open = "<script>";
  // The first script on the page holds post and showSaid, the functions that the buttons and the
  // message line call.
  const std::size_t from = fresh.body.find(open) + open.size();
  const std::string script = fresh.body.substr(from, fresh.body.find("</script>", from) - from);
  // Asked once up front, so that inside the loop a failure to run node is a failure of the test
  // and not a reason to skip.
  base::RunOptions probe;
  probe.Argv = {"node", "--version"};
  if (auto r = base::RunProgram(probe); !r && base::Is(r.error(), base::ErrExecNotFound())) {
    GTEST_SKIP() << "node is not installed";
  }
  struct answer {
    int status;  // 0: the coordinator cannot be reached
    std::string text, path;
    bool storage = true;  // whether the browser keeps session storage
    std::string shown;
  };
  const std::string asIs = "; the page now shows it as it is.";
  // The answers cover success, a refusal told apart by its text as well as its status, and no
  // answer at all. Two of the rows with status 404 differ only in the body: one means that the
  // worker is missing, the other that the task is gone.
  const std::vector<answer> answers = {
      {204, "", "/tasks/t1/claim", true, "reload"},
      {404, refused.body, "/tasks/t1/claim", true,
       "said: You cannot take this task: no worker named \u201cann\u201d is registered to hold it; the page now "
       "shows how to register one.|reload"},
      {409, stale.body, "/tasks/t1/claim", true, "said: Someone else took this task before you" + asIs + "|reload"},
      {409, R"({"error":"task is done, not queued"})", "/tasks/t1/claim", true,
       "said: This task is done now, so it is no longer there to take" + asIs + "|reload"},
      {404, "404 page not found\n", "/tasks/t1/claim", true,
       "said: This task is no longer on the board" + asIs + "|reload"},
      {409,
       R"({"error":"worker already holds 3 claimed row(s) and the cap is 3 (max_held_claims); finish or release one before claiming another"})",
       "/tasks/t1/claim", true,
       "said: You cannot take this task: worker already holds 3 claimed row(s) and the cap is 3 (max_held_claims); "
       "finish or release one before claiming another" +
           asIs + "|reload"},
      {403, "forbidden: task t1 is queued, not claimed by a worker, so there is no claim of yours to finish\n",
       "/tasks/t1/complete", true, "said: This task is no longer yours: it is queued now" + asIs + "|reload"},
      {403, "forbidden: task t1 is done, not claimed by a worker, so there is no claim of yours to finish\n",
       "/tasks/t1/complete", true, "said: This task was already finished" + asIs + "|reload"},
      {403,
       "forbidden: worker w2 is named \"bob\", and an account signed in on /app acts only for the worker of its own "
       "name (\"ann\")\n",
       "/tasks/t1/complete", true,
       "said: You cannot mark this task done: worker w2 is named \"bob\", and an account signed in on /app acts only "
       "for the worker of its own name (\"ann\")" +
           asIs + "|reload"},
      {409, R"({"error":"task is claimed, not queued"})", "/tasks/t1/claim", false,
       "alert: Someone else took this task before you" + asIs + "|reload"},
      {0, "", "/tasks/t1/claim", true,
       "alert: The coordinator could not be reached, so nothing changed; try again.|buttons: enabled"},
      // Signing in keeps its plain answer.
      {401, "unauthorized\n", "/login", true, "alert: Failed: 401 unauthorized\n"},
  };
  for (const answer& a : answers) {
    SCOPED_TRACE(a.path + " " + std::to_string(a.status) + " " + a.text);
    // Storage that throws stands for a browser that denies it. The message cannot outlive the
    // reload then, so it must come as an alert before it.
    const std::string storage =
        a.storage ? "{setItem(k,v){shown.push('said: '+v)},getItem(){return null},removeItem(){}}"
                  : "{setItem(){throw new Error('denied')},getItem(){throw new Error('denied')},removeItem(){}}";
    const std::string harness =
        "const shown=[];const alert=m=>shown.push('alert: '+m);const location={reload(){shown.push('reload')}};"
        "const navigator={};const sessionStorage=" +
        storage +
        ";const button={disabled:false};const document={querySelectorAll:()=>[button]};"
        "const fetch=async()=>{if(" +
        std::to_string(a.status) + "===0)throw new TypeError('Failed to fetch');return {ok:" +
        std::string(a.status > 0 && a.status < 300 ? "true" : "false") + ",status:" + std::to_string(a.status) +
        ",text:async()=>" + zk::base::json::Marshal(a.text).value_or("") + "}};\n" + script + "\npost(" +
        zk::base::json::Marshal(a.path).value_or("") + ",{worker:'ann'}).then(()=>{if(shown.at(-1)!=='reload'&&" +
        (a.path == "/login" ? "false" : "true") +
        ")shown.push('buttons: '+(button.disabled?'disabled':'enabled'));console.log(shown.join('|'))});\n";
    base::RunOptions run;
    run.Argv = {"node", "-"};
    run.StdinText = harness;
    run.Timeout = std::chrono::seconds(20);
    auto ran = base::RunProgram(run);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    // Standard error is part of the comparison, so an exception in the script shows up in the
    // failure instead of as mere missing output.
    EXPECT_EQ(ran->Stdout + ran->Stderr, a.shown + "\n");
  }
}

// What the page's Take and its keep-alive send, on a store whose clock the
// test moves: a task taken on /app stays its person's while the page beats
// for their worker, the beat is the person's own worker's alone, and a claim
// lost to silence shows as released, with the reactor's why.
TEST_F(PagesTest, WhatIsTakenOnTheAppStaysWhileThePageBeats) {
  // The clock starts at the present and then moves only through Advance, so a silence of 400
  // seconds takes no time and has an exact length.
  base::FakeClock clock(base::SystemClock().NowUnix());
  // Put in place before any account, session or task is made, so that all of them are dated by
  // this clock. The wrapper is needed because a fatal failure inside the helper would not stop
  // this test by itself.
  ASSERT_NO_FATAL_FAILURE(UseStoreOn(clock));
  options_.AuthEnabled = true;
  std::map<std::string, std::string> cookie;
  // ann and bob have accounts made for them and sue signed up herself; all three get a session in
  // the same way, so what differs below comes from the accounts.
  for (const char* who : {"ann", "bob", "sue"}) {
    auto account = std::string_view(who) == "sue"
                       ? zk::store::CreateSignupAccount(*store_, ctx_, who, "a long password 1", who)
                       : zk::store::CreateAccount(*store_, ctx_, who, "a long password 1", who, "user", "");
    ASSERT_TRUE(account.has_value()) << account.error().Message();
    auto session = zk::store::CreateSessionToken(*store_, ctx_, *account, 3600);
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    cookie[who] = "zelto_session=" + session->Secret;
  }
  auto task = zk::store::CreateTask(*store_, ctx_, testing::NewTask("hold me"));
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  const std::string admin = Token("admin");
  Start();
  auto page = [&](const std::string& who) { return RawRequest(port_, "GET", "/app", {{"Cookie", cookie[who]}}); };
  auto post = [&](const std::string& who, const std::string& target, const std::string& body) {
    return RawRequest(port_, "POST", target,
                      {{"Cookie", cookie[who]}, {"Origin", "http://127.0.0.1"}, {"Content-Type", "application/json"}},
                      body);
  };
  // Workers exist for ann, carl and sue but not for bob. That gives a person with a worker, a
  // worker without an account, a sign-up whose name matches a worker, and a person without one.
  Reply registered = Send("POST", "/workers/register", admin, R"({"name":"ann","metadata":{"role":""}})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  ASSERT_EQ(Send("POST", "/workers/register", admin, R"({"name":"carl"})").status, 200);
  ASSERT_EQ(Send("POST", "/workers/register", admin, R"({"name":"sue"})").status, 200);
  auto ann = zk::store::GetWorkerByName(*store_, ctx_, "ann");
  auto carl = zk::store::GetWorkerByName(*store_, ctx_, "carl");
  auto sue = zk::store::GetWorkerByName(*store_, ctx_, "sue");
  ASSERT_TRUE(ann && *ann && carl && *carl && sue && *sue);
  const std::string beat_path = "/workers/" + (*ann)->ID + "/heartbeat";
  // Sent with every beat in the table below, to whichever worker its path names.
  const std::string beat_body = R"({"status":"idle","expectedName":"ann"})";

  // The page names its worker and beats a third of the interval apart.
  Reply shown = page("ann");
  ASSERT_EQ(shown.status, 200);
  EXPECT_THAT(shown.body, HasSubstr("const seat=\"" + (*ann)->ID + "\";"));
  // 60000 milliseconds is the 60 seconds beatSeconds gives for any interval of 180 seconds or
  // more. The first beat goes out at once, not a minute after the page opens.
  EXPECT_THAT(shown.body, HasSubstr("beat();setInterval(beat,60000);"));
  EXPECT_THAT(shown.body, HasSubstr("<div id=\"keep-alive\"><p>A task you take stays yours while your worker"));
  EXPECT_THAT(shown.body, Not(HasSubstr("Released from you")));
  EXPECT_THAT(page("bob").body, Not(HasSubstr("const seat=")));  // no worker of bob's name

  // Each refusal says its own reason.
  struct beat {
    std::string name, who, path, token;
    int status;
    std::string says;
  };
  const std::string ann_api_token = NamedToken("ann", "user").Secret;  // ann's name, but no account's
  // Only the first row may beat. The others each change one thing: the person, the worker, whether
  // the worker exists, the kind of credential, or how the account was made. An unknown worker
  // gives 403 like the rest.
  for (const beat& b : std::vector<beat>{
           {"the person's own worker", "ann", beat_path, "", 204, ""},
           {"another person's worker", "bob", beat_path, "", 403,
            "forbidden: worker " + (*ann)->ID +
                " is named \"ann\", and an account signed in on /app acts only for the worker of its own name "
                "(\"bob\")\n"},
           {"a worker not of the person's name", "ann", "/workers/" + (*carl)->ID + "/heartbeat", "", 403,
            "forbidden: worker " + (*carl)->ID +
                " is named \"carl\", and an account signed in on /app acts only for the worker of its own name "
                "(\"ann\")\n"},
           {"no such worker", "ann", "/workers/nope/heartbeat", "", 403, "forbidden: no worker nope is registered\n"},
           {"a user token of the name, not signed in", "", beat_path, ann_api_token, 403,
            "forbidden: requires role runner, or an account signed in on /app acting for the worker of its own name; "
            "this token is not a signed-in account's\n"},
           {"a sign-up account of the worker's name", "sue", "/workers/" + (*sue)->ID + "/heartbeat", "", 403,
            "forbidden: the account \"sue\" was made at sign-up, not by an administrator, so its name is one its "
            "holder chose and speaks for no worker that bears it (worker \"sue\" may be another person's): an "
            "account an administrator makes, or the worker's own token, acts for it\n"},
       }) {
    // A row with a token sends it in place of a session; the others post with the cookie of the
    // person named.
    Reply r = b.token.empty() ? post(b.who, b.path, beat_body) : Send("POST", b.path, b.token, beat_body);
    EXPECT_EQ(r.status, b.status) << b.name << ": " << r.body;
    if (b.status == 403) {
      // The whole body is compared, since several rows share the status 403 and only the text
      // shows which rule refused.
      EXPECT_EQ(r.body, b.says) << b.name;
    }
  }

  // A person's beat keeps the worker alive and changes nothing else.
  ASSERT_EQ(post("ann", beat_path, R"({"status":"busy","maxTier":90,"version":"forged","expectedName":"x"})").status,
            204);
  // The stored worker is still idle with a top tier of 0 and has no version, so none of the values
  // sent were kept.
  auto beaten = zk::store::GetWorker(*store_, ctx_, (*ann)->ID);
  ASSERT_TRUE(beaten.has_value());
  EXPECT_EQ(beaten->Status, "idle");
  EXPECT_EQ(beaten->MaxTier, 0);
  EXPECT_FALSE(beaten->Metadata.contains("version"));

  Reply taken = post("ann", "/tasks/" + *task + "/claim", R"({"worker":"ann"})");
  ASSERT_EQ(taken.status, 204) << taken.body;
  // Status and holder in one string, such as "claimed/" and the worker's id, or "queued/" with
  // nothing after it when no one holds the task.
  auto status = [&] {
    auto t = zk::store::GetTask(*store_, ctx_, *task);
    return t ? t->Status + "/" + t->AssignedWorker : t.error().Message();
  };

  // Past the interval with the page beating: still ann's.
  clock.Advance(std::chrono::seconds(400));
  // The beat has to come after the clock moves and before the release runs: the worker was last
  // heard from 0 seconds ago, not 400, and its claim is kept.
  ASSERT_EQ(post("ann", beat_path, beat_body).status, 204);
  // The release is called directly with an interval of 300 seconds, so the test decides when it
  // happens.
  EXPECT_TRUE(zk::store::ReleaseStaleClaims(*store_, ctx_, 300).Value.empty());
  EXPECT_EQ(status(), "claimed/" + (*ann)->ID);
  EXPECT_THAT(page("ann").body, HasSubstr("My tasks (1)"));

  // Past it again with nothing beating: back in the queue, and the page
  // says so, with why.
  clock.Advance(std::chrono::seconds(400));
  // 400 seconds have passed since the last beat, more than the 300 allowed, so exactly this task
  // is let go.
  EXPECT_EQ(zk::store::ReleaseStaleClaims(*store_, ctx_, 300).Value, std::vector<std::string>{*task});
  EXPECT_EQ(status(), "queued/");
  Reply released = page("ann");
  EXPECT_THAT(released.body, HasSubstr("My tasks (0)"));
  // The same task is listed twice for ann: as released from her, with the reason, and as up for
  // grabs, since it is queued again.
  EXPECT_THAT(released.body, HasSubstr("Released from you (1)"));
  EXPECT_THAT(released.body,
              HasSubstr("hold me</td><td>released just now: claiming worker stopped heartbeating (&gt;300s)</td>"));
  EXPECT_THAT(released.body, HasSubstr("Up for grabs (1)"));
  // The notice is for the one who lost the task; to bob it is just another queued one.
  EXPECT_THAT(page("bob").body, Not(HasSubstr("Released from you")));

  // Taken again, it is ann's, and no longer shown as released; let go by
  // hand, it is shown with who may have done that.
  ASSERT_EQ(post("ann", "/tasks/" + *task + "/claim", R"({"worker":"ann"})").status, 204);
  EXPECT_THAT(page("ann").body, Not(HasSubstr("Released from you")));
  // An administrator lets the task go in the name of ann's worker. The page does not know which of
  // the two did it, so its text names both.
  ASSERT_EQ(Send("POST", "/tasks/" + *task + "/release?worker=" + (*ann)->ID, admin, "").status, 204);
  EXPECT_THAT(
      page("ann").body,
      HasSubstr("hold me</td><td>released just now: released by your worker&#39;s token or an administrator</td>"));

  // Taken again, then its worker removed: back in the queue at once, and
  // the log, the task's events and the page say why, not silence.
  ASSERT_EQ(post("ann", "/tasks/" + *task + "/claim", R"({"worker":"ann"})").status, 204);
  // One text for three places: the log, the data of the task's last event and, escaped for HTML,
  // the page.
  const std::string why = "its worker \"ann\" was removed by an administrator";
  {
    // The capture covers just the removal, so the line found in it comes from that request.
    testing::LogCapture log;
    ASSERT_EQ(Send("DELETE", "/workers/" + (*ann)->ID, admin, "").status, 204);
    EXPECT_THAT(log.Text(), HasSubstr("released task " + *task + ": " + why + "\n"));
  }
  EXPECT_EQ(status(), "queued/");
  auto events = zk::store::EventsSince(*store_, ctx_, 0);
  ASSERT_TRUE(events.has_value()) << events.error().Message();
  std::string last;
  // Reads all events from the start and keeps the last one of this task, which must be the release
  // with its reason and not the earlier claim.
  for (const auto& e : *events) {
    if (e.TaskID == *task) last = e.Kind + " " + e.WorkerID + " " + e.Data;
  }
  EXPECT_EQ(last, "task.released " + (*ann)->ID + " " + why);
  Reply removed = page("ann");
  EXPECT_THAT(removed.body, HasSubstr("Released from you (1)"));
  // Escaped before the comparison because the reason has quotes around the worker's name.
  EXPECT_THAT(removed.body, HasSubstr("hold me</td><td>released just now: " + base::HTMLEscape(why) + "</td>"));
  EXPECT_THAT(page("bob").body, Not(HasSubstr("Released from you")));
}

// Who may finish a claimed task through the completion route the page's
// Done posts to: the signed-in person whose own worker holds it, by the
// rule Take and the beat follow, and otherwise only a runner's token for
// the worker it registered, or an administrator. Each row has a task of
// its own; a refusal changes nothing.
TEST_F(PagesTest, WhoMayPressDone) {
  options_.AuthEnabled = true;
  std::map<std::string, std::string> cookie;
  // An empty role marks the account that signs up. rita's role is runner, to see that a person
  // with that role finishes by the same rule as a plain user.
  for (const auto& [who, role] : std::vector<std::pair<std::string, std::string>>{
           {"ann", "user"}, {"bob", "user"}, {"rita", "runner"}, {"sue", ""}}) {
    auto account = role.empty() ? zk::store::CreateSignupAccount(*store_, ctx_, who, "a long password 1", "")
                                : zk::store::CreateAccount(*store_, ctx_, who, "a long password 1", "", role, "");
    ASSERT_TRUE(account.has_value()) << account.error().Message();
    auto session = zk::store::CreateSessionToken(*store_, ctx_, *account, 3600);
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    cookie[who] = "zelto_session=" + session->Secret;
  }
  const std::string admin = Token("admin");
  // A runner's token that belongs to no account. It registers carl below, which is what later lets
  // it finish carl's tasks and no others.
  const std::string seat = NamedToken("carl-seat", "runner").Secret;
  // Bears ann's name but is no session; a row below shows that the name by itself does not count.
  const std::string ann_api = NamedToken("ann", "user").Secret;
  Start();
  std::map<std::string, std::string> worker;
  for (const char* name : {"ann", "rita", "sue", "carl"}) {
    // Who registers a worker matters here: carl comes under the seat token, the rest under the
    // administrator's. That is why the seat token is refused for ann's claim.
    const std::string& by = std::string_view(name) == "carl" ? seat : admin;
    ASSERT_EQ(Send("POST", "/workers/register", by, R"({"name":")" + std::string(name) + R"("})").status, 200);
    auto w = zk::store::GetWorkerByName(*store_, ctx_, name);
    ASSERT_TRUE(w && *w);
    worker[name] = (**w).ID;
  }

  // Who acts, by cookie_of or by token, whose worker holds the task, and the answer expected.
  // Exactly one of cookie_of and token is set.
  struct row {
    std::string name, cookie_of, token, holder;  // holder "": the task is queued
    int status;
    std::string says;
  };
  // The rows come in pairs of allowed and refused: a person for their own worker and for others,
  // the seat token for carl and for ann. The sign-up row is refused although the names match, and
  // the administrator needs no claim of their own.
  const std::vector<row> rows = {
      {"the person, their own worker's claim", "ann", "", "ann", 204, ""},
      {"a runner account, its own worker's claim", "rita", "", "rita", 204, ""},
      {"another person", "bob", "", "ann", 403, "is named \"ann\", and an account signed in on /app acts only"},
      {"the person, another worker's claim", "ann", "", "carl", 403, "is named \"carl\""},
      {"the person, a task nobody holds", "ann", "", "", 403, "is queued, not claimed by a worker"},
      {"a user token of the person's name, not signed in", "", ann_api, "ann", 403,
       "this token is not a signed-in account's"},
      {"a sign-up account named after the worker", "sue", "", "sue", 403, "was made at sign-up"},
      {"the runner token that registered the worker", "", seat, "carl", 204, ""},
      {"that runner token, another worker's claim", "", seat, "ann", 403, "is registered under another token"},
      {"an administrator", "", admin, "carl", 204, ""},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& c = rows[i];
    SCOPED_TRACE(c.name);
    // A fresh id for each row, d0, d1 and so on, so that a task finished in one row cannot sway
    // the next.
    const std::string id = "d" + std::to_string(i);
    const std::string before = c.holder.empty() ? "queued" : "claimed";
    // The task is written straight into the store, already held by the row's worker, so the test
    // does not depend on who may claim.
    Exec("INSERT INTO tasks (id, brief, status, assigned_worker, created) VALUES ('" + id + "', 'finish me', '" +
         before + "', '" + (c.holder.empty() ? "" : worker[c.holder]) + "', 1)");
    const std::string body = R"({"resultRef":"done by )" + c.cookie_of + R"("})";
    Reply r = c.token.empty() ? RawRequest(port_, "POST", "/tasks/" + id + "/complete",
                                           {{"Cookie", cookie[c.cookie_of]},
                                            {"Origin", "http://127.0.0.1"},
                                            {"Content-Type", "application/json"}},
                                           body)
                              : Send("POST", "/tasks/" + id + "/complete", c.token, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // On success there is no text to look for; a refusal must give the reason meant for that row
    // and not just the status.
    if (c.status == 403) {
      EXPECT_THAT(r.body, HasSubstr(c.says));
    }
    auto t = zk::store::GetTask(*store_, ctx_, id);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    // Read back from the store: a 204 must really have finished the task, and a refusal must leave
    // it claimed or queued as it was.
    EXPECT_EQ(t->Status, c.status == 204 ? "done" : before);
  }
}

TEST_F(PagesTest, ManualClaim) {
  // alpha may go up to tier 90, so the refusal in the "tier" case cannot come from the worker's
  // own limit.
  Exec("INSERT INTO workers (id, name, status, max_tier) VALUES ('w1', 'alpha', 'idle', 90)");
  Exec(
      "INSERT INTO tasks (id, brief, status, complexity, created) VALUES ('hard', 'b', 'queued', 70, 1), "
      "('easy', 'b', 'queued', 0, 2), ('fin', 'b', 'done', 0, 3)");
  Start();
  // The cases share one store and run in order: the refusals leave "easy" queued, "claim" takes
  // it, and "claimed already" needs that claim to have happened.
  struct {
    std::string name, method, target, body;
    int status;
    std::string has;
    // clang-format off
  } cases[] = {
      {"blank worker", "POST", "/tasks/easy/claim", R"({"worker":"  "})", 400, "worker is required"},
      {"untrimmed name", "POST", "/tasks/easy/claim", R"({"worker":" alpha"})", 404, "worker  alpha is not registered"},
      {"tier", "POST", "/tasks/hard/claim", R"({"worker":"alpha","model":"llama-70b"})", 409,
       R"({"error":"model llama-70b (tier 60) cannot claim a task requiring tier 70"})"},
      {"missing task", "POST", "/tasks/nope/claim", R"({"worker":"alpha"})", 404, "404 page not found"},
      {"probe of a done task", "GET", "/tasks/fin/would-claim?worker=%20alpha", "", 200,
       R"("ok":false,"reason":"task is done, not queued")"},
      {"claim", "POST", "/tasks/easy/claim", R"({"worker":"alpha"})", 204, ""},
      {"claimed already", "POST", "/tasks/easy/claim", R"({"worker":"alpha"})", 409, "task is claimed, not queued"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Sent without a token, as authentication is off; the probe is a GET and has an empty body.
    Reply r = Send(c.method, c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty has means that only the status is checked, as for the 204.
    if (!c.has.empty()) {
      EXPECT_THAT(r.body, HasSubstr(c.has)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zk::api
