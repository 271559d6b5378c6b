// The running seat: heartbeat, the claim loop with its pause while local
// inference is down, and the re-run of tasks still claimed after a restart.
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "httpc/call.h"
#include "runner/claim_internal.h"
#include "runner/identity_internal.h"
#include "runner/models_internal.h"
#include "runner/reports_internal.h"
#include "runner/route_internal.h"

namespace zk::runner {

// Each pass of run probes local inference first and asks the coordinator for work only when that
// probe succeeds; a task it gets is run to its end on the same thread before the next claim.
// reclaimOwnTasks puts leftover claims through the same runTask, except for session tasks, which
// it fails. heartbeatTick may run on another thread, so what the two share is held in atomics, and
// one outage flag serves both. The constructor keeps references, so its arguments must outlive the
// loop, and a zero or negative interval in the configuration falls back to the default.
claimLoop::claimLoop(const seatIdentity& id, const modelEndpoints& models, taskStages& stages, taskReports& reports)
    : id_(id),
      models_(models),
      stages_(stages),
      reports_(reports),
      cfg_(id.cfg()),
      client_(&id.client()),
      pollInterval_(
          std::chrono::seconds(cfg_.PollIntervalSec > 0 ? cfg_.PollIntervalSec : seat::kDefaultPollIntervalSec)),
      heartbeatInterval_(std::chrono::seconds(cfg_.HeartbeatIntervalSec > 0 ? cfg_.HeartbeatIntervalSec
                                                                            : seat::kDefaultHeartbeatIntervalSec)) {}

// The order of the checks matters when both flags are set: busy_ wins, because a pause holds off
// new claims but does not stop a task under way.
std::string claimLoop::heartbeatStatus() const {
  if (busy_.load()) return "working";
  if (paused_.load()) return "paused";
  return "idle";
}

// Succeeds even when the beat failed: the error is dealt with here, so the loop that calls this
// gets nothing to act on and keeps its rhythm.
base::Result<> claimLoop::heartbeatTick(const base::Context& ctx) {
  auto sent = client_->Heartbeat(ctx, id_.workerID(), heartbeatStatus(), guaranteedTier(cfg_));
  if (!sent) {
    (void)noteCoordinatorFailure(ctx, "heartbeat", sent.error());
    return {};
  }
  noteCoordinatorAnswered();
  return {};
}

bool claimLoop::noteCoordinatorFailure(const base::Context& ctx, std::string_view what, const Error& err) {
  // A call the stop cut short is the stop, not a failure to report.
  if (base::CutShort(ctx, err)) return false;
  // Only a transport error counts as silence. A 500, for example, proves the coordinator is up, so
  // it first ends an outage in progress and is then logged every time it occurs.
  if (base::As<httpc::TransportError>(err) == nullptr) {
    noteCoordinatorAnswered();  // a refusal is an answer
    base::Logf("%s: %v", what, err);
    return true;
  }
  // The exchange tests and sets in one step, so when a beat and a claim fail together just one of
  // them sees false and logs the outage.
  if (unreachable_.exchange(true)) return false;
  unreachableSince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  base::Logf("%s: %v", what, err);
  base::Logf("coordinator %s does not answer — this seat keeps trying every %s and says so once more when it answers",
             client_->Base(), base::FormatDuration(pollInterval_));
  return true;
}

void claimLoop::noteCoordinatorAnswered() {
  if (!unreachable_.exchange(false)) return;
  // The stored count is in steady-clock ticks, so it is rebuilt as that clock's own duration
  // before the subtraction, and changes to the wall clock do not distort it. The log drops
  // fractions: 2.9 s down reads as 2 s.
  const std::chrono::steady_clock::duration down = std::chrono::steady_clock::now().time_since_epoch() -
                                                   std::chrono::steady_clock::duration(unreachableSince_.load());
  base::Logf("coordinator %s answers again after %s — claims resume", client_->Base(),
             base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(down)));
}

std::vector<std::string> claimLoop::localOllamaURLs() const {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  for (const auto& e : cfg_.Endpoints) {
    if (!base::EqualFold(e.Provider, "ollama") || e.BaseURL.empty()) continue;
    // Duplicates are found by exact text, so two spellings that differ by a trailing slash are
    // both kept and both probed. The configured order is preserved.
    if (seen.insert(e.BaseURL).second) urls.push_back(e.BaseURL);
  }
  return urls;
}

bool endpointReachable(const base::Context& ctx, const std::string& url) {
  // The deadline hangs off ctx, so a stop also ends the probe early. That yields false just as a
  // dead server does, which is why run looks at ctx before it believes the result.
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeDeadline);
  auto req = httpc::NewRequest("GET", base::TrimRight(url, '/') + "/api/tags");
  bool reachable = false;
  if (req) {
    // Only the status counts: the body is not kept.
    req->MaxBody = 0;
    httpc::CallOptions options{.Accept = [](int status) { return status == 200; }, .Body = httpc::BodyRule::AsItCame};
    reachable = httpc::Call(probe_ctx, httpc::SharedClient(kProbeClientTimeout), *req, "", options).has_value();
  }
  cancel();
  return reachable;
}

// One answering server is enough, and a seat with no Ollama endpoint counts as healthy, so it does
// not pause. Servers are tried in turn, each with its own deadline: three silent ones can hold up
// a pass for about 12 s.
bool claimLoop::inferenceBackendHealthy(const base::Context& ctx) const {
  const std::vector<std::string> urls = localOllamaURLs();
  if (urls.empty()) return true;
  for (const auto& url : urls) {
    if (endpointReachable(ctx, url)) return true;
  }
  return false;
}

