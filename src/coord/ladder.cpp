// The work ladder: one rung per failed attempt, from retry to handoff, and
// the switch to a decomposing template when a draft produced nothing.
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/passes_internal.h"
#include "store/fleet/messages.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/tasks.h"
#include "wire/failure.h"
#include "wire/messages.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;
using base::Sprintf;

namespace {

// The limit applies after trimming, so blanks around a result do not use it up.
constexpr size_t kHandoffResultCap = 2048;

}  // namespace

// The attempt count doubles as the index into the ladder: with three rungs, attempts 0 to 2 pick a
// rung and 3 has none left. An OnFailure without a ladder counts as zero rungs, so the first
// failure exhausts the budget instead of falling back to the reactor's maximum. The rung pointer
// leads into shape, which must outlive the returned budget.
rungBudget rungFor(const Reactor& r, const pipelineShape& shape, int64_t attempts) {
  if (shape.found && shape.Definition.OnFailure) {
    const auto& ladder = shape.Definition.OnFailure->WorkLadder;
    const int64_t n = ladder ? static_cast<int64_t>(ladder->size()) : 0;
    rungBudget b;
    b.total = n;
    // A negative count has to be ruled out here, because the cast to size_t below would turn it
    // into a huge index.
    b.left = attempts >= 0 && attempts < n;
    if (b.left) b.rung = &(*ladder)[static_cast<size_t>(attempts)];
    return b;
  }
  // Without OnFailure the maximum includes the first run: with a maximum of 2, attempts 0 still
  // has a retry (1 < 2) and attempts 1 has none. The null rung makes failedDraftLadder retry
  // without a rung action.
  const int64_t max = ReactorAccess::maxAttempts(r);
  return {attempts + 1 < max, nullptr, max};
}

std::string handoffResultOrNone(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty()) return "(none recorded)";
  return std::string(cutAtCharBoundary(t, kHandoffResultCap));
}

// The pipeline is failed before the message goes out, so nobody is told of a handoff that was not
// recorded. If failPipeline returns an error, that error is returned and nothing is sent.
base::Result<> handoffPipeline(Reactor& r, const base::Context& ctx, int64_t rung, std::string_view to,
                               std::string_view last_result, const wire::Pipeline& p) {
  store::Store& st = ReactorAccess::st(r);
  const std::string reason = Sprintf("%s%s by on_failure rung %d", "pipeline handed off to ", to, rung);
  if (auto res = failPipeline(r, ctx, p.ParentTask, reason); !res) return res;
  wire::Message m;
  // A parent that cannot be read does not stop the handoff; the message just goes out without a
  // project set here.
  if (auto parent = store::GetTask(st, ctx, p.ParentTask)) m.Project = parent->Project;
  m.Sender = wire::kSenderPipelineHandoff;
  m.Recipient = std::string(to);
  m.Kind = "escalation";
  m.Body = Sprintf(
      "PIPELINE HANDED OFF TO YOU by on_failure rung %d.\n\nTask: %s (template %q)\nThe pipeline is FAILED and will "
      "not retry automatically.\nLast failure's recorded result: %s\n\n%s",
      rung, p.ParentTask, p.Template, handoffResultOrNone(last_result),
      wire::SystemSenderNote(wire::kSenderPipelineHandoff));
  auto [id, err] = store::SendMessage(st, ctx, m);
  // The pipeline has already failed at this point, so an undelivered message is logged and not
  // returned as an error.
  if (err || id.empty()) {
    Logf(
        "HANDOFF NOT DELIVERED: pipeline %s was handed off to %q by rung %d and the message could not be sent (%v); "
        "the reason is recorded on the parent row and the handoff must be passed on by hand",
        p.ParentTask, to, rung, err);
    return {};
  }
  Logf("pipeline %s: %s (message %s)", p.ParentTask, reason, id);
  return {};
}

