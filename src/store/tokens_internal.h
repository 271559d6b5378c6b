// Task-token revocation as the task and claim paths run it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "store/store.h"

namespace zk::store {

enum class TaskTokenScope {
  All,            // every live token of the task
  WhileUnclaimed  // only while no task with that id is claimed
};
std::pair<int64_t, Error> revokeTaskTokens(Store& s, const Ctx& ctx, std::string_view task_id, std::string_view reason,
                                           TaskTokenScope scope);
// After a state change that stands: a failure is logged, the sweep retries.
void revokeTaskTokensAfter(Store& s, const Ctx& ctx, std::string_view task_id, std::string_view reason);

}  // namespace zk::store
