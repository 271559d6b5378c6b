/*
 * Answers a fixed health check, renders the status page as one HTML string, and streams store
 * events to clients that stay connected. The page handler finishes its store reads before it
 * builds any HTML, so a failed read can still become an error answer; it then sorts the live tasks
 * into lists and joins the fragments that the section helpers return. The event handler takes a
 * place in the stream limits, notes the newest event id, and hands writeStream a step to run
 * repeatedly. What the steps share lives behind shared pointers that the step captures.
 */
#include "api/status_internal.h"

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "api/gateway_internal.h"
#include "api/pages_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "store/events.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines.h"
#include "store/projects/projects.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

namespace zk::api {

using zk::wire::Task;

namespace {

// Handed to writeStream for the event stream. The keep-alive is tested inside a step, so it can't
// go out more often than steps run.
constexpr auto kPollInterval = std::chrono::milliseconds(500);
// When a client refused an event stream (every place taken) may come back:
// the status page's own refresh period, so a watcher who retries misses no
// more than a page reader between two loads.
constexpr std::chrono::seconds kEventStreamRetryAfter{5};

// Text from the store passes through here on its way into markup; numbers and the literals in this
// code go in directly.
std::string h(std::string_view s) { return base::HTMLEscape(s); }

// Model "m" from provider "ollama" reads "m (local)"; from provider "x" it reads "m (x)". The
// label is not yet escaped: workersSection escapes the joined list.
std::string endpointLabel(const zk::wire::Endpoint& e) {
  return e.Model + " (" + (e.Provider == "ollama" ? std::string("local") : e.Provider) + ")";
}

// Server's local time, for the footer. localtime_r fills the caller's own tm, so requests on
// different threads don't share a buffer. The format yields 19 characters, well inside buf.
std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One live task ready to print. It owns the Task, moved out of the listing, and Worker holds a
// display name or a dash, not an id.
struct taskView {
  Task T;
  std::string Worker;
};

// The title is inserted as markup, so the caller writes it already escaped, as in "Workers &amp;
// sessions".
std::string section(std::string_view title, std::size_t n) {
  return "<h2>" + std::string(title) + " (" + std::to_string(n) + ")</h2>\n";
}

// The page's head and its one-line summary.
std::string statusHead(std::size_t workers, std::size_t in_progress, std::size_t queued, int64_t done, int64_t failed) {
  // The refresh of 5 seconds is repeated in the footer text and in kEventStreamRetryAfter; change
  // the three together. The tr.idle and tr.working rules match the worker status that
  // workersSection writes as the row's class.
  std::string p =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"5\">"
      "<title>ZeltoKorva \u2014 status</title><style>body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}"
      "table{border-collapse:collapse;width:100%}td,th{padding:4px 8px;border-bottom:1px solid #ddd;text-align:left}"
      "tr.idle{color:#888}tr.working{color:#080}</style></head><body>\n";
  // The queued figure leaves out tasks that wait to land; those are counted in their own section's
  // heading.
  p += "<h1>ZeltoKorva \u2014 status: " + std::to_string(workers) + " workers, " + std::to_string(in_progress) +
       " in progress, " + std::to_string(queued) + " queued, " + std::to_string(done) + " done, " +
       std::to_string(failed) + " failed</h1>\n";
  return p;
}

// Each worker with its endpoints' labels, then the endpoints linked to no
// worker.
std::string workersSection(const std::vector<zk::wire::Worker>& workers,
                           std::map<std::string, std::vector<std::string>>& models,
                           const std::vector<std::string>& unlinked, int64_t now) {
  std::string p = section("Workers &amp; sessions", workers.size());
  if (workers.empty()) {
    p += "<p>none</p>\n";
  } else {
    p += "<table>\n";
    for (const auto& wk : workers) {
      // Indexing needs a non-const map, but statusPage has already made an entry for each listed
      // worker, so nothing is inserted here.
      const auto& labels = models[wk.ID];
      p += "<tr class=\"" + h(wk.Status) + "\"><td>" + h(wk.Name) + "</td><td>" + h(wk.Status) + "</td><td>" +
           h(base::JoinStrings(wk.Capabilities, ", ")) + "</td><td>" +
           h(labels.empty() ? "\u2014" : base::JoinStrings(labels, ", ")) + "</td><td>" +
           h(ago(wk.LastHeartbeat, now)) + "</td></tr>\n";
    }
    p += "</table>\n";
  }
  // Stands outside the branch above, so unlinked endpoints show even when no worker is registered.
  // The heading's count covers workers alone.
  if (!unlinked.empty()) {
    p += "<table><tr><td>UNLINKED</td><td>" + h(base::JoinStrings(unlinked, ", ")) +
         "</td><td>no worker recorded</td></tr></table>\n";
  }
  return p;
}

std::string inProgressSection(const std::vector<taskView>& in_progress) {
  std::string p = section("In progress \u2014 actively worked", in_progress.size());
  if (in_progress.empty()) {
    p += "<p>nothing being worked right now</p>\n";
  } else {
    p += "<table>\n";
    for (const auto& v : in_progress) {
      p += "<tr><td>" + h(shortID(v.T.ID)) + "</td><td>" + h(v.Worker) + "</td><td>" + std::to_string(v.T.Priority) +
           "</td><td>" + h(v.T.Type) + "</td><td>" + h(v.T.Project) + "</td><td>" + h(v.T.Brief) + "</td></tr>\n";
    }
    p += "</table>\n";
  }
  return p;
}

// Holds whatever is neither claimed, finished nor waiting to land, so a blocked task is listed
// here too. These rows have no worker column.
std::string queuedSection(const std::vector<taskView>& queued) {
  std::string p = section("Queued \u2014 waiting", queued.size());
  if (queued.empty()) {
    p += "<p>queue empty</p>\n";
  } else {
    p += "<table>\n";
    for (const auto& v : queued) {
      p += "<tr><td>" + h(shortID(v.T.ID)) + "</td><td>" + std::to_string(v.T.Priority) + "</td><td>" + h(v.T.Type) +
           "</td><td>" + h(v.T.Project) + "</td><td>" + h(v.T.Brief) + "</td></tr>\n";
    }
    p += "</table>\n";
  }
  return p;
}

// Parents of approved pipelines: the review is done and nothing lands them
// until an operator does, so they are not waiting for a worker.
std::string awaitingLandSection(const std::vector<taskView>& approved) {
  // With nothing approved the section vanishes, heading included, whereas the other sections print
  // a short note.
  if (approved.empty()) return "";
  std::string p = section("Approved \u2014 waiting to land", approved.size());
  p += "<p>the review approved these; each lands when an operator runs <code>zelto land &lt;id&gt;</code> "
       "(<code>zelto task show &lt;id&gt;</code> names its branch and head)</p>\n<table>\n";
  for (const auto& v : approved) {
    // The id is printed in full, not through shortID, because the operator has to pass it to the
    // commands named above.
    p += "<tr><td>" + h(v.T.ID) + "</td><td>" + std::to_string(v.T.Priority) + "</td><td>" + h(v.T.Type) + "</td><td>" +
         h(v.T.Project) + "</td><td>" + h(v.T.Brief) + "</td></tr>\n";
  }
  p += "</table>\n";
  return p;
}

std::string projectsSection(const std::vector<zk::wire::Project>& projects, int64_t now) {
  std::string p = section("Projects", projects.size());
  if (projects.empty()) {
    p += "<p>none</p>\n";
  } else {
    p += "<table>\n";
    for (const auto& pr : projects) {
      p += "<tr><td>" + h(pr.Name) + "</td><td>" + h(ago(pr.Created, now)) + "</td></tr>\n";
    }
    p += "</table>\n";
  }
  return p;
}

// Lists every endpoint it is given, linked to a worker or not, so one that workersSection can't
// place still appears here.
std::string endpointsSection(const std::vector<zk::wire::Endpoint>& endpoints) {
  std::string p = section("Endpoints", endpoints.size());
  if (endpoints.empty()) {
    p += "<p>none</p>\n";
  } else {
    p += "<table>\n";
    for (const auto& e : endpoints) {
      p += "<tr><td>" + h(e.Provider) + "</td><td>" + h(e.Model) + "</td><td>" + h(e.Address) + "</td><td>" +
           std::to_string(e.CapabilityTier) + "</td><td>" + (e.Available ? "\u2713" : "\u2717") + "</td></tr>\n";
    }
    p += "</table>\n";
  }
  return p;
}

}  // namespace

void healthz(Server&, Request&, Response& w) {
  w.SetStatus(200);
  w.SetContent("{\"ok\":true}", "application/json");
}

void statusPage(Server& s, Request& r, Response& w) {
  auto& st = *s.StoreFor(r);
  auto workers = zk::store::ListWorkers(st, r.ctx);
  if (!workers) return writeFailure(w, workers.error());
  // Live work by status through the status index; finished work only counted.
  auto counts = zk::store::CountTasksByStatus(st, r.ctx);
  if (!counts) return writeFailure(w, counts.error());
  // Both stay 0 when the store returns no row for that status. Counts of queued 3, claimed 2 and
  // done 40 give live = {queued, claimed}, done = 40 and failed = 0.
  int64_t done = 0, failed = 0;
  std::vector<std::string> live;
  for (const auto& c : *counts) {
    if (c.Status == "done") {
      done = c.N;
    } else if (c.Status == "failed") {
      failed = c.N;
    } else {
      // A status this code doesn't know counts as live, so its tasks are listed rather than
      // dropped.
      live.push_back(c.Status);
    }
  }
  answerRoom room(r, w);
  auto tasks = tasksWithStatuses(s, r, live, room);
  // On a refusal the answer has already been given, so this test comes before the one on tasks,
  // which would write a second answer.
  if (room.Refused()) return;
  if (!tasks) return writeFailure(w, tasks.error());
  auto projects = zk::store::ListProjects(st, r.ctx);
  if (!projects) return writeFailure(w, projects.error());
  auto endpoints = zk::store::ListEndpoints(st, r.ctx);
  if (!endpoints) return writeFailure(w, endpoints.error());

  std::map<std::string, std::vector<std::string>> models;
  std::map<std::string, std::string> names;
  for (const auto& wk : *workers) {
    names[wk.ID] = wk.Name;
    // Creates an empty entry, so that the find below can tell a registered worker without
    // endpoints from an unknown id.
    models[wk.ID];
  }
  std::vector<std::string> unlinked;
  // An endpoint without a worker id goes to unlinked, and one with a known id goes under that
  // worker. An id that matches no listed worker adds a label to neither.
  for (const auto& e : *endpoints) {
    if (e.WorkerID.empty()) {
      unlinked.push_back(endpointLabel(e));
    } else if (auto it = models.find(e.WorkerID); it != models.end()) {
      it->second.push_back(endpointLabel(e));
    }
  }
  auto approved = zk::store::PipelinesByStatus(st, r.ctx, "approved");
  if (!approved) return writeFailure(w, approved.error());
  // Parent task ids of approved pipelines, as a set because each unclaimed live task is looked up
  // in it below.
  std::set<std::string> landing;
  for (const auto& pl : *approved) landing.insert(pl.ParentTask);
  std::vector<taskView> in_progress, queued, awaiting_land;
  // Tasks are moved out of the listing one by one, so *tasks holds only emptied rows after this
  // loop.
  for (Task& t : *tasks) {
    // No assigned worker, or one that is no longer listed, ends at names.end() and shows as a
    // dash.
    auto it = t.AssignedWorker.empty() ? names.end() : names.find(t.AssignedWorker);
    std::string worker = it == names.end() ? "\u2014" : it->second;
    taskView v{std::move(t), std::move(worker)};
    // t has been moved from, so the tests read v.T. Claimed is tested first: a claimed parent
    // shows as in progress even if its pipeline is approved.
    if (v.T.Status == "claimed") {
      in_progress.push_back(std::move(v));
    } else if (landing.contains(v.T.ID)) {
      awaiting_land.push_back(std::move(v));
    } else {
      queued.push_back(std::move(v));
    }
  }
  // Read once, so that all ages on the page are measured from the same moment.
  const int64_t now = base::SystemClock().NowUnix();

  std::string p = statusHead(workers->size(), in_progress.size(), queued.size(), done, failed);
  p += workersSection(*workers, models, unlinked, now);
  p += inProgressSection(in_progress);
  p += queuedSection(queued);
  p += awaitingLandSection(awaiting_land);
  p += projectsSection(*projects, now);
  p += endpointsSection(*endpoints);
  p += "<footer>auto-refreshes every 5s \u00b7 " + h(localNow()) + "</footer>\n</body></html>\n";
  writeHTML(w, std::move(p));
}

void events(Server& s, Request& r, Response& w) {
  // A caller is told apart as the gateway tells its callers apart, once
  // authentication has named one.
  const std::string caller = r.Principal ? gatewayCaller(r) : std::string();
  // Held for as long as the stream lasts: its steps keep it.
  auto place = std::make_shared<httpd::SharePlace>();
  // Taken before any store read, so a refused client costs no query. The verdict picks which of
  // the three texts the client gets.
  if (const auto v = place->Hold(s.EventStreams(), {caller, r.TenantID}, 1); v != httpd::ShareVerdict::Taken) {
    return writePlaceRefusal(w, v,
                             {.mine = "too many of your event streams are open; retry when one has ended",
                              .tenant = "too many of this tenant's event streams are open; retry when one has ended",
                              .all = "too many event streams; retry later",
                              .retry_after = kEventStreamRetryAfter});
  }
  // The step captures this pointer, which keeps the store alive as long as the stream may read it.
  std::shared_ptr<zk::store::Store> st = s.StoreFor(r);
  // The starting mark: if the newest id is 41, the first event sent is the next one above 41. An
  // event stored between this read and the first poll is still delivered. A client that reconnects
  // starts from the newest id again.
  auto from = zk::store::MaxEventID(*st, r.ctx);
  if (!from) {
    writeFailure(w, from.error());
    return;
  }
  struct streamState {
    // Id of the last event put into the output; the next poll asks for what follows it.
    int64_t after = 0;
    bool connected = false;
    // Time of the last write of any kind, on the steady clock so that changes to the wall clock
    // don't disturb the keep-alive.
    std::chrono::steady_clock::time_point last_write;
  };
  auto state = std::make_shared<streamState>();
  state->after = *from;
  const auto keepalive = s.Options().StreamKeepalive;
  w.SetHeader("Connection", "keep-alive");
  writeStream(
      w, "text/event-stream",
      [st, state, keepalive, place](StreamSink& sink) {
        // The first step sends a comment line, which event-stream clients ignore, so the client
        // receives bytes at once even when no events come. Later steps poll.
        if (!state->connected) {
          state->connected = true;
          state->last_write = std::chrono::steady_clock::now();
          return sink.Write(": connected\n\n");
        }
        // Returning false ends the stream. Checking for a departed client first saves the store
        // read.
        if (sink.ClientGone()) return false;
        // Each poll has its own context; the step captures nothing that belongs to the request.
        base::Context ctx;
        auto batch = zk::store::EventsSince(*st, ctx, state->after);
        if (!batch) return false;
        std::string out;
        for (const auto& e : *batch) {
          auto text = base::json::Marshal(e);
          if (!text) return false;
          // The blank line ends one message of the event stream, so several events can share a
          // single write.
          out += "data: " + *text + "\n\n";
          // Moves on with each event, so the batch has to come in ascending id order; otherwise
          // the mark would fall back and events would repeat.
          state->after = e.ID;
        }
        const auto now = std::chrono::steady_clock::now();
        // With a keepalive of 10 s and the last write at 0 s, quiet steps send nothing until the
        // first one at or after 10 s. Events reset that wait as well.
        if (out.empty() && now - state->last_write >= keepalive) out = ": keep-alive\n\n";
        if (out.empty()) return true;
        state->last_write = now;
        return sink.Write(out);
      },
      {}, kPollInterval);
}

}  // namespace zk::api
