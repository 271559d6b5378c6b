// Token digests, the authentication read, and task-token revocation as
// the task and claim paths run it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"

namespace zk::store {

// Lower-case hex SHA-256 of a token secret; only this is stored.
std::string hashSecret(std::string_view secret);

// Every authenticated request's read: the token by its digest, and its
// task's state when it is a task token.
inline constexpr std::string_view kAuthenticateSQL =
    "SELECT t.id, t.name, t.role, t.project, t.revoked, t.expires, t.account, COALESCE(t.caps, ''), "
    "COALESCE(t.session, 0), COALESCE(t.task_id, ''), COALESCE(t.task_worker, ''), "
    "k.id IS NOT NULL, COALESCE(k.status, ''), COALESCE(k.assigned_worker, '') "
    "FROM auth_tokens t LEFT JOIN tasks k ON COALESCE(t.task_id, '') <> '' AND k.id = t.task_id "
    "WHERE t.hash = ?";

// clang-format off
enum class TaskTokenScope {
  All,            // every live token of the task
  WhileUnclaimed  // only while no task with that id is claimed
};
// clang-format on
std::pair<int64_t, Error> revokeTaskTokens(Store& s, const Ctx& ctx, std::string_view task_id, std::string_view reason,
                                           TaskTokenScope scope);
// After a state change that stands: a failure is logged, the sweep retries.
void revokeTaskTokensAfter(Store& s, const Ctx& ctx, std::string_view task_id, std::string_view reason);

}  // namespace zk::store
