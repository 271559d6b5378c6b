// Task-token revocation as the task and claim paths run it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"

namespace zk::store {

// Lower-case hex SHA-256 of a token secret; only this is stored.
std::string hashSecret(std::string_view secret);

enum class TaskTokenScope {
  All,            // every live token of the task
  WhileUnclaimed  // only while no task with that id is claimed
};
std::pair<int64_t, Error> revokeTaskTokens(Store& s, const Ctx& ctx, std::string_view task_id, std::string_view reason,
                                           TaskTokenScope scope);
// After a state change that stands: a failure is logged, the sweep retries.
void revokeTaskTokensAfter(Store& s, const Ctx& ctx, std::string_view task_id, std::string_view reason);

}  // namespace zk::store
