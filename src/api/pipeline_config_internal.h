// The pipeline definition endpoints: the effective set (shipped definitions
// overlaid by the stored ones) listed with where each comes from, a
// definition checked and stored, checked alone, or removed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "config/composition.h"
#include "config/definition.h"

namespace zk::store {
class Store;
}

namespace zk::api {

// The most bytes a definition document may have. Definitions are a few
// kilobytes; the cap only keeps a runaway body from being held in memory.
inline constexpr std::size_t kDefinitionBodyCap = std::size_t{1} << 20;

// GET /pipeline-config?name=
void getPipelineConfig(Server& s, Request& r, Response& w);
// POST /pipeline-config
void setPipelineConfig(Server& s, Request& r, Response& w);
// POST /pipeline-config/validate
void validatePipelineConfig(Server& s, Request& r, Response& w);
// DELETE /pipeline-config?name=
void deletePipelineConfig(Server& s, Request& r, Response& w);

// "shipped", "override" or "custom".
std::string sourceOf(std::string_view name, const std::vector<std::string>& stored_names);
// The capabilities the candidate checks assume for stages that name none:
// the coordinator's execute and review settings, or can-execute and one
// can-review stage when neither is set.
config::Defaults definitionDefaults(const Server& s);
// Why the reactor cannot run the definition's composition, against the
// effective set read now; "" when it can or the set cannot be read.
std::string compositionWarning(zk::store::Store& st, const base::Context& ctx, const config::Definition& d);

}  // namespace zk::api
