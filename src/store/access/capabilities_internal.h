// The checks of the capability vocabulary and of roles that the task,
// token and account code run.
#pragma once

#include <string_view>

#include "store/store.h"
#include "wire/common.h"
#include "wire/tokens.h"

namespace zk::store {

// Checks a task's required capabilities: blanks are skipped, "image-model:*"
// is accepted, a retired name and an unknown name are refused.
Result<> validateCapabilities(const wire::StrList& caps);

// Refuses a role RoleRank does not know.
Result<> checkRole(std::string_view role);

// The caller ctx carries, or nullptr when none is known.
const wire::Principal* principalOf(const base::Context& ctx);

}  // namespace zk::store
