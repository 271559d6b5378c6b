// Pass 2: a finished review either moves the pipeline along the review
// chain (and at its end lands or completes it) or climbs the work ladder:
// hand off, fail, or redraft with what the reviewer asked for.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/passes_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;
using base::Sprintf;

namespace {

constexpr std::string_view kFixFooter = "\n\nFix what is described above. The rest of this brief still applies.\n";
constexpr std::string_view kEscalationLeadIn =
    "The previous attempt was ESCALATED to a higher-capability worker: the reviewer judged the failure to be a tier "
    "ceiling, not carelessness.\n\n";
constexpr std::string_view kContinueVerdict = "redraft=continue";

bool spaceBefore(std::string_view text, size_t at) {
  return at == 0 || base::IsSpace(base::DecodeLastRune(text.substr(0, at)).Rune);
}

bool spaceAfter(std::string_view text, size_t at) {
  return at >= text.size() || base::IsSpace(base::DecodeRune(text.substr(at)).Rune);
}

// Moves to the next review entry if there is one; after the last, a landing shape becomes approved
// and gets its land task, and any other completes with the draft's result. A draft that cannot be
// read stops the approval before anything is written.
base::Result<> approved(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                        const wire::Pipeline& p) {
  store::Store& st = ReactorAccess::st(r);
  auto draft = store::GetTask(st, ctx, p.DraftTask);
  if (!draft) return base::Fail(Errorf("get draft %q: %w", p.DraftTask, draft.error()));
  // ReviewStage counts from 0. With a chain of two, stage 0 gives 1 < 2 and moves on, while stage
  // 1 gives 2 < 2 and falls through to the end of the chain. The cast keeps the comparison signed.
  if (p.ReviewStage + 1 < static_cast<int64_t>(ReactorAccess::reviewChain(r).size())) {
    if (auto set = store::SetReviewStage(st, ctx, p.ParentTask, p.ReviewStage + 1); !set)
      return base::Fail(set.error());
    // Without this the finished review would stay attached and be judged again for the next stage.
    if (auto set = store::SetReviewTask(st, ctx, p.ParentTask, ""); !set) return base::Fail(set.error());
    return {};
  }
  if (shape.found && shape.Definition.ParentLands) {
    if (auto set = store::SetPipelineStatus(st, ctx, p.ParentTask, "approved"); !set) return base::Fail(set.error());
    // The pipeline is no longer active, so a failed emission is not tried
    // again: it waits for a land request.
    if (auto emitted = emitLandTask(r, ctx, p); !emitted) {
      // A true result from spawnGuard means that it has dealt with the refused task, so the pass
      // ends without an error; otherwise the emission's own error goes up.
      if (spawnGuard(r, ctx, tick, emitted.error(), p.ParentTask, "land")) return {};
      return emitted;
    }
    return {};
  }
  return completePipeline(r, ctx, p.ParentTask, draft->ResultRef);
}

// The brief a redraft amends: the draft's without its generated check
// section, or the parent's when the draft cannot be read.
Result<std::string> redraftBaseBrief(Reactor& r, const base::Context& ctx, const wire::Pipeline& p,
                                     const wire::Task& parent, const Result<wire::Task>& draft) {
  if (!draft) return parent.Brief;
  auto section = generatedCheckSection(r, ctx, p.ParentTask, draft->Brief);
  if (!section) return base::Fail(section.error());
  std::string_view b = draft->Brief;
  if (!section->empty() && b.ends_with(*section)) b.remove_suffix(section->size());
  return std::string(b);
}

// A fresh redraft starts from the parent's brief; any other gets the base
// brief with what the reviewer asked for, capped.
std::string redraftBrief(const wire::Task& parent, const std::string& base_brief, const rejection& asked, bool escalate,
                         bool fresh) {
  if (fresh) return parent.Brief;
  std::string text = base_brief;
  if (!asked.asks.empty()) {
    text += kRejectionMarker;
    if (escalate) text += kEscalationLeadIn;
    text += asked.asks;
    text += kFixFooter;
  }
  return capBrief(text, kBriefLimit);
}

// The parent's refs without an earlier rejection or continuation, led by a
// continuation of the draft's branch when the reviewer asked to continue it.
std::vector<std::string> redraftRefs(const wire::Task& parent, const wire::Pipeline& p, const wire::Task& review,
                                     const Result<wire::Task>& draft, bool fresh) {
  std::vector<std::string> refs;
  for (const std::string& ref : parent.ContextRefs) {
    if (!ref.starts_with(kRefRejectedReview) && !ref.starts_with(kRefContinue)) refs.push_back(ref);
  }
  if (draft && !fresh && hasToken(review.ResultRef, kContinueVerdict)) {
    execOutcome outcome = parseExecOutcomeFull(draft->ResultRef);
    if (outcome.Recognised && !outcome.Branch.empty()) {
      // continueRef may give nothing, as for the branch a..b in the tests; the redraft then starts
      // without a continuation.
      if (auto cont = continueRef(outcome.Branch, p.ParentTask, "redraft starts")) refs.insert(refs.begin(), *cont);
    }
  }
  return refs;
}

// Counts the attempt, works out brief, capabilities and refs, marks the parent, creates the new
// first-stage task and then points the pipeline at it. The pipeline is repointed last, so a
// refused creation does not replace the old draft.
base::Result<> redraft(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                       const wire::Pipeline& p, const wire::Task& review, const config::Rung* rung) {
  store::Store& st = ReactorAccess::st(r);
  auto got = store::GetTask(st, ctx, p.ParentTask);
  if (!got) return base::Fail(Errorf("get parent %q: %w", p.ParentTask, got.error()));
  wire::Task parent = std::move(*got);
  if (auto inc = store::IncrementAttempts(st, ctx, p.ParentTask); !inc) return base::Fail(inc.error());
  const firstStageChoice spec = firstStageSpec(r, shape, parent.Type);

  // Without the draft the redraft starts from the parent's brief and on a
  // fresh branch.
  auto draft = store::GetTask(st, ctx, p.DraftTask);
  auto base_brief = redraftBaseBrief(r, ctx, p, parent, draft);
  if (!base_brief) return base::Fail(base_brief.error());

  rejection asked = rejectionAsks(review.ResultRef);
  const bool escalate = asked.escalate || (rung && rung->Action == "escalate");
  // Taken before the parent is marked below, so it tells an earlier escalation from one decided
  // now.
  const bool was_escalated = hasRef(parent.ContextRefs, kRefEscalated);
  std::vector<std::string> caps = spec.Caps;
  // The parent's own capabilities replace the stage's when OnExecuteHost is set or the work is or
  // was escalated. An empty list on the parent does not replace them, or the task would ask for
  // none.
  if ((spec.OnExecuteHost || escalate || was_escalated) && !parent.RequiredCaps.empty()) caps = parent.RequiredCaps;

  // A rebrief rung without a brief setting means amend. Fresh is the one mode acted on below; an
  // empty mode, as with a retry or no rung at all, amends too.
  std::string mode;
  if (rung && rung->Action == "rebrief") mode = rung->Brief.empty() ? "amend" : rung->Brief;
  if (rung && rung->Action == "escalate") mode = rung->Brief;
  const bool fresh = mode == "fresh";
  std::string brief = redraftBrief(parent, *base_brief, asked, escalate, fresh);

  std::vector<std::string> refs = redraftRefs(parent, p, review, draft, fresh);
  if (escalate && !was_escalated) {
    if (auto res = markParentEscalated(r, ctx, parent); !res) return res;
    // The refs were collected before the parent was marked, so a first escalation adds the mark by
    // hand; in a later round it has already been copied from the parent.
    if (!hasRef(refs, kRefEscalated)) refs.emplace_back(kRefEscalated);
  }
  if (auto res = setRejectedReviewRef(r, ctx, parent, fresh, review.ID); !res) return res;

  wire::Task t;
  t.Brief = std::move(brief);
  t.Type = spec.Type;
  t.Priority = parent.Priority;
  t.Complexity = parent.Complexity;
  t.RequiredCaps = std::move(caps);
  t.TierStrict = parent.TierStrict;
  // Holds for a mark set just now and for one from an earlier round, so later redrafts stay
  // strict. A complexity of 40 rises to the floor, 60 in the tests, and a higher one is kept.
  if (hasRef(parent.ContextRefs, kRefEscalated)) {
    t.TierStrict = true;
    t.Complexity = std::max(t.Complexity, kEscalatedComplexityFloor);
  }
  t.ContextRefs = std::move(refs);
  t.Project = parent.Project;
  t.SpawnedFrom = p.ParentTask;
  auto id = store::CreateTask(st, ctx, t);
  if (!id) {
    if (spawnGuard(r, ctx, tick, id.error(), p.ParentTask, "redraft")) return {};
    return base::Fail(Errorf("re-run first stage for %q: %w", p.ParentTask, id.error()));
  }
  if (auto set = store::SetDraftTask(st, ctx, p.ParentTask, *id); !set) return base::Fail(set.error());
  if (auto set = store::SetReviewTask(st, ctx, p.ParentTask, ""); !set) return base::Fail(set.error());
  // The chain starts over: the new draft has to pass the first review entry again.
  return store::SetReviewStage(st, ctx, p.ParentTask, 0);
}

base::Result<> rejected(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                        const wire::Pipeline& p, const wire::Task& review) {
  if (shape.found && shape.isSharedChain()) {
    return failPipeline(r, ctx, p.ParentTask, "decomposition(shared): review rejected");
  }
  // Attempts has not yet been raised for this rejection, so the first one asks for rung 0 and the
  // third for rung 2.
  const rungBudget budget = rungFor(r, shape, p.Attempts);
  if (!budget.left) return failPipeline(r, ctx, p.ParentTask, "review rejected after max attempts");
  const config::Rung* rung = budget.rung;
  if (rung && rung->Action == "handoff") return handoffPipeline(r, ctx, p.Attempts, rung->To, review.ResultRef, p);
  if (rung && rung->Action == "fail") {
    const std::string reason = Sprintf("%s%d (fail)", "pipeline failed by on_failure rung ", p.Attempts);
    if (auto res = failPipeline(r, ctx, p.ParentTask, reason); !res) return res;
    Logf("pipeline %s: %s (review rejected)", p.ParentTask, reason);
    return {};
  }
  return redraft(r, ctx, tick, shape, p, review, rung);
}

}  // namespace

