// Pass 1: what a draft's outcome asks for — a free or operational re-run,
// the work ladder, a continuation, closing without review, or a review.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/composition.h"
#include "coord/passes_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/checks.h"
#include "store/tasks/retry.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;
using base::Sprintf;

namespace {

constexpr std::string_view kSoloHumanNote =
    "solo-human: no AI review ran. The branch above is NOT merged; a person must review and merge it.";

// Cut to cap bytes, with the note naming the whole carry budget.
std::string cutNoted(std::string_view s, size_t cap, std::string_view what) {
  // The note is added after the cut, so the result runs past cap by the length of the note. The
  // number in the note is the full budget even when cap is smaller.
  return std::string(cutAtCharBoundary(s, cap)) +
         Sprintf("\n\u2026 [%s truncated at %d bytes]", what, kReviewCarryBudget);
}

// Fail classes that may be retried without spending a work attempt. The "limit" class is missing
// because failedDraft takes it in an earlier branch; an empty or unlisted class goes to the work
// ladder.
bool isOperationalClass(std::string_view c) {
  return c == "push" || c == "claim" || c == "runner_config" || c == "provider";
}

// Text for log lines. Code that acts on the worker reads draft.AssignedWorker itself, because
// there an empty value means there is nobody to hold.
std::string workerOrNone(const wire::Task& draft) {
  return draft.AssignedWorker.empty() ? std::string("(none recorded)") : draft.AssignedWorker;
}

}  // namespace

// Fails the parent with reason, tolerating a parent that already ended.
base::Result<> failWith(Reactor& r, const base::Context& ctx, std::string_view parent, std::string_view reason,
                        std::string_view fail_text, std::string_view mark_text) {
  store::Store& st = ReactorAccess::st(r);
  if (auto failed = store::FailTask(st, ctx, parent, reason); !failed) {
    // A terminal parent falls through on purpose: the pipeline still has to be marked failed, or
    // it would keep its old status beside an ended parent.
    if (!base::Is(failed.error(), store::ErrTaskTerminal()))
      return base::Fail(Errorf(fail_text, parent, failed.error()));
  }
  if (auto set = store::SetPipelineStatus(st, ctx, parent, "failed"); !set) {
    return base::Fail(Errorf(mark_text, parent, set.error()));
  }
  return {};
}

// Completes the parent first and marks the pipeline second. Unlike failWith, it returns on any
// CompleteTask error, so the pipeline is marked done only after the parent took the result. Both
// text arguments are format strings that receive the parent and then the error, in that order.
base::Result<> completeWith(Reactor& r, const base::Context& ctx, std::string_view parent, std::string_view result,
                            std::string_view complete_text, std::string_view mark_text) {
  store::Store& st = ReactorAccess::st(r);
  if (auto done = store::CompleteTask(st, ctx, parent, result); !done) {
    return base::Fail(Errorf(complete_text, parent, done.error()));
  }
  if (auto set = store::SetPipelineStatus(st, ctx, parent, "done"); !set)
    return base::Fail(Errorf(mark_text, parent, set.error()));
  return {};
}