namespace {

// Switches the pipeline to its decomposing template with a plan task as its
// draft; the template names come from the definitions, not the shipped set.
base::Result<> decomposeOnFail(Reactor& r, const base::Context& ctx, const pipelineShape& shape,
                               const ladderRequest& req) {
  store::Store& st = ReactorAccess::st(r);
  const std::string& parent_id = req.pipeline.ParentTask;
  const std::string& to = shape.Definition.DecomposeOnFail;
  auto got = store::GetTask(st, ctx, parent_id);
  if (!got) return base::Fail(Errorf("get parent %q: %w", parent_id, got.error()));
  const wire::Task& parent = *got;
  if (auto set = store::SetPipelineTemplate(st, ctx, parent_id, to); !set) {
    return base::Fail(Errorf("escalate template for %q: %w", parent_id, set.error()));
  }
  // The switch counts as an attempt. rungFor uses this count as its index, so it also decides
  // where the next failure enters a ladder.
  if (auto inc = store::IncrementAttempts(st, ctx, parent_id); !inc) return base::Fail(inc.error());
  const pipelineShape next = shapeFor(r, ctx, to).shape;
  // The plan task takes its type and default capabilities from the first stage of the new
  // template, not from the one that just failed.
  firstStageChoice spec = firstStageSpec(r, next, parent.Type);
  bool escalated = false;
  for (const std::string& ref : parent.ContextRefs) escalated = escalated || ref == kRefEscalated;

  wire::Task plan;
  plan.Brief = plannerPrompt(parent.Brief);
  plan.Type = spec.Type;
  plan.Priority = parent.Priority;
  plan.Complexity = parent.Complexity;
  plan.TierStrict = parent.TierStrict;
  plan.Project = parent.Project;
  // The parent's own capabilities win when the stage runs on the execute host or the parent
  // carries kRefEscalated, provided the parent has some. An escalated parent with an empty list
  // still gets spec.Caps.
  plan.RequiredCaps =
      (spec.OnExecuteHost || escalated) && !parent.RequiredCaps.empty() ? parent.RequiredCaps : spec.Caps;
  for (const std::string& ref : parent.ContextRefs) {
    if (!ref.starts_with(kRefRejectedReview)) plan.ContextRefs.push_back(ref);
  }
  plan.SpawnedFrom = parent_id;
  auto id = store::CreateTask(st, ctx, plan);
  if (!id) {
    // When spawnGuard takes on the creation error the tick goes on without a new draft being
    // recorded; otherwise the error is returned to the caller.
    if (spawnGuard(r, ctx, *req.tick, id.error(), parent_id, "decompose-on-fail")) return {};
    return base::Fail(Errorf("create plan stage for %q: %w", parent_id, id.error()));
  }
  if (auto set = store::SetDraftTask(st, ctx, parent_id, *id); !set) return base::Fail(set.error());
  Logf("decompose-on-fail: pipeline %s produced nothing, escalating %s -> %s", parent_id, req.pipeline.Template, to);
  return {};
}

// Why the last attempt ended comes first, as the stall sweep's reason
// has it; the marker the failure causes read stays whole at the end.
std::string exhaustedReason(const ladderRequest& req) {
  constexpr std::string_view kExhausted = "execute stage failed after max attempts";
  const wire::Task& draft = req.failed;
  if (draft.Status == "failed" || draft.Status == "cancelled") {
    // A cancelled draft, for example, gives the stageEnd text, then "; execute stage failed after
    // max attempts".
    return stageEnd("draft", draft.Status, draft.ResultRef) + "; " + std::string(kExhausted);
  }
  // A finished draft comes here only when its checks sent it back.
  if (!req.extraBrief.empty()) return "draft failed its checks; " + std::string(kExhausted);
  return std::string(kExhausted);
}

}  // namespace

// Decides in a fixed order: an exhausted budget, then the rungs that end the pipeline, then the
// switch to a decomposing template, and last a new draft. Decomposing therefore needs a remaining
// attempt and never overrides a handoff or fail rung, but it does replace a retry, rebrief or
// escalate rung.
base::Result<> failedDraftLadder(Reactor& r, const base::Context& ctx, const pipelineShape& shape,
                                 const ladderRequest& req) {
  const wire::Pipeline& p = req.pipeline;
  const rungBudget budget = rungFor(r, shape, p.Attempts);
  if (!budget.left) return failPipeline(r, ctx, p.ParentTask, exhaustedReason(req));
  const config::Rung* rung = budget.rung;
  if (rung && rung->Action == "handoff") return handoffPipeline(r, ctx, p.Attempts, rung->To, req.failed.ResultRef, p);
  if (rung && rung->Action == "fail") {
    const std::string reason = Sprintf("%s%d (fail)", "pipeline failed by on_failure rung ", p.Attempts);
    if (auto res = failPipeline(r, ctx, p.ParentTask, reason); !res) return res;
    Logf("pipeline %s: %s", p.ParentTask, reason);
    return {};
  }
  bool escalate = false;
  if (rung && rung->Action == "escalate") {
    // An escalate rung raises the new draft only for work and operational failures, or when the
    // caller asks for it through escalateUnclassified. Otherwise the rung still reruns the draft,
    // just without escalation.
    const wire::FailureKind kind = wire::Classify(req.failed.ResultRef).Kind;
    escalate = kind == wire::FailureKind::Work || kind == wire::FailureKind::Operational || req.escalateUnclassified;
  }
  if (ReactorAccess::decomposeOnFail(r) && shape.found && !shape.Definition.DecomposeOnFail.empty()) {
    static const std::vector<std::string> kNothing = {"committed=false"};
    // A template that lists no FailWhen tokens is tested against "committed=false" alone.
    const auto& tokens = shape.Definition.FailWhen.empty() ? kNothing : shape.Definition.FailWhen;
    if (failWhenTriggered(tokens, req.failed.ResultRef)) return decomposeOnFail(r, ctx, shape, req);
  }

  std::string mode;
  // A rebrief rung without a brief means "amend", while an escalate rung without one leaves the
  // mode empty, as a plain retry does.
  if (rung && rung->Action == "rebrief") mode = rung->Brief.empty() ? "amend" : rung->Brief;
  if (rung && rung->Action == "escalate") mode = rung->Brief;
  redraftRequest rr{p, req.failed, escalate, true, mode, "", req.extraBrief};
  auto id = rerunFailedDraft(r, ctx, shape, rr);
  if (!id) {
    if (spawnGuard(r, ctx, *req.tick, id.error(), p.ParentTask, "execute retry")) return {};
    return base::Fail(id.error());
  }
  // p still holds the row as read before the rerun, so attempts 0 is logged as retry 1 and
  // p.DraftTask names the draft that failed.
  Logf("execute retry %d/%d for pipeline %s (rung action %q, brief %q): draft %s failed -> new draft %s",
       p.Attempts + 1, budget.total, p.ParentTask, rung ? rung->Action : std::string("legacy"), mode, p.DraftTask, *id);
  return {};
}

}  // namespace zk::coord
