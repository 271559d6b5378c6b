// The running seat: heartbeat, the claim loop with its pause while local
// inference is down, and the re-run of tasks still claimed after a restart.
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "httpc/call.h"
#include "runner/runner_internal.h"

namespace zk::runner {

std::string trimSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string Runner::heartbeatStatus() const {
  if (busy.load()) return "working";
  if (paused.load()) return "paused";
  return "idle";
}

Error Runner::heartbeatTick(const base::Context& ctx) {
  auto sent = client->Heartbeat(ctx, workerID, heartbeatStatus(), guaranteedTier(cfg));
  return sent ? Error() : sent.error();
}

std::vector<std::string> Runner::localOllamaURLs() const {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  for (const auto& e : cfg.Endpoints) {
    if (!base::EqualFold(e.Provider, "ollama") || e.BaseURL.empty()) continue;
    if (seen.insert(e.BaseURL).second) urls.push_back(e.BaseURL);
  }
  return urls;
}

bool endpointReachable(const base::Context& ctx, const std::string& url) {
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeDeadline);
  auto req = httpc::NewRequest("GET", trimSlashes(url) + "/api/tags");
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

bool Runner::inferenceBackendHealthy(const base::Context& ctx) const {
  const std::vector<std::string> urls = localOllamaURLs();
  if (urls.empty()) return true;
  for (const auto& url : urls) {
    if (endpointReachable(ctx, url)) return true;
  }
  return false;
}

void Runner::setEndpointsAvailable(const base::Context& ctx, bool available) {
  std::set<std::string> ids;
  if (!endpointID.empty()) ids.insert(endpointID);
  for (const auto& [model, id] : modelEndpointID) {
    if (!id.empty()) ids.insert(id);
  }
  for (const auto& id : ids) {
    // A call the stop cut short is the stop, not a failure to report.
    if (auto sent = client->SetEndpointAvailable(ctx, id, available); !sent && !base::CutShort(ctx, sent.error())) {
      base::Logf("set endpoint %s available=%v: %v", id, available, sent.error());
    }
  }
}

void Runner::runTask(const base::Context& ctx, const wire::Task& task, std::string_view prefix) {
  {
    busy.store(true);
    const base::ScopeGuard guard([this] { busy.store(false); });
    if (auto sent = client->Heartbeat(ctx, workerID, "working", guaranteedTier(cfg));
        !sent && !base::CutShort(ctx, sent.error())) {
      base::Logf("%sheartbeat (working): %v", prefix, sent.error());
    }
    handle(ctx, task);
  }
  if (auto sent = client->Heartbeat(ctx, workerID, "idle", guaranteedTier(cfg));
      !sent && !base::CutShort(ctx, sent.error())) {
    base::Logf("%sheartbeat (idle): %v", prefix, sent.error());
  }
}

void Runner::claimLoop(const base::Context& ctx) {
  bool healthy = true;  // what the previous probe found
  while (!ctx.Err()) {
    const bool up = inferenceBackendHealthy(ctx);
    // A probe cut short by the stop says nothing about the backend.
    if (ctx.Err()) return;
    if (up) {
      if (!healthy) {
        base::Log("local LLM backend recovered — resuming claims, marking endpoints available");
        paused.store(false);
        setEndpointsAvailable(ctx, true);
      }
      healthy = true;
      auto next = client->Next(ctx, workerID);
      if (!next) {
        if (!ctx.Err()) base::Logf("claim next: %v", next.error());
      } else if (*next) {
        runTask(ctx, (*next)->Task, "");
        continue;  // the next claim at once
      }
    } else {
      if (healthy) {
        base::Log("local LLM backend unreachable — pausing claims, marking endpoints unavailable");
        paused.store(true);
        setEndpointsAvailable(ctx, false);
      }
      healthy = false;
      if (auto sent = client->Heartbeat(ctx, workerID, "paused", guaranteedTier(cfg));
          !sent && !base::CutShort(ctx, sent.error())) {
        base::Logf("heartbeat (paused): %v", sent.error());
      }
    }
    if (!base::SleepFor(ctx, pollInterval)) return;
  }
}

void Runner::reclaimOwnTasks(const base::Context& ctx) {
  auto tasks = client->ClaimedTasks(ctx, workerID);
  if (!tasks) {
    if (!base::CutShort(ctx, tasks.error())) base::Logf("reclaim: %v", tasks.error());
    return;
  }
  if (tasks->empty()) return;
  base::Logf("reclaim: %d task(s) still claimed by this worker after restart", tasks->size());
  for (const auto& t : *tasks) {
    if (ctx.Err()) return;
    if (routeOf(t) == routeSession) {
      base::Logf(
          "reclaim: NOT re-delivering session task %s (%s) — re-running it would type the brief into a live agent "
          "pane a second time. Reporting it FAILED, which is terminal: it will not be re-dispatched and its "
          "dependents will block until someone intervenes",
          t.ID, t.Type);
      reportFail(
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