namespace {

// Tries the cheapest answer first: a free re-run for a usage limit, then an operational retry,
// then the work ladder. The branches exclude each other, so a limit failure past its cap goes
// straight to the ladder and is not tested against the operational policy.
base::Result<> failedDraft(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                           const wire::Pipeline& p, const wire::Task& draft) {
  store::Store& st = ReactorAccess::st(r);
  const std::string worker = workerOrNone(draft);
  if (draft.FailClass == "limit") {
    auto run = store::LimitFailureRun(st, ctx, p.ParentTask);
    if (!run) return base::Fail(run.error());
    // The run already counts the failure being handled. With a cap of 3, runs 1, 2 and 3 are free
    // and run 4 falls through to the ladder.
    if (*run <= kUsageLimitFreeReruns) {
      const int64_t until = st.NowUnix() + kUsageLimitHoldSeconds;
      // The hold is stored before the new draft is created, so that draft does not exist while its
      // failed worker still looks available. Without a recorded worker there is nothing to hold,
      // and the re-run goes ahead.
      if (!draft.AssignedWorker.empty()) {
        if (auto held = store::SetWorkerUnavailableUntil(st, ctx, draft.AssignedWorker, until); !held) {
          // An unregistered worker has no row to update. That costs the hold but not the re-run;
          // any other store error stops here, before a new draft exists.
          if (!base::Is(held.error(), base::ErrNoRows())) return base::Fail(held.error());
          Logf("usage limit on pipeline %s: worker %s is not registered, so its unavailability is not recorded: %v",
               p.ParentTask, draft.AssignedWorker, held.error());
        }
      }
      auto id = rerunFailedDraft(r, ctx, shape, redraftRequest{p, draft, false, false, "", draft.AssignedWorker, ""});
      if (!id) {
        // When spawnGuard returns true the pass ends as a success without a new draft; otherwise
        // the creation error goes up to the caller.
        if (spawnGuard(r, ctx, tick, id.error(), p.ParentTask, "usage-limit release")) return {};
        return base::Fail(id.error());
      }
      const std::string note = routeInfraRetryAway(r, ctx, *id, draft.AssignedWorker);
      Logf(
          "usage limit for pipeline %s on worker %s: worker out of dispatch until %s; draft %s -> new draft %s; %s; "
          "free re-run %d of %d; work attempt %d and operational attempts %d untouched",
          p.ParentTask, worker, base::FormatRFC3339(until), draft.ID, *id, note, *run, kUsageLimitFreeReruns,
          p.Attempts, p.OperationalAttempts);
      return {};
    }
    Logf(
        "usage limit for pipeline %s on worker %s: limit failure %d in a row, past the cap of %d free re-runs, so "
        "this one is an ordinary work failure and spends a rung",
        p.ParentTask, worker, *run, kUsageLimitFreeReruns);
  } else if (shape.found && shape.Definition.OnFailure && shape.Definition.OnFailure->Operational &&
             shape.Definition.OnFailure->Operational->Action == "retry" &&
             p.OperationalAttempts < shape.Definition.OnFailure->Operational->Max &&
             isOperationalClass(draft.FailClass)) {
    // Reached only while the stored count is below Max. With Max 2, counts 0 and 1 are retried
    // here and count 2 goes to the ladder.
    const int64_t max = shape.Definition.OnFailure->Operational->Max;
    auto id = rerunFailedDraft(r, ctx, shape, redraftRequest{p, draft, false, false, "", draft.AssignedWorker, ""});
    if (!id) {
      if (spawnGuard(r, ctx, tick, id.error(), p.ParentTask, "operational retry")) return {};
      return base::Fail(id.error());
    }
    const std::string note = routeInfraRetryAway(r, ctx, *id, draft.AssignedWorker);
    // Counted after the re-run exists, so a creation that failed or was held back by spawnGuard
    // does not use up a retry.
    if (auto inc = store::IncrementOperationalAttempts(st, ctx, p.ParentTask, draft.FailClass, draft.AssignedWorker);
        !inc) {
      return base::Fail(inc.error());
    }
    Logf(
        "operational retry %d/%d for pipeline %s (fail_class=%s on worker %s): draft %s -> new draft %s; %s; work "
        "ladder untouched at attempt %d",
        p.OperationalAttempts + 1, max, p.ParentTask, draft.FailClass, worker, draft.ID, *id, note, p.Attempts);
    // p was read before the increment, hence the + 1. With max 2 and a stored count of 1, the
    // notice goes out together with the last retry, not with the failure that follows it.
    if (p.OperationalAttempts + 1 >= max) notifyOperationalCapReached(r, ctx, max, p.OperationalAttempts + 1, p);
    return {};
  }
  // Takes every failure not handled above: classes that are not operational, definitions without a
  // retry policy, and spent budgets of either kind.
  return failedDraftLadder(r, ctx, shape, ladderRequest{p, draft, &tick, "", false});
}

// Builds the review from two sources: priority, complexity and project come from the parent, the
// brief and result ref from the draft. The pipeline gets the review's id last, once the task
// exists. A rejected review or check report that can't be read thins the brief but does not stop
// the review; a missing parent or draft brief does.
base::Result<> openReview(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                          const wire::Pipeline& p, const wire::Task& draft, const std::string& report_id) {
  store::Store& st = ReactorAccess::st(r);
  auto parent = store::GetTask(st, ctx, p.ParentTask);
  if (!parent) return base::Fail(Errorf("get parent %q: %w", p.ParentTask, parent.error()));
  std::string asks;
  // An empty id means the parent's refs name no rejected review. asks then stays empty and
  // reviewBrief leaves that section out.
  if (std::string rid = rejectedReviewID(parent->ContextRefs); !rid.empty()) {
    if (auto rejected = store::GetTask(st, ctx, rid); rejected) {
      asks = rejectionAsks(rejected->ResultRef).asks;
    } else {
      Logf(
          "pipeline %s: fresh redraft names rejected review %s, which could not be read (%v); opening the review "
          "WITHOUT its asks",
          p.ParentTask, rid, rejected.error());
    }
  }
  std::string summary;
  if (!report_id.empty()) {
    if (auto report = store::GetCheckReport(st, ctx, report_id); report) {
      summary = checkReportSummary(report_id, *report);
    } else {
      Logf(
          "pipeline %s: check report %s could not be read for the review brief (%v); the brief names it without a "
          "summary",
          p.ParentTask, report_id, report.error());
      summary = checkReportSummary(report_id, std::nullopt);
    }
  }
  wire::Task review;
  review.Type = "review";
  review.TierStrict = true;
  // draftPass reads a finished draft without its brief, so draft.Brief can't be used here and the
  // text is fetched by id.
  auto brief = store::TaskBrief(st, ctx, draft.ID);
  if (!brief) return base::Fail(Errorf("get draft %q: %w", draft.ID, brief.error()));
  // The summary is appended after reviewBrief has done its cutting, so it is not counted against
  // the carry budget.
  review.Brief = reviewBrief("Review the draft for task " + p.ParentTask, *brief, asks) + summary;
  review.Priority = parent->Priority;
  // The floor can raise the parent's complexity but not lower it: a parent at 90 with a floor of
  // 60 gives a review at 90.
  review.Complexity = std::max(parent->Complexity, reviewFloor(shape));
  review.RequiredCaps = reviewCapsFor(r, p.ReviewStage);
  review.Deps = {p.DraftTask};
  review.ContextRefs = {draft.ResultRef, std::string(kRefSubject) + p.ParentTask};
  if (!report_id.empty()) review.ContextRefs.push_back(std::string(kRefCheckReport) + report_id);
  review.Project = parent->Project;
  review.SpawnedFrom = p.ParentTask;
  auto id = store::CreateTask(st, ctx, review);
  if (!id) {
    if (spawnGuard(r, ctx, tick, id.error(), p.ParentTask, "review")) return {};
    return base::Fail(Errorf("create review for %q: %w", p.ParentTask, id.error()));
  }
  return store::SetReviewTask(st, ctx, p.ParentTask, *id);
}

// The order of the checks matters. Unfinished work is continued before its branch is judged, an
// unreviewable branch ends the parent before checks are spent on it, and a review opens only when
// checkStage no longer asks to wait.
base::Result<> finishedDraft(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                             const wire::Pipeline& p, const wire::Task& draft) {
  store::Store& st = ReactorAccess::st(r);
  // With a cap of 2, counts 0 and 1 may continue. At 2 the incomplete draft falls through and is
  // handled like any other finished one.
  if (auto branch = draftNeedsContinuation(draft); branch && p.Continuations < ReactorAccess::maxContinuations(r)) {
    // No ref comes back for a branch name that can't be used, such as "a..b". The draft then goes
    // on to the steps below instead of being continued.
    if (auto cont = continueRef(*branch, p.ParentTask, "no continuation opens,")) {
      auto parent = store::GetTask(st, ctx, p.ParentTask);
      if (!parent) return base::Fail(Errorf("get parent %q: %w", p.ParentTask, parent.error()));
      auto brief = store::TaskBrief(st, ctx, draft.ID);
      if (!brief) return base::Fail(Errorf("get draft %q: %w", draft.ID, brief.error()));
      wire::Task next;
      next.Brief = std::move(*brief);
      next.Type = draft.Type;
      next.Priority = draft.Priority;
      next.Complexity = draft.Complexity;
      next.RequiredCaps = draft.RequiredCaps;
      next.TierStrict = draft.TierStrict;
      next.ContextRefs.push_back(*cont);
      // Older continue refs are dropped, so a chain of continuations carries just the newest
      // branch, at the front of the list.
      for (const std::string& ref : draft.ContextRefs) {
        if (!ref.starts_with(kRefContinue)) next.ContextRefs.push_back(ref);
      }
      next.Project = parent->Project;
      next.SpawnedFrom = p.ParentTask;
      auto id = store::CreateTask(st, ctx, next);
      if (!id) {
        if (spawnGuard(r, ctx, tick, id.error(), p.ParentTask, "continuation")) return {};
        return base::Fail(Errorf("create continuation for %q: %w", p.ParentTask, id.error()));
      }
      // The count goes up before the pipeline points at the new draft, so a failure of the second
      // write can't leave an uncounted continuation behind.
      if (auto inc = store::IncrementContinuations(st, ctx, p.ParentTask); !inc) return base::Fail(inc.error());
      if (auto set = store::SetDraftTask(st, ctx, p.ParentTask, *id); !set) return base::Fail(set.error());
      Logf("continuation %d/%d for pipeline %s: draft %s incomplete -> continue on %s (new draft %s)",
           p.Continuations + 1, ReactorAccess::maxContinuations(r), p.ParentTask, draft.ID, *branch, *id);
      return {};
    }
  }
  const config::StageDef* first = shape.firstStage();
  // Shapes that match neither condition skip the branch check and go on to the steps after it.
  if (first && first->Name == "execute" && (first->RunsOnExecuteHost || shape.Definition.Name == "solo-human")) {
    auto branch = reviewableBranch(draft.ResultRef);
    if (!branch) {
      // Already-landed work is a success with nothing left to review, so the parent completes with
      // the draft's own ref. Any other error fails the parent and becomes part of its reason.
      if (base::Is(branch.error(), errAlreadyLandedNoReview())) {
        Logf("pipeline %s: draft %s reports already-landed; closing without review", p.ParentTask, draft.ID);
        return completeWith(r, ctx, p.ParentTask, draft.ResultRef, "complete %q after already-landed draft: %w",
                            "mark pipeline %q done after already-landed draft: %w");
      }
      const std::string reason = Sprintf("no review opened: draft %s %v", draft.ID, branch.error());
      Logf("pipeline %s: %s", p.ParentTask, reason);
      return failWith(r, ctx, p.ParentTask, reason, "fail %q after unreviewable draft ref: %w",
                      "mark pipeline %q failed after unreviewable draft ref: %w");
    }
  }
  const bool has_review = std::any_of(shape.Definition.Stages.begin(), shape.Definition.Stages.end(),
                                      [](const config::StageDef& s) { return s.Name == "review"; });
  // All four conditions must hold for the parent to complete without a review; if one fails,
  // control goes on to checkStage.
  if (shape.found && !has_review && p.Template == "solo-human" &&
      !config::SupportedCompositionWith(shape.Definition, config::ForTemplate)) {
    Logf(
        "pipeline %s: template %q has no review stage; completing with the draft's branch and NO AI review (a "
        "person must review and merge it)",
        p.ParentTask, p.Template);
    // A blank ref that went through reviewableBranch has already failed the parent. This catches
    // definitions that skipped that step, so no parent completes here with an empty result.
    if (base::TrimSpace(draft.ResultRef).empty()) {
      const std::string reason =
          Sprintf("no review opened and nothing to complete: draft %s reported no result ref", draft.ID);
      Logf("pipeline %s: %s", p.ParentTask, reason);
      return failWith(r, ctx, p.ParentTask, reason, "fail %q after a no-review draft with no ref: %w",
                      "mark pipeline %q failed after a no-review draft with no ref: %w");
    }
    return completeWith(r, ctx, p.ParentTask, draft.ResultRef + " | note: " + std::string(kSoloHumanNote),
                        "complete %q after a draft with no review stage: %w",
                        "mark pipeline %q done after a draft with no review stage: %w");
  }
  auto check = checkStage(r, ctx, tick, shape, p, draft);
  if (!check) return base::Fail(check.error());
  // Waiting counts as success and opens no review; the decision is left to a later tick.
  if (check->wait) return {};
  return openReview(r, ctx, tick, shape, p, draft, check->reportID);
}

}  // namespace

