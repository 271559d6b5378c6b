// The reactor's frame: construction, the loop, the tick in its fixed order
// and the procedures every pass shares.
#include "coord/reactor.h"

#include "base/format.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/text.h"
#include "coord/passes_internal.h"
#include "store/access/tokens.h"
#include "store/claim/claim.h"
#include "store/pipelines/pipelines.h"
#include "store/settings.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;

// The reactor is built with plain new because its constructor is private and only this friend may
// call it, which std::make_unique could not. The options come by value, so their lists are moved
// out rather than copied. MaxAttempts is stored as given, while MaxContinuations is raised to at
// least 0. No pipeline source is set here.
std::unique_ptr<Reactor> NewReactor(store::Store& st, ReactorOptions options) {
  std::unique_ptr<Reactor> r(new Reactor(st));
  r->local_caps_ = std::move(options.LocalCaps);
  r->execute_caps_ = std::move(options.ExecuteCaps);
  const std::vector<std::string> any_reviewer = {"can-review"};
  // With the loop below, this leaves at least one stage and no stage without a capability, so a
  // lookup that clamps its stage number has an entry to land on. For example, {{"a"}, {}} ends as
  // {{"a"}, {"can-review"}}.
  r->review_chain_ = options.ReviewChain.empty() ? std::vector<std::vector<std::string>>{any_reviewer}
                                                 : std::move(options.ReviewChain);
  for (size_t i = 0; i < r->review_chain_.size(); ++i) {
    if (!r->review_chain_[i].empty()) continue;
    r->review_chain_[i] = any_reviewer;
    Logf(
        "reactor: review stage %d had no required capabilities; using %v — an empty stage is satisfied by ANY "
        "worker, which is never what a caller means",
        i, any_reviewer);
  }
  r->max_attempts_ = options.MaxAttempts;
  r->max_continuations_ = options.MaxContinuations < 0 ? 0 : options.MaxContinuations;
  r->decompose_on_fail_ = options.DecomposeOnFail;
  return r;
}

base::Result<> Reactor::Run(const base::Context& ctx, Interval interval) {
  if (auto r = base::RunLoop(ctx, interval, "reactor tick", [this](const base::Context& c) { return Tick(c); }); !r)
    return r;
  if (Error e = ctx.Err()) return base::Fail(e);
  return {};
}

int64_t staleClaimTTL(Reactor& r, const base::Context& ctx) {
  auto profile = store::GetEnrollProfile(ReactorAccess::st(r), ctx);
  if (!profile) {
    Logf(
        "stale-claim TTL: %v — reaping is OFF this tick because the stale-claim TTL could not be read; if the "
        "enroll_profile row is malformed this will not clear by itself",
        profile.error());
    // Tick reaps only for a TTL above 0, so a failed read costs one round of reaping and not the
    // tick.
    return 0;
  }
  return profile->EffectiveWorkerStaleTTLSec();
}

// The two clean-up steps only log their errors, whereas a failure to read the queue or the active
// pipelines, or one returned by a later step, ends the tick. Stale claims go first, so that tokens
// whose claim was just released can be revoked in the same tick. The active pipelines are read
// after step A, so the snapshot can include those it has just started. The skip set in tick lives
// for this call only, so a parent passed over now gets a new chance next tick.
base::Result<> Reactor::Tick(const base::Context& ctx) {
  tickState tick;
  if (int64_t ttl = staleClaimTTL(*this, ctx); ttl > 0) {
    auto [released, err] = store::ReleaseStaleClaims(st_, ctx, ttl);
    if (err) Logf("reap stale claims: %v", err);
    // The error and the ids are handled apart, so releases made before a failure are still logged.
    for (const std::string& id : released) {
      Logf("released task %s: %s", id, store::StaleClaimReason(ttl));
    }
  }
  if (auto [n, err] = store::RevokeDeadTaskTokens(st_, ctx); err) {
    Logf("revoke dead task tokens: %v", err);
  } else if (n > 0) {
    Logf("revoked task tokens for %d task(s) whose claim had ended", n);
  }

  // The queue's short columns: a pipeline's parent is read whole only once
  // its pipeline starts.
  auto queued = store::ListTaskSummaries(st_, ctx, wire::TaskFilter{"queued", "", ""});
  if (!queued) return base::Fail(Errorf("list queued tasks: %w", queued.error()));
  for (const store::SkippedRow& bad : queued->Skipped) {
    Logf("list queued tasks: passing over %s: %v", bad.ID, bad.Err);
  }
  if (after_queued_snapshot_) after_queued_snapshot_(ctx);
  if (auto res = stepA(*this, ctx, tick, queued->Tasks); !res) return res;

  auto active = store::ActivePipelinesSkippingUndecodable(st_, ctx);
  if (!active) return base::Fail(active.error());  // already "active pipelines: ..."
  // These rows are not among the decoded pipelines; noting their parents in the skip set also
  // keeps later steps off them. The result is dropped because one unreadable row must not end the
  // tick.
  for (const store::SkippedRow& bad : active->Skipped) (void)skipPipeline(tick, bad.ID, bad.Err);
  if (auto res = runPasses(*this, ctx, tick, active->Pipelines); !res) return res;
  return finalStallSweep(*this, ctx, tick);
}

bool skipPipeline(tickState& tick, std::string_view parent, const Error& err) {
  // A storage failure returns before the set is touched: it is not this pipeline's fault and would
  // likely hit the next one too, so the caller ends the tick.
  if (store::IsStorageFailure(err)) return false;
  Logf("pipeline %s: skipped this tick: %v", parent, err);
  tick.skip.emplace(parent);
  return true;
}

