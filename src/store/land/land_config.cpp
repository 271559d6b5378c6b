// The land config of a parent's pipeline definition: what its land stage
// requires of approvals and landers.
#include "base/format.h"
#include "store/land/land.h"
#include "store/pipelines/pipelines.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// A parent without a pipeline gives an empty result, not an error. Config stays unset when no land
// stage sets one, which callers can tell from a config whose minimum is 0.
Result<ParentLandConfig> LandConfigForParent(Store& s, const base::Context& ctx, std::string_view parent) {
  auto pipeline = PipelineFor(s, ctx, parent);
  if (!pipeline) {
    if (base::Is(pipeline.error(), base::ErrNoRows())) return ParentLandConfig{};
    return Fail(Errorf("land config for %q: %w", parent, pipeline.error()));
  }
  ParentLandConfig out;
  out.Template = pipeline->Template;
  // Template is filled before the lookups, so it is returned even when no definition has that
  // name.
  if (out.Template.empty()) return out;
  auto set = PipelineSet(s, ctx);
  if (!set) return Fail(Errorf("land config for %q: %w", parent, set.error()));
  auto def = set->Lookup(out.Template);
  if (!def) return out;
  for (const config::StageDef& stage : def->Stages) {
    // A land stage without a config is passed over, and the first one that has it wins.
    if (stage.Name == "land" && stage.LandConfig) {
      out.Config = stage.LandConfig;
      break;
    }
  }
  return out;
}

}  // namespace zk::store