// Keeps the section from the last rejection marker whole and takes the cut from the text before
// it. With a budget of 8192, 20000 bytes followed by a 1000-byte section become 7192 bytes, the
// note and the section. Call it only for a brief over the budget, since the note is added even
// when nothing is cut.
std::string carryWithinBudget(std::string_view brief) {
  size_t at = brief.rfind(kRejectionMarker);
  if (at == std::string_view::npos) return cutNoted(brief, kReviewCarryBudget, "brief");
  std::string_view tail = brief.substr(at);
  // The section alone fills the budget, so everything before the marker is dropped and the section
  // keeps its beginning.
  if (tail.size() >= kReviewCarryBudget) return cutNoted(tail, kReviewCarryBudget, "brief");
  return cutNoted(brief, kReviewCarryBudget - tail.size(), "brief") + std::string(tail);
}

// The brief and the asks each get the full carry budget, separately. A part that is blank after
// trimming is left out with its heading, so two blank parts return head unchanged.
std::string reviewBrief(std::string_view head, std::string_view task_brief, std::string_view asks) {
  std::string out(head);
  std::string brief = base::TrimSpace(task_brief);
  if (!brief.empty()) {
    if (brief.size() > kReviewCarryBudget) brief = carryWithinBudget(brief);
    out += "\n\n--- THE TASK UNDER REVIEW (the brief the writer was given, including its done checks) ---\n";
    out += brief;
  }
  std::string a = base::TrimSpace(asks);
  if (a.empty()) return out;
  if (a.size() > kReviewCarryBudget) a = cutNoted(a, kReviewCarryBudget, "asks");
  out += "\n\n--- WHAT THE PREVIOUS ROUND WAS ASKED TO FIX (a FRESH redraft: the writer was NOT given this) ---\n";
  out += a;
  return out;
}

