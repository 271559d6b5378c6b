// Accounts: people who log in with a password kept only as a bcrypt hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "store/wire_names.h"

namespace zk::store {

// Every refused login, whatever the reason: "invalid username or password".
const Error& ErrInvalidLogin();

Result<Account> CreateAccount(Store& s, const Ctx& ctx, std::string_view username, std::string_view password,
                              std::string_view display_name, std::string_view role, std::string_view project);
// ErrInvalidLogin for every refusal.
Result<Account> VerifyLogin(Store& s, const Ctx& ctx, std::string_view username, std::string_view password);
Result<int64_t> CountAccounts(Store& s, const Ctx& ctx);
Result<> SetAccountDisabled(Store& s, const Ctx& ctx, std::string_view id, bool disabled);
Result<> DeleteAccount(Store& s, const Ctx& ctx, std::string_view id);
// Lowering the role also revokes the account's live tokens whose role is
// above the new one, in the same transaction; a raise revokes nothing.
Result<> SetAccountRole(Store& s, const Ctx& ctx, std::string_view id, std::string_view role);
Result<int64_t> RevokeAccountTokens(Store& s, const Ctx& ctx, std::string_view id);
// Ordered by username.
Result<std::vector<Account>> ListAccounts(Store& s, const Ctx& ctx);
// nullopt (and no error) when there is no such account.
Result<std::optional<Account>> GetAccount(Store& s, const Ctx& ctx, std::string_view id);
Result<std::optional<Account>> AccountByUsername(Store& s, const Ctx& ctx, std::string_view username);

}  // namespace zk::store
