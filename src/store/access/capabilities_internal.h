// The checks of the capability vocabulary and of roles that the task,
// token and account code run.
#pragma once

#include <string_view>

#include "store/store.h"
#include "wire/common.h"
#include "wire/tokens.h"

namespace zk::store {

// Refuses a role RoleRank does not know.
Result<> checkRole(std::string_view role);

}  // namespace zk::store
