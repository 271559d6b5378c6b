// The stall sweep: the tick's last step fails every active pipeline that no
// stage can move forward any more.
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/passes_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;

// The default arm also catches values outside the enum, so a log line still gets a word for a
// state cast from a stray number.
std::string_view sweepStateText(sweepState s) {
  switch (s) {
    case sweepState::live:
      return "live";
    case sweepState::pendingResolution:
      return "pending-resolution";
    case sweepState::stalled:
      return "stalled";
    default:
      return "unknown";
  }
}

namespace {

// A blocked task counts as live though nothing runs it yet, so a chain reading failed, blocked is
// still live to the sweep.
bool isLiveStatus(std::string_view status) { return status == "queued" || status == "claimed" || status == "blocked"; }

// The verdict as the stage lookups build it.
struct lookups {
  Reactor& r;
  const base::Context& ctx;
  // Both flags only ever go from false to true, so the order of lookups doesn't matter;
  // classifyPipeline ranks them afterwards.
  bool live = false;
  bool pending = false;
  Error err;

  // The task's status, or none when it could not be looked up.
  std::optional<std::string> look(const std::string& id, bool done_counts, bool failed_counts) {
    // An empty id is a stage that was not created; it leaves the flags and the error as they are.
    if (id.empty()) return std::nullopt;
    auto t = store::GetTaskSummary(ReactorAccess::st(r), ctx, id);
    if (!t) {
      // A missing row is treated like an absent stage and can lead to a stall. Other failures are
      // kept, the first one winning, so that an unread stage is not taken for an ended one.
      if (!base::Is(t.error(), base::ErrNoRows()) && !err) err = Errorf("stage %q: %w", id, t.error());
      return std::nullopt;
    }
    if (isLiveStatus(t->Status)) {
      live = true;
    } else if ((t->Status == "done" && done_counts) || (t->Status == "failed" && failed_counts)) {
      // A cancelled task sets neither flag, whatever the caller counts.
      pending = true;
    }
    return t->Status;
  }
};

constexpr std::string_view kStalled = "pipeline stalled: no stage left to run";

// What the parent's result says: the stage that ended and why first, as
// the stalled marker alone says neither; the marker itself last.
std::string stalledReason(Reactor& r, const base::Context& ctx, const wire::Pipeline& p) {
  // The order decides which stage is named: with a failed draft and a cancelled review, the draft
  // is reported.
  std::vector<std::pair<std::string, std::string>> stages;
  if (!p.DraftTask.empty()) stages.emplace_back("draft", p.DraftTask);
  if (!p.ReviewTask.empty()) stages.emplace_back("review", p.ReviewTask);
  for (const std::string& id : p.Subtasks) stages.emplace_back("subtask " + id, id);
  for (const auto& [label, id] : stages) {
    auto t = store::GetTaskSummary(ReactorAccess::st(r), ctx, id, {.ResultRef = true});
    // A stage that can't be read is passed over; the reason is best effort and must not stop the
    // sweep.
    if (!t || (t->Status != "failed" && t->Status != "cancelled")) continue;
    return stageEnd(label, t->Status, t->ResultRef) + "; " + std::string(kStalled);
  }
  return std::string(kStalled);
}

}  // namespace

// For callers that hold no resolved shape. The sweep has already resolved one and uses the other
// overload, which saves a second lookup.
classified classifyPipeline(Reactor& r, const base::Context& ctx, const wire::Pipeline& p) {
  return classifyPipeline(r, ctx, p, shapeFor(r, ctx, p.Template));
}

