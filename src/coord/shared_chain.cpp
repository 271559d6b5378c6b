// Pass 5: the parts of a shared-branch decomposition run one after another
// on one branch; each passing part readies the next on its branch, and the
// last opens one review of the whole branch.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "coord/passes_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/retry.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;
using base::Sprintf;

namespace {

// Used both for a part whose outcome reports no commit or no pass, and for a branch the next part
// cannot continue on.
constexpr std::string_view kNotPassing = "a subtask did not reach a passing build";

// Creates the review from the parent's brief, priority and project, then points the pipeline at
// it. The last part becomes the draft task, so the plan is no longer what the pipeline records as
// its draft.
base::Result<> openSharedReview(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                                const wire::Pipeline& p, const wire::Task& last, std::string_view branch) {
  store::Store& st = ReactorAccess::st(r);
  auto parent = store::GetTask(st, ctx, p.ParentTask);
  if (!parent) return base::Fail(Errorf("get parent %q: %w", p.ParentTask, parent.error()));
  wire::Task review;
  review.Type = "review";
  review.TierStrict = true;
  review.Brief = reviewBrief("Review the decomposed change for task " + p.ParentTask, parent->Brief, "");
  review.Priority = parent->Priority;
  // The parent's complexity can raise the review above the shape's floor but not lower it: 30
  // under a floor of 60 gives 60.
  review.Complexity = std::max(parent->Complexity, reviewFloor(shape));
  review.RequiredCaps = reviewCapsFor(r, p.ReviewStage);
  review.Deps = {last.ID};
  review.ContextRefs = {last.ResultRef, std::string(kRefSubject) + p.ParentTask};
  review.Project = parent->Project;
  review.SpawnedFrom = p.ParentTask;
  auto id = store::CreateTask(st, ctx, review);
  if (!id) {
    // When the guard takes the error over, as it does for a parent that already ended, the pass
    // counts as successful and no draft or review is recorded.
    if (spawnGuard(r, ctx, tick, id.error(), p.ParentTask, "shared review")) return {};
    return base::Fail(Errorf("create shared review for %q: %w", p.ParentTask, id.error()));
  }
  if (auto set = store::SetDraftTask(st, ctx, p.ParentTask, last.ID); !set) return base::Fail(set.error());
  if (auto set = store::SetReviewTask(st, ctx, p.ParentTask, *id); !set) return base::Fail(set.error());
  Logf("decomposition(shared) %s: all %d parts passed on %s -> review", p.ParentTask, p.Subtasks.size(), branch);
  return {};
}

// The last part is done and passing: close, fail, or open the review.
base::Result<> lastPartDone(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                            const wire::Pipeline& p, const wire::Task& last) {
  // A reviewable branch leads to the review. An already-landed result completes the parent with
  // that same result, and any other error fails it with the error text in the reason.
  auto branch = reviewableBranch(last.ResultRef);
  if (branch) return openSharedReview(r, ctx, tick, shape, p, last, *branch);
  if (base::Is(branch.error(), errAlreadyLandedNoReview())) {
    Logf("pipeline %s: last subtask %s reports already-landed; closing without review", p.ParentTask, last.ID);
    return completeWith(r, ctx, p.ParentTask, last.ResultRef, "complete %q after already-landed subtask: %w",
                        "mark pipeline %q done after already-landed subtask: %w");
  }
  const std::string reason = Sprintf("no review opened: last subtask %s %v", last.ID, branch.error());
  Logf("pipeline %s: %s", p.ParentTask, reason);
  return failWith(r, ctx, p.ParentTask, reason, "fail %q after unreviewable subtask ref: %w",
                  "mark pipeline %q failed after unreviewable subtask ref: %w");
}

}  // namespace

// Counts the leading run of finished parts and acts on the last of them, so one call readies at
// most one part. With done, done, blocked the count is 2, k is 1 and part 2 is readied; with three
// done, k is 2 and the last-part path runs.
base::Result<> sharedChainPass(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                               const wire::Pipeline& p) {
  store::Store& st = ReactorAccess::st(r);
  size_t done = 0;
  std::string_view reason;
  for (const std::string& id : p.Subtasks) {
    auto part = store::GetTaskSummary(st, ctx, id, store::TaskTexts{.ResultRef = true});
    if (!part) return base::Fail(Errorf("get shared subtask %q: %w", id, part.error()));
    if (part->Status == "failed") {
      reason = "a subtask failed";
      break;
    }
    // A part still live ends the walk, so a failure further down the list is not looked at yet.
    if (part->Status != "done") break;
    const execOutcome o = parseExecOutcomeFull(part->ResultRef);
    // A flag counts against the part only when the outcome sets it. A result that is not
    // recognised passes here, and if it belongs to the last part, lastPartDone judges it.
    if (o.Recognised && ((o.CommittedSet && !o.Committed) || (o.PassedSet && !o.Passed))) {
      reason = kNotPassing;
      break;
    }
    ++done;
  }
  if (!reason.empty()) return failPipeline(r, ctx, p.ParentTask, "decomposition(shared): " + std::string(reason));
  // Covers a first part still running and an empty list, and keeps done - 1 from wrapping around,
  // since size_t is unsigned.
  if (done == 0) return {};

  const size_t k = done - 1;
  auto part = store::GetTaskSummary(st, ctx, p.Subtasks[k], store::TaskTexts{.ResultRef = true});
  if (!part) return base::Fail(Errorf("get shared subtask %q: %w", p.Subtasks[k], part.error()));
  if (k + 1 == p.Subtasks.size()) return lastPartDone(r, ctx, tick, shape, p, *part);

  const std::string branch = parseExecOutcomeFull(part->ResultRef).Branch;
  auto next = store::GetTaskSummary(st, ctx, p.Subtasks[k + 1], store::TaskTexts{.ContextRefs = true});
  if (!next) return base::Fail(Errorf("get next shared subtask: %w", next.error()));
  if (next->Status != "blocked") return {};  // readied before
  // The next part can only continue on a branch git accepts; without one
  // the chain has nothing to build on.
  auto cont = continueRef(branch, p.ParentTask, Sprintf("part %d cannot be readied", k + 1));
  if (!cont) return failPipeline(r, ctx, p.ParentTask, "decomposition(shared): " + std::string(kNotPassing));
  // The new branch goes first and replaces any earlier continue ref, so the part is told of one
  // branch only. Refs of continue=old and forge-issue=u become continue=feat/parser and
  // forge-issue=u.
  std::vector<std::string> refs = {*cont};
  for (const std::string& ref : next->ContextRefs) {
    if (!ref.starts_with(kRefContinue)) refs.push_back(ref);
  }
  // Refs are written before the status because a queued part may be claimed, and by then it must
  // carry its branch. If the status write fails, the part is still blocked and the next tick
  // repeats both writes with the same result.
  if (auto set = store::SetTaskContextRefs(st, ctx, next->ID, refs); !set) return base::Fail(set.error());
  if (auto set = store::SetTaskStatus(st, ctx, next->ID, "queued"); !set) return base::Fail(set.error());
  Logf("decomposition(shared) %s: part %d passed on %s -> readied part %d", p.ParentTask, k, branch, k + 1);
  return {};
}

}  // namespace zk::coord
