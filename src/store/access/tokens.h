// Seat tokens, login sessions and task tokens, and authentication by them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "wire/common.h"
#include "wire/tokens.h"

namespace zk::store {

// Seat tokens. caps must all be privileged; they are stored as passed.
Result<wire::IssuedToken> CreateToken(Store& s, const base::Context& ctx, std::string_view name, std::string_view role,
                                      std::string_view project);
Result<wire::IssuedToken> CreateTokenWithCaps(Store& s, const base::Context& ctx, std::string_view name,
                                              std::string_view role, std::string_view project,
                                              const wire::StrList& caps);
Result<wire::IssuedToken> CreateTokenForSessionSeat(Store& s, const base::Context& ctx, std::string_view name,
                                                    std::string_view role, std::string_view project,
                                                    const wire::StrList& caps, bool session);
// A login session for the account, valid for ttl_seconds.
Result<wire::SessionToken> CreateSessionToken(Store& s, const base::Context& ctx, const wire::Account& account,
                                              int64_t ttl_seconds);
// The caller behind a presented secret, or the refusal that reaches the
// client ("invalid token", "token revoked", "session expired", ...).
Result<wire::Principal> Authenticate(Store& s, const base::Context& ctx, std::string_view secret);
// The same from the secret's digest (HashSecret), for a caller that already
// took it.
Result<wire::Principal> AuthenticateHash(Store& s, const base::Context& ctx, std::string_view secret_hash);
// Lower-case hex SHA-256 of a token secret; only this is stored.
std::string HashSecret(std::string_view secret);
// Seat tokens and login sessions, revoked ones included, oldest first.
Result<std::vector<wire::TokenInfo>> ListTokens(Store& s, const base::Context& ctx);
Result<> SetTokenSession(Store& s, const base::Context& ctx, std::string_view id, bool session);
Result<> RevokeToken(Store& s, const base::Context& ctx, std::string_view id);
Result<int64_t> CountAdminTokens(Store& s, const base::Context& ctx);
Result<std::string> ResolveLiveTokenName(Store& s, const base::Context& ctx, std::string_view name);
// Replaces the token's privileged capabilities.
Result<wire::TokenGrant> GrantTokenCapsByID(Store& s, const base::Context& ctx, std::string_view id,
                                            const wire::StrList& caps);
Result<wire::TokenGrant> GrantTokenCaps(Store& s, const base::Context& ctx, std::string_view name,
                                        const wire::StrList& caps);
// A token valid only while worker_id holds its claim on task_id.
Result<std::string> CreateTaskToken(Store& s, const base::Context& ctx, std::string_view task_id,
                                    std::string_view worker_id);
// clang-format off
enum class TaskTokenScope {
  All,            // every live token of the task
  WhileUnclaimed  // only while no task with that id is claimed
};
// clang-format on
// Tokens revoked; an audit failure comes back beside the count.
base::WithError<int64_t> RevokeTaskTokens(Store& s, const base::Context& ctx, std::string_view task_id,
                                          std::string_view reason, TaskTokenScope scope = TaskTokenScope::All);
// After a state change that stands: a failure is logged, the sweep retries.
void RevokeTaskTokensAfter(Store& s, const base::Context& ctx, std::string_view task_id, std::string_view reason);
// Tasks whose live tokens outlived their claim, and the failures joined.
base::WithError<int64_t> RevokeDeadTaskTokens(Store& s, const base::Context& ctx);

}  // namespace zk::store
