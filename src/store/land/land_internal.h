// Land-evidence helpers the package shares; not part of its surface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/land/land.h"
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

}  // namespace zk::store