// The flags are ranked live, failed lookup, unresolved shape, pending, stalled, so a pipeline is
// called stalled only when everything was read and nothing can follow.
classified classifyPipeline(Reactor& r, const base::Context& ctx, const wire::Pipeline& p,
                            const resolvedShape& resolved) {
  const pipelineShape& shape = resolved.shape;
  const bool decomposition = shape.fansOut();
  bool done_counts = false, failed_counts = false;
  if (p.ReviewTask.empty()) {
    // A finished draft still leads somewhere only until its successor exists: a review, or for a
    // fan-out the subtasks.
    done_counts = !decomposition || p.Subtasks.empty();
    const bool attempt_left = rungFor(r, shape, p.Attempts).left;
    // With a three-rung ladder a failed draft at attempt 2 is pending and at attempt 3 is not. A
    // failed plan is never retried this way.
    failed_counts = !decomposition && resolved.ok && attempt_left;
  }
  lookups l{r, ctx, false, false, Error()};
  l.look(p.DraftTask, done_counts, failed_counts);
  l.look(p.ReviewTask, true, false);
  std::vector<std::string> statuses;
  bool all_read = true;
  for (const std::string& id : p.Subtasks) {
    auto status = l.look(id, false, false);
    if (!status) {
      all_read = false;
      continue;
    }
    statuses.push_back(*status);
  }
  // With one row missing, the statuses of done, gone would shrink to done and look complete, so
  // the question is not asked.
  if (!p.Subtasks.empty() && all_read && resolved.ok && decompositionWouldResolve(shape, statuses, p)) {
    l.pending = true;
  }
  // One live stage settles the matter even if another lookup failed; the error goes along for the
  // log.
  if (l.live) return {sweepState::live, l.err};
  if (l.err) return {sweepState::unknown, l.err};
  if (!resolved.ok) return {sweepState::unknown, Error()};
  if (l.pending) return {sweepState::pendingResolution, Error()};
  return {sweepState::stalled, Error()};
}

base::Result<> finalStallSweep(Reactor& r, const base::Context& ctx, tickState& tick) {
  store::Store& st = ReactorAccess::st(r);
  auto active = store::ActivePipelinesSkippingUndecodable(st, ctx);
  if (!active) return base::Fail(active.error());  // "active pipelines: ..."
  // Rows that don't decode are marked skipped unless an earlier step already did so, which avoids
  // a second report.
  for (const store::SkippedRow& bad : active->Skipped) {
    if (!tick.skipped(bad.ID)) (void)skipPipeline(tick, bad.ID, bad.Err);
  }
  for (const wire::Pipeline& p : active->Pipelines) {
    if (Error e = ctx.Err()) return base::Fail(e);
    // A pipeline whose first stage was refused this tick has no draft and would read as stalled;
    // the skip spares it until the next tick.
    if (tick.skipped(p.ParentTask)) continue;
    resolvedShape resolved = shapeFor(r, ctx, p.Template);
    if (!resolved.ok) {
      Logf("sweep %s: shape unresolved for template %q; leaving the pipeline active", p.ParentTask, p.Template);
      continue;
    }
    classified c = classifyPipeline(r, ctx, p, resolved);
    if (c.err) {
      Logf("sweep %s: state=%s (lookup failed: %v)", p.ParentTask, sweepStateText(c.state), c.err);
    } else {
      Logf("sweep %s: state=%s", p.ParentTask, sweepStateText(c.state));
    }
    if (c.state != sweepState::stalled) continue;
    Logf("pipeline stalled: failing %s (no live stage remaining)", p.ParentTask);
    // A parent that already failed keeps its first reason.
    if (auto failed = store::FailLiveTask(st, ctx, p.ParentTask, stalledReason(r, ctx, p), ""); !failed) {
      Logf("pipeline stalled: parent %s not marked failed (%v); marking the pipeline failed anyway", p.ParentTask,
           failed.error());
    }
    // Runs even if the parent was not marked, or the pipeline would stay active and be swept again
    // next tick. Coming second, it also lets a later sweep finish the job if the tick is cut off
    // between the two writes.
    if (auto set = store::SetPipelineStatus(st, ctx, p.ParentTask, "failed"); !set) {
      Logf("pipeline stalled: could not mark %s failed: %v", p.ParentTask, set.error());
    }
  }
  return {};
}

}  // namespace zk::coord
