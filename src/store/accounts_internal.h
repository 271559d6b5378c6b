// The account statements that run per request, for the plan checks.
#pragma once

#include <string_view>

namespace zk::store {

// A demotion's revocation: the account's live tokens of the roles above the
// new one (the ? after account is a list of one or two roles).
inline constexpr std::string_view kRevokeAccountTokensAboveSQL =
    "UPDATE auth_tokens SET revoked = 1 WHERE account = ? AND revoked = 0 AND role IN (?, ?)";

}  // namespace zk::store
