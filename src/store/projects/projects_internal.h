// Who made a project, as the rest of the store reads it.
#pragma once

#include <string_view>

#include "store/store.h"

namespace zk::store {

// The stored words of projects.made_by; '' is a row from before it was kept.
inline constexpr std::string_view kProjectMadeByAdmin = "admin";
inline constexpr std::string_view kProjectMadeByUser = "user";
// Who made one project, by its key.
inline constexpr std::string_view kProjectMadeBySQL = "SELECT made_by FROM projects WHERE name = ?";

// Whether the project's row says a caller below admin made it; false when
// there is no such row.
Result<bool> projectMadeByUser(Store& s, std::string_view name);

}  // namespace zk::store