// A stage minimum at or below the constant has no effect. With several review stages, the first
// one above the constant decides, not the highest.
int64_t reviewFloor(const pipelineShape& shape) {
  for (const config::StageDef& s : shape.Definition.Stages) {
    if (s.Name == "review" && s.MinimumComplexity > kReviewComplexityFloor) return s.MinimumComplexity;
  }
  return kReviewComplexityFloor;
}

// Clamps stage into the chain: with two entries, -1 gives the first and 5 gives the second. The
// chain must hold at least one entry, because the upper clamp uses its size minus one. The result
// is a reference, so copy it if it has to outlive the chain.
const std::vector<std::string>& reviewCapsFor(const Reactor& r, int64_t stage) {
  const auto& chain = ReactorAccess::reviewChain(r);
  if (stage < 0) stage = 0;
  if (stage >= static_cast<int64_t>(chain.size())) stage = static_cast<int64_t>(chain.size()) - 1;
  return chain[static_cast<size_t>(stage)];
}

// Returns a copy of draft with its brief filled in from the store, for callers that hold a draft
// read without it. The argument itself is not changed.
Result<wire::Task> withBrief(Reactor& r, const base::Context& ctx, const wire::Task& draft) {
  auto brief = store::TaskBrief(ReactorAccess::st(r), ctx, draft.ID);
  if (!brief) return base::Fail(Errorf("get draft %q: %w", draft.ID, brief.error()));
  wire::Task out = draft;
  out.Brief = std::move(*brief);
  return out;
}

