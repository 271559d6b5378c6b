// Pipeline shapes: where definitions come from and how a template resolves.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "coord/reactor_internal.h"

namespace zk::coord {

using base::Errorf;
using base::Fail;

const std::vector<std::string>& shippedTemplateNames() {
  static const std::vector<std::string> names = {
      "execute-review", "draft-review", "plan-execute", "plan-execute-shared", "solo", "solo-human", "bench"};
  return names;
}

namespace {

bool isShippedName(std::string_view name) {
  const auto& names = shippedTemplateNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<std::optional<config::Definition>> shippedPipelines::Definition(const base::Context&, std::string_view name) {
  return config::ForTemplate(name);
}

// The set is cached under its stamp and rebuilt when the stamp moves. The stamp is read before the
// build, so a change landing between the two leaves the newer set under the older stamp and the
// next call rebuilds. The mutex guards just the cached pair, not the build: two callers may both
// build, and the later one to finish replaces the cache. Each caller's own shared_ptr keeps its
// set alive through such a swap.
Result<std::optional<config::Definition>> StorePipelineSource::Definition(const base::Context& ctx,
                                                                          std::string_view name) {
  auto stamp = store::CurrentPipelineSetStamp(st_, ctx);
  if (!stamp) return Fail(stamp.error());
  std::shared_ptr<const config::Set> set;
  {
    std::lock_guard lock(mu_);
    if (stamp_ && *stamp_ == *stamp) set = set_;
  }
  if (!set) {
    auto built = store::PipelineSet(st_, ctx);
    if (!built) return Fail(built.error());
    set = std::make_shared<const config::Set>(std::move(*built));
    std::lock_guard lock(mu_);
    stamp_ = *stamp;
    set_ = set;
  }
  return set->Lookup(name);
}

PipelineSource& ReactorAccess::pipelines(Reactor& r) {
  static shippedPipelines shipped;
  return r.pipelines_ ? *r.pipelines_ : static_cast<PipelineSource&>(shipped);
}

// Null means the shape was not found or holds nothing but "brief" stages. The pointer reaches into
// this shape's own Definition, so it must not outlive the shape.
const config::StageDef* pipelineShape::firstStage() const {
  if (!found) return nullptr;
  for (const config::StageDef& st : Definition.Stages) {
    if (st.Name != "brief") return &st;
  }
  return nullptr;
}

bool pipelineShape::fansOut() const {
  const config::StageDef* st = firstStage();
  return st && st->FanOut.has_value();
}

// fansOut() has to come first: it proves that firstStage() is non-null and FanOut is set before
// both are dereferenced.
bool pipelineShape::isPerPart() const { return fansOut() && !firstStage()->FanOut->SharedBranch; }

bool pipelineShape::isSharedChain() const { return fansOut() && firstStage()->FanOut->SharedBranch; }

// The second value tells the caller whether to go on: false means leave the pipeline alone for
// this tick. An empty or shipped name without a definition still yields true, with an empty shape
// whose predicates are all false.
resolvedShape shapeFor(Reactor& r, const base::Context& ctx, std::string_view template_name) {
  auto d = ReactorAccess::pipelines(r).Definition(ctx, template_name);
  if (!d) {
    // A failing source need not stall a shipped template, since its definition can be had without
    // the store.
    if (isShippedName(template_name)) {
      if (auto shipped = config::ForTemplate(template_name)) {
        base::Logf("pipeline source failed for shipped template %q (%v); using the shipped definition", template_name,
                   d.error());
        return {pipelineShape{std::move(*shipped), true}, true};
      }
    }
    base::Logf("pipeline source failed for %q (%v); skipping this pipeline this tick", template_name, d.error());
    return {pipelineShape{}, false};
  }
  if (!d->has_value()) {
    if (!template_name.empty() && !isShippedName(template_name)) {
      base::Logf(
          "pipeline template %q is not in the definition set (deleted?); skipping this pipeline this tick — "
          "re-store the definition with `zelto pipeline set` to resume it, or cancel the parent",
          template_name);
      return {pipelineShape{}, false};
    }
    return {pipelineShape{}, true};
  }
  return {pipelineShape{std::move(**d), true}, true};
}

bool isDecompositionTemplate(Reactor& r, const base::Context& ctx, std::string_view template_name) {
  return shapeFor(r, ctx, template_name).shape.fansOut();
}

// Per-part work resolves on a failure anywhere, while a shared chain is judged by its first part
// that is not done. With done, queued, failed the per-part answer is true and the shared one
// false, as the queued part still holds the chain.
bool decompositionWouldResolve(const pipelineShape& shape, const std::vector<std::string>& statuses,
                               const wire::Pipeline& p) {
  if (shape.isPerPart()) {
    bool all_done = true;
    for (const std::string& s : statuses) {
      if (s == "failed") return true;
      if (s != "done") all_done = false;
    }
    return all_done;
  }
  if (!shape.isSharedChain() || !p.ReviewTask.empty()) return false;
  for (const std::string& s : statuses) {
    if (s == "done") continue;
    return s == "failed";
  }
  return true;
}

}  // namespace zk::coord
