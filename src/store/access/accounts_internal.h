// The account statements that run per request, for the plan checks.
#pragma once

#include <string_view>

namespace zk::store {

// An off-boarding's revocation: the account's live login sessions and the
// live tokens it minted (the account's id twice).
inline constexpr std::string_view kRevokeAccountTokensSQL =
    "UPDATE auth_tokens SET revoked = 1 WHERE (account = ? OR minted_by = ?) AND revoked = 0";
// A demotion's revocation: the same of the roles above the new one (the
// account's id twice, then a list of one or two roles).
inline constexpr std::string_view kRevokeAccountTokensAboveSQL =
    "UPDATE auth_tokens SET revoked = 1 WHERE (account = ? OR minted_by = ?) AND revoked = 0 AND role IN (?, ?)";

// The account bound to a sign-on identity, by the identity's key; the
// account's columns as the account reads take them.
inline constexpr std::string_view kAccountBySSOIdentitySQL =
    "SELECT a.id, a.username, a.display_name, a.role, a.project, a.created, a.disabled "
    "FROM sso_identity i JOIN accounts a ON a.id = i.account_id WHERE i.provider = ? AND i.subject = ?";
// A binding, made only while the account has none: an account bound to one
// identity is never taken by another (the last ? is the account id again).
inline constexpr std::string_view kBindSSOIdentitySQL =
    "INSERT INTO sso_identity (provider, subject, account_id, created) SELECT ?, ?, ?, ? "
    "WHERE NOT EXISTS (SELECT 1 FROM sso_identity WHERE account_id = ?)";
// Whether any identity is bound to the account.
inline constexpr std::string_view kAccountSSOBoundSQL = "SELECT COUNT(*) FROM sso_identity WHERE account_id = ?";
// A deleted account's bindings.
inline constexpr std::string_view kDeleteSSOIdentitiesSQL = "DELETE FROM sso_identity WHERE account_id = ?";

}  // namespace zk::store