base::Result<> draftPass(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                         const wire::Pipeline& p) {
  store::Store& st = ReactorAccess::st(r);
  // A live draft, the usual case tick after tick, is judged by its status
  // alone; a finished one is read without its brief, which only the steps
  // that write it into a new task read.
  auto state = store::GetTaskSummary(st, ctx, p.DraftTask);
  if (!state) return base::Fail(Errorf("get draft %q: %w", p.DraftTask, state.error()));
  if (state->Status == "failed") {
    auto draft = store::GetTask(st, ctx, p.DraftTask);
    if (!draft) return base::Fail(Errorf("get draft %q: %w", p.DraftTask, draft.error()));
    return failedDraft(r, ctx, tick, shape, p, *draft);
  }
  if (state->Status == "done") {
    // These are the two text fields finishedDraft works with. A step there that needs another one
    // must request it here or fetch it by id, as the continuation and openReview do with the
    // brief.
    auto draft = store::GetTaskSummary(st, ctx, p.DraftTask, store::TaskTexts{.ContextRefs = true, .ResultRef = true});
    if (!draft) return base::Fail(Errorf("get draft %q: %w", p.DraftTask, draft.error()));
    return finishedDraft(r, ctx, tick, shape, p, *draft);
  }
  // Any other status means the draft has not ended, so the pass changes nothing and reports
  // success.
  return {};
}

}  // namespace zk::coord
