// Land-evidence helpers the package shares; not part of its surface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/definition.h"
#include "store/land.h"
#include "store/sqlite.h"

namespace zk::store {

// The condition of an "approve:<condition>" verdict; none for any other
// verdict or an empty condition.
std::optional<std::string> conditionOf(std::string_view verdict);
// The trimmed, non-empty entries of a comma list.
std::vector<std::string> splitCSV(std::string_view text);

// Template names the project's pipelines and tasks use, sorted.
Result<std::vector<std::string>> projectTemplates(Store& s, const base::Context& ctx, std::string_view project);

// The highest land-stage minimum among the project's definitions, and the
// first definition (by name) that sets it.
struct approverFloor {
  int64_t min = 0;
  std::string definition;
};
Result<approverFloor> projectApproverFloor(Store& s, const base::Context& ctx, std::string_view project);

// The land config of the parent's pipeline definition, with its template.
struct parentLandConfig {
  std::optional<config::LandConfig> config;
  std::string template_name;
};
Result<parentLandConfig> landConfigForParent(Store& s, const base::Context& ctx, std::string_view parent);

// Approvals needed, the lander lists a principal must belong to (the
// project's first), and the notes naming where each requirement comes from.
struct landRequirements {
  int64_t approvals = 0;
  std::vector<std::vector<std::string>> landers;
  std::vector<std::string> notes;
};
Result<landRequirements> resolveLandRequirements(Store& s, const base::Context& ctx, std::string_view project,
                                                 std::string_view parent);

// Approvals that count for commit (those bound to no commit included) and
// those bound to another commit.
struct approvalCounts {
  int64_t counting = 0;
  int64_t other = 0;
};
Result<approvalCounts> countApprovals(Store& s, const base::Context& ctx, std::string_view parent,
                                      std::string_view commit);

}  // namespace zk::store