bool spawnGuard(Reactor& r, const base::Context& ctx, tickState& tick, const Error& err, std::string_view parent,
                std::string_view step) {
  if (!base::Is(err, store::ErrSpawnerTerminal())) return false;
  // The parent is skipped before the cancel is tried, so later passes leave it alone even when the
  // cancel fails. The function still returns true then, and a pipeline that stayed active is read
  // again next tick.
  tick.skip.emplace(parent);
  auto cancelled = store::CancelPipeline(ReactorAccess::st(r), ctx, parent);
  if (cancelled) {
    Logf("%s: %s went terminal outside its pipeline; no stage created, pipeline cancelled", step, parent);
  } else {
    Logf("%s: %s went terminal outside its pipeline; no stage created, and the pipeline could not be cancelled: %v",
         step, parent, cancelled.error());
  }
  return true;
}

namespace {
// A stage's reason is cut to this many bytes in its parent's.
constexpr size_t kStageWhyMax = 300;
}  // namespace

// For example, "draft", "failed" and "no compiler\nfull log" give "draft failed: no compiler".
// When the first line is blank the text is just "draft failed", even if later lines say more.
std::string stageEnd(std::string_view label, std::string_view status, std::string_view result) {
  std::string why = base::TrimSpace(result.substr(0, result.find('\n')));
  // The limit counts bytes and the ellipsis is added after the cut, so the reason can end slightly
  // above it; one of exactly 300 bytes stays whole.
  if (why.size() > kStageWhyMax) why = std::string(base::CutAtByteLimit(why, kStageWhyMax)) + "…";
  return std::string(label) + " " + std::string(status) + (why.empty() ? "" : ": " + why);
}

// The parent is ended before the pipeline's status is written. If that second write fails, a later
// call finds the parent already terminal, accepts that and still marks the pipeline. Any other
// refusal returns early and leaves the status as it was.
base::Result<> failPipeline(Reactor& r, const base::Context& ctx, std::string_view parent, std::string_view reason) {
  store::Store& st = ReactorAccess::st(r);
  if (auto failed = store::FailTask(st, ctx, parent, reason); !failed) {
    if (!base::Is(failed.error(), store::ErrTaskTerminal()))
      return base::Fail(Errorf("fail parent %q: %w", parent, failed.error()));
    Logf("parent %q already terminal; marking pipeline failed", parent);
  }
  return store::SetPipelineStatus(st, ctx, parent, "failed");
}

// Unlike failPipeline, this accepts no refusal, not even from a parent that has already ended: it
// may have ended as failed, and the pipeline must not then read "done".
base::Result<> completePipeline(Reactor& r, const base::Context& ctx, std::string_view parent,
                                std::string_view result) {
  store::Store& st = ReactorAccess::st(r);
  if (auto done = store::CompleteTask(st, ctx, parent, result); !done)
    return base::Fail(Errorf("complete parent %q: %w", parent, done.error()));
  return store::SetPipelineStatus(st, ctx, parent, "done");
}

namespace {

// Whether pass n's rules apply to the snapshot row.
bool entersPass(int pass, const wire::Pipeline& p, const pipelineShape& shape) {
  switch (pass) {
    case 1:  // draft outcomes
      // A row leaves this pass for pass 2 once it has a review task. The test reads the snapshot,
      // so a review created in this tick is first seen by pass 2 in the next one.
      return !shape.fansOut() && !p.DraftTask.empty() && p.ReviewTask.empty();
    case 2:  // review outcomes
      return !p.ReviewTask.empty();
    case 3:  // plan results
      // Before a fan-out has subtasks, its DraftTask holds the planning task.
      return shape.fansOut() && p.Subtasks.empty() && !p.DraftTask.empty();
    case 4:  // per-part subtasks
      return shape.isPerPart() && !p.Subtasks.empty();
    case 5:  // shared-branch chain
      return shape.isSharedChain() && !p.Subtasks.empty() && p.ReviewTask.empty();
    default:
      return false;
  }
}

base::Result<> runPass(Reactor& r, const base::Context& ctx, tickState& tick, int pass, const pipelineShape& shape,
                       const wire::Pipeline& p) {
  switch (pass) {
    case 1:
      return draftPass(r, ctx, tick, shape, p);
    case 2:
      return reviewPass(r, ctx, tick, shape, p);
    case 3:
      return planPass(r, ctx, tick, shape, p);
    case 4:
      return perPartPass(r, ctx, p);
    case 5:
      return sharedChainPass(r, ctx, tick, shape, p);
    default:
      return {};
  }
}

}  // namespace

// Each pass covers the whole snapshot before the next begins, and the rows are not read again in
// between. The shape is resolved anew for every row in every pass.
base::Result<> runPasses(Reactor& r, const base::Context& ctx, tickState& tick,
                         const std::vector<wire::Pipeline>& snapshot) {
  for (int pass = 1; pass <= 5; ++pass) {
    for (const wire::Pipeline& p : snapshot) {
      // A stop ends the tick here rather than as one failed lookup per row.
      if (Error e = ctx.Err()) return base::Fail(e);
      if (tick.skipped(p.ParentTask)) continue;
      resolvedShape resolved = shapeFor(r, ctx, p.Template);
      if (!resolved.ok || !entersPass(pass, p, resolved.shape)) continue;
      const auto& observer = ReactorAccess::passObserver(r);
      Error e = observer ? observer(ctx, pass, p) : Error();
      if (!e && !tick.skipped(p.ParentTask)) {
        if (auto ran = runPass(r, ctx, tick, pass, resolved.shape, p); !ran) e = ran.error();
      }
      // An error tied to one pipeline drops that parent from the remaining passes and the loop
      // goes on. A storage failure ends the tick with the remaining rows unvisited.
      if (e && !skipPipeline(tick, p.ParentTask, e)) return base::Fail(e);
    }
  }
  return {};
}

}  // namespace zk::coord