// The match is exact and case-sensitive: approve passes, alone or followed by a colon and more
// text, while approved or a leading space does not. Whatever fails here is treated as a rejection.
bool isApproval(std::string_view verdict) { return verdict == "approve" || verdict.starts_with("approve:"); }

bool hasToken(std::string_view text, std::string_view token) {
  // The search resumes one byte after a hit with the wrong neighbours. In xredraft=continue
  // redraft=continue the hit at 1 fails on the x, and the one at 18 is accepted.
  for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    if (spaceBefore(text, at) && spaceAfter(text, at + token.size())) return true;
  }
  return false;
}

base::Result<> reviewPass(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                          const wire::Pipeline& p) {
  store::Store& st = ReactorAccess::st(r);
  // A review still open is judged by its status alone.
  auto review = store::GetTaskSummary(st, ctx, p.ReviewTask);
  // The full task, with the verdict and the asks, is loaded once the review is done; if this read
  // fails, the check below handles it like a failed summary.
  if (review && review->Status == "done") review = store::GetTask(st, ctx, p.ReviewTask);
  if (!review) {
    // A storage failure is returned to the caller, while any other error, such as a missing task,
    // is logged and leaves the pipeline waiting.
    if (store::IsStorageFailure(review.error()))
      return base::Fail(Errorf("get review %q: %w", p.ReviewTask, review.error()));
    Logf("get review %q: %v", p.ReviewTask, review.error());
    return {};
  }
  if (review->Status != "done") return {};
  if (isApproval(review->ResultRef)) return approved(r, ctx, tick, shape, p);
  return rejected(r, ctx, tick, shape, p, *review);
}

}  // namespace zk::coord
