// Accounts: people who log in with a password kept only as a bcrypt hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "wire/tokens.h"

namespace zk::store {

// Every refused login, whatever the reason: "invalid username or password".
const Error& ErrInvalidLogin();

// How an account came to be, which decides whether a sign-on may take it
// and whether its name speaks for a seat of that name. Unknown: made before
// this was kept.
enum class AccountOrigin { Unknown, Admin, Signup, SignOn, SCIM };

// An account an admin made.
Result<wire::Account> CreateAccount(Store& s, const base::Context& ctx, std::string_view username,
                                    std::string_view password, std::string_view display_name, std::string_view role,
                                    std::string_view project);
// An account its holder made for itself: role user, no project.
Result<wire::Account> CreateSignupAccount(Store& s, const base::Context& ctx, std::string_view username,
                                          std::string_view password, std::string_view display_name);

// An identity at a sign-on provider: the provider ("oidc " and the issuer)
// and the subject identifier it gives the person.
struct SSOIdentity {
  std::string Provider;
  std::string Subject;
};

// CreateAccount for an account whose password nobody knows (made by sign-on
// or SCIM), marked so; bound to identity in the same transaction when the
// identity has a provider and a subject.
Result<wire::Account> CreateSSOAccount(Store& s, const base::Context& ctx, std::string_view username,
                                       std::string_view password, std::string_view display_name, std::string_view role,
                                       std::string_view project, const SSOIdentity& identity,
                                       AccountOrigin origin = AccountOrigin::SignOn);
// How the account was made; no such account is the no-rows error.
Result<AccountOrigin> GetAccountOrigin(Store& s, const base::Context& ctx, std::string_view id);
// Whether the account was made by sign-on or SCIM; no such account is the
// no-rows error.
Result<bool> AccountSSOOnly(Store& s, const base::Context& ctx, std::string_view id);
// The account the identity is bound to; nullopt (and no error) when none.
Result<std::optional<wire::Account>> AccountBySSOIdentity(Store& s, const base::Context& ctx,
                                                          const SSOIdentity& identity);
// Whether any sign-on identity is bound to the account.
Result<bool> AccountSSOBound(Store& s, const base::Context& ctx, std::string_view id);
// Binds the identity to the account; an identity bound already is refused,
// and so is an account that another identity is bound to.
Result<> BindSSOIdentity(Store& s, const base::Context& ctx, const SSOIdentity& identity, std::string_view account_id);
// ErrInvalidLogin for every refusal.
Result<wire::Account> VerifyLogin(Store& s, const base::Context& ctx, std::string_view username,
                                  std::string_view password);
Result<int64_t> CountAccounts(Store& s, const base::Context& ctx);
// Disabling also revokes the account's live tokens (its login sessions and
// the tokens it minted), in the same transaction; enabling restores none.
Result<> SetAccountDisabled(Store& s, const base::Context& ctx, std::string_view id, bool disabled);
// Revokes the account's tokens and drops its sign-on bindings with it.
Result<> DeleteAccount(Store& s, const base::Context& ctx, std::string_view id);
// Lowering the role also revokes the account's live tokens whose role is
// above the new one, in the same transaction; a raise revokes nothing.
Result<> SetAccountRole(Store& s, const base::Context& ctx, std::string_view id, std::string_view role);
// The account's live login sessions and the live tokens it minted.
Result<int64_t> RevokeAccountTokens(Store& s, const base::Context& ctx, std::string_view id);
// Ordered by username.
Result<std::vector<wire::Account>> ListAccounts(Store& s, const base::Context& ctx);
// nullopt (and no error) when there is no such account.
Result<std::optional<wire::Account>> GetAccount(Store& s, const base::Context& ctx, std::string_view id);
Result<std::optional<wire::Account>> AccountByUsername(Store& s, const base::Context& ctx, std::string_view username);

}  // namespace zk::store