void claimLoop::setEndpointsAvailable(const base::Context& ctx, bool available) {
  // The set makes an endpoint that serves several models get one call. Base e1 with models a and b
  // on e2 and c without an id gives two calls, e1 and e2.
  std::set<std::string> ids;
  if (!id_.endpointID().empty()) ids.insert(id_.endpointID());
  for (const auto& [model, endpoint] : models_.modelEndpointID()) {
    if (!endpoint.empty()) ids.insert(endpoint);
  }
  for (const auto& endpoint : ids) {
    // A call the stop cut short is the stop, not a failure to report.
    if (auto sent = client_->SetEndpointAvailable(ctx, endpoint, available);
        !sent && !base::CutShort(ctx, sent.error())) {
      base::Logf("set endpoint %s available=%v: %v", endpoint, available, sent.error());
    }
  }
}

void claimLoop::runTask(const base::Context& ctx, const wire::Task& task, std::string_view prefix) {
  {
    busy_.store(true);
    // The guard clears busy_ at the end of this inner block, even if handle throws, and so before
    // the idle beat below goes out. A beat from another thread then agrees with it.
    const base::ScopeGuard guard([this] { busy_.store(false); });
    if (auto sent = client_->Heartbeat(ctx, id_.workerID(), "working", guaranteedTier(cfg_));
        !sent && !base::CutShort(ctx, sent.error())) {
      base::Logf("%sheartbeat (working): %v", prefix, sent.error());
    }
    stages_.handle(ctx, task);
  }
  if (auto sent = client_->Heartbeat(ctx, id_.workerID(), "idle", guaranteedTier(cfg_));
      !sent && !base::CutShort(ctx, sent.error())) {
    base::Logf("%sheartbeat (idle): %v", prefix, sent.error());
  }
}

void claimLoop::run(const base::Context& ctx) {
  // Starting at true makes a backend that is down at the first probe count as a change, so the
  // endpoints are marked unavailable; one that is up sends no toggle.
  bool healthy = true;  // what the previous probe found
  while (!ctx.Err()) {
    const bool up = inferenceBackendHealthy(ctx);
    // A probe cut short by the stop says nothing about the backend.
    if (ctx.Err()) return;
    if (up) {
      if (!healthy) {
        base::Log("local LLM backend recovered — resuming claims, marking endpoints available");
        paused_.store(false);
        setEndpointsAvailable(ctx, true);
      }
      healthy = true;
      // Next has three outcomes: an error, an answer without a task, and a task. The first two
      // fall through to the wait at the bottom.
      auto next = client_->Next(ctx, id_.workerID());
      if (!next) {
        if (!ctx.Err()) (void)noteCoordinatorFailure(ctx, "claim next", next.error());
      } else {
        noteCoordinatorAnswered();
        if (*next) {
          runTask(ctx, (*next)->Task, "");
          continue;  // the next claim at once
        }
      }
    } else {
      // The log line and the toggles belong to the change alone; later passes of the same pause
      // send just the beat.
      if (healthy) {
        base::Log("local LLM backend unreachable — pausing claims, marking endpoints unavailable");
        paused_.store(true);
        setEndpointsAvailable(ctx, false);
      }
      healthy = false;
      if (auto sent = client_->Heartbeat(ctx, id_.workerID(), "paused", guaranteedTier(cfg_)); !sent) {
        (void)noteCoordinatorFailure(ctx, "heartbeat (paused)", sent.error());
      } else {
        noteCoordinatorAnswered();
      }
    }
    if (!base::SleepFor(ctx, pollInterval_)) return;
  }
}

void claimLoop::reclaimOwnTasks(const base::Context& ctx) {
  auto tasks = client_->ClaimedTasks(ctx, id_.workerID());
  if (!tasks) {
    if (!base::CutShort(ctx, tasks.error())) base::Logf("reclaim: %v", tasks.error());
    return;
  }
  if (tasks->empty()) return;
  base::Logf("reclaim: %d task(s) still claimed by this worker after restart", tasks->size());
  for (const auto& t : *tasks) {
    // Tasks run one after another here, so a stop is checked between them, and the ones not yet
    // reached are left as they are.
    if (ctx.Err()) return;
    if (stages_.routeOf(t) == routeSession) {
      base::Logf(
          "reclaim: NOT re-delivering session task %s (%s) — re-running it would type the brief into a live agent "
          "pane a second time. Reporting it FAILED, which is terminal: it will not be re-dispatched and its "
          "dependents will block until someone intervenes",
          t.ID, t.Type);
      reports_.reportFail(
          ctx, t.ID,
          base::Errorf("%w: session task %s was still claimed after a runner restart; not re-delivered, because the "
                       "runner cannot tell an undelivered brief from one the agent is halfway through. This failure "
                       "is TERMINAL — the task will not return to the queue and its dependents are blocked. To "
                       "unblock them, COMPLETE this task with a note that preserves this reason: `zelto task done %s "
                       "-note \"unblocking after session reclaim failure\"` — the default note overwrites this text. "
                       "Re-creating it does not help: a new task gets a new id and the dependents still name this one",
                       errSessionNotRedelivered(), t.ID, t.ID));
      continue;
    }
    base::Logf("reclaim: resuming task %s (%s)", t.ID, t.Type);
    runTask(ctx, t, "reclaim ");
  }
}

}  // namespace zk::runner
