// Step A: queued tasks that name a dispatchable template start their
// pipeline and get their first stage task.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "coord/reactor_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;

firstStageChoice firstStageSpec(const Reactor& r, const pipelineShape& shape, std::string_view parent_type) {
  const config::StageDef* st = shape.firstStage();
  if (!st || st->FromParentType) return {std::string(parent_type), ReactorAccess::localCaps(r), false};
  const auto& types = config::StageTaskTypes();
  auto it = types.find(st->Name);
  std::string type = it == types.end() ? st->Name : it->second;
  if (st->RunsOnExecuteHost) return {std::move(type), ReactorAccess::executeCaps(r), true};
  return {std::move(type), ReactorAccess::localCaps(r), false};
}

std::string plannerPrompt(std::string_view brief) {
  std::string out =
      "You are a senior engineer planning a large task for a team of coding agents. Break the TASK below into an "
      "ordered list of small, self-contained subtasks, each of which one agent can implement and TEST in a single "
      "focused change (one file or one function where possible). Each later subtask may assume all earlier ones are "
      "already landed. Use the fewest subtasks that fully cover the work (at most ";
  out += std::to_string(kPlanSubtaskLimit);
  out +=
      "). A subtask is a CHANGE TO THE CODE. Verification is part of the subtask that makes the change, never a "
      "subtask of its own: do NOT emit subtasks that only build, only run tests, only stage or commit, or that "
      "temporarily modify code and rely on something else to undo it. If the TASK describes a mutation-testing or "
      "verification protocol, that protocol belongs INSIDE the subtask it verifies \u2014 an agent that applies a "
      "temporary change must be the same agent that reverts it, in the same run.";
  out += "\n";
  out +=
      "Before emitting each subtask, check it against these: it changes code; it can be built and tested on its "
      "own; and it leaves the tree in a state a reviewer could land. Drop any subtask that fails one of those.";
  out += "\n";
  out +=
      "Output ONLY a JSON array of strings \u2014 each string a complete, standalone subtask instruction with "
      "enough context to act on by itself. No prose, no numbering, no keys.";
  out += "\n\nTASK: ";
  out += brief;
  return out;
}

namespace {

// The first stage of a pipeline just started for parent t, read whole.
base::Result<> createFirstStage(Reactor& r, const base::Context& ctx, tickState& tick, const wire::Task& t) {
  store::Store& st = ReactorAccess::st(r);
  auto skipOr = [&](Error e) -> base::Result<> {
    if (skipPipeline(tick, t.ID, e)) return {};
    return base::Fail(e);
  };
  // A failing source is not a reason to hold a started pipeline back: the
  // empty shape falls back to the parent's own type.
  const pipelineShape shape = shapeFor(r, ctx, t.Pipeline).shape;
  firstStageChoice spec = firstStageSpec(r, shape, t.Type);
  const bool escalated = std::find(t.ContextRefs.begin(), t.ContextRefs.end(), kRefEscalated) != t.ContextRefs.end();
  if ((spec.OnExecuteHost || escalated) && !t.RequiredCaps.empty()) spec.Caps = t.RequiredCaps;

  wire::Task stage;
  stage.Brief = shape.fansOut() ? plannerPrompt(t.Brief) : t.Brief;
  stage.Type = std::move(spec.Type);
  stage.Priority = t.Priority;
  stage.Complexity = t.Complexity;
  stage.RequiredCaps = std::move(spec.Caps);
  stage.TierStrict = t.TierStrict;
  for (const std::string& ref : t.ContextRefs) {
    if (!ref.starts_with(kRefRejectedReview)) stage.ContextRefs.push_back(ref);
  }
  stage.Project = t.Project;
  stage.SpawnedFrom = t.ID;
  auto id = store::CreateTask(st, ctx, stage);
  if (!id) {
    if (spawnGuard(r, ctx, tick, id.error(), t.ID, "step A")) return {};
    return skipOr(Errorf("create first stage for %q: %w", t.ID, id.error()));
  }
  if (auto set = store::SetDraftTask(st, ctx, t.ID, *id); !set) return skipOr(set.error());
  return {};
}

// One queued task as its summary reads (no long texts); an error ends the
// tick.
base::Result<> startOne(Reactor& r, const base::Context& ctx, tickState& tick, const wire::Task& t) {
  store::Store& st = ReactorAccess::st(r);
  // A fault of this one task skips it; the store failing ends the tick.
  auto skipOr = [&](Error e) -> base::Result<> {
    if (skipPipeline(tick, t.ID, e)) return {};
    return base::Fail(e);
  };

  if (!store::IsDispatchableTemplate(st, ctx, t.Pipeline)) return {};
  if (auto row = store::PipelineFor(st, ctx, t.ID); row) {
    return {};
  } else if (!base::Is(row.error(), base::ErrNoRows())) {
    return skipOr(Errorf("pipeline for %q: %w", t.ID, row.error()));
  }
  if (!t.SpawnedFrom.empty()) {
    auto spawner = store::PipelineFor(st, ctx, t.SpawnedFrom);
    if (spawner) {
      if (spawner->Status == "cancelled") return {};
    } else if (!base::Is(spawner.error(), base::ErrNoRows())) {
      return skipOr(Errorf("spawning pipeline for %q: %w", t.ID, spawner.error()));
    }
  }
  auto deps = store::DepsDone(st, ctx, t.Deps);
  if (!deps) return skipOr(Errorf("deps for %q: %w", t.ID, deps.error()));
  if (!*deps) return {};
  // Read whole only now that it starts, not on every tick it waits; a row
  // that does not decode is passed over as the queue's listing would.
  auto parent = store::GetTask(st, ctx, t.ID);
  if (!parent) {
    if (store::IsStorageFailure(parent.error())) return base::Fail(Errorf("list queued tasks: %w", parent.error()));
    Logf("list queued tasks: passing over %s: %v", t.ID, parent.error());
    return {};
  }
  auto started = store::StartPipelineIfQueued(st, ctx, t.ID, t.Pipeline);
  if (!started) return skipOr(started.error());
  if (!*started) {
    Logf("step A: %s is no longer queued; no pipeline started", t.ID);
    return {};
  }
  return createFirstStage(r, ctx, tick, *parent);
}

}  // namespace

base::Result<> stepA(Reactor& r, const base::Context& ctx, tickState& tick, const std::vector<wire::Task>& queued) {
  for (const wire::Task& t : queued) {
    if (Error e = ctx.Err()) return base::Fail(e);
    if (tick.skipped(t.ID)) continue;
    if (auto res = startOne(r, ctx, tick, t); !res) return res;
  }
  return {};
}

}  // namespace zk::coord
