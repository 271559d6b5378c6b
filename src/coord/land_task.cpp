// The land task an approved pipeline gets when a land capability is
// configured: a plain claimable task that a landing worker picks up.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "coord/passes_internal.h"
#include "store/settings.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;

// The parent ref comes first and is present in every result, since emitLandTask finds an existing
// land task by it. A template that cannot be resolved or is not found costs the task its mode, not
// its creation.
std::vector<std::string> landTaskRefs(Reactor& r, const base::Context& ctx, const wire::Pipeline& p) {
  std::vector<std::string> refs = {std::string(kRefLandParent) + p.ParentTask};
  resolvedShape resolved = shapeFor(r, ctx, p.Template);
  if (!resolved.ok || !resolved.shape.found) return refs;
  int auto_land = 0;
  for (const config::StageDef& stage : resolved.shape.Definition.Stages) {
    if (stage.Name != "land") continue;
    // Gates are summed over every stage named "land", so two such stages with one auto-land gate
    // each count as two and give no mode.
    auto_land += static_cast<int>(std::count_if(stage.Gates.begin(), stage.Gates.end(),
                                                [](const config::GateDef& g) { return g.Kind == "auto-land"; }));
  }
  // Two automatic gates are ambiguous, so the claimant gets no mode.
  if (auto_land == 1) refs.emplace_back(kRefLandModeAuto);
  return refs;
}

// Can be called again for the same pipeline: a land task that already carries the parent's ref
// ends the call with success before anything is created. An empty capability means landing is not
// configured, which is also a success.
base::Result<> emitLandTask(Reactor& r, const base::Context& ctx, const wire::Pipeline& p) {
  store::Store& st = ReactorAccess::st(r);
  auto cap = store::LandTaskCapability(st, ctx);
  if (!cap) return base::Fail(Errorf("land capability for %q: %w", p.ParentTask, cap.error()));
  if (cap->empty()) return {};
  // Must be built exactly as landTaskRefs builds its first ref. The comparison below is on the
  // whole string, so a task for parent "t10" does not count as one for "t1".
  const std::string key = std::string(kRefLandParent) + p.ParentTask;
  auto landed = store::ContextRefsOfType(st, ctx, "land");
  if (!landed) return base::Fail(Errorf("list tasks for land idempotency: %w", landed.error()));
  for (const std::vector<std::string>& refs : *landed) {
    if (std::find(refs.begin(), refs.end(), key) != refs.end()) return {};
  }
  auto parent = store::GetTask(st, ctx, p.ParentTask);
  if (!parent) return base::Fail(Errorf("get parent %q for land task: %w", p.ParentTask, parent.error()));
  wire::Task t;
  t.Type = "land";
  t.Brief = "Land the approved change for task " + p.ParentTask;
  t.Priority = parent->Priority;
  t.Complexity = parent->Complexity;
  t.RequiredCaps = {*cap};
  t.ContextRefs = landTaskRefs(r, ctx, p);
  t.Project = parent->Project;
  t.SpawnedFrom = p.ParentTask;
  auto id = store::CreateTask(st, ctx, t);
  if (!id) return base::Fail(Errorf("create land task for %q: %w", p.ParentTask, id.error()));
  Logf("pipeline %s approved: queued land task %s (caps=%s)", p.ParentTask, *id, *cap);
  return {};
}

}  // namespace zk::coord
