// Accounts, API tokens and sign-on settings.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "cli/records.h"
#include "wire/integrations.h"
#include "wire/tokens.h"

namespace zk::cli {

Result<wire::Account> CreateAccount(const Client& c, const base::Context& ctx, const std::string& username,
                                    const std::string& password, const std::string& display_name,
                                    const std::string& role, const std::string& project);
Result<std::vector<wire::Account>> ListAccounts(const Client& c, const base::Context& ctx);
// account is the path key of /accounts/{account}, which the coordinator
// reads as the account's id (not its user name).
Result<> SetAccountDisabled(const Client& c, const base::Context& ctx, const std::string& account, bool disabled);
Result<> SetAccountRole(const Client& c, const base::Context& ctx, const std::string& account, const std::string& role);
Result<> DeleteAccount(const Client& c, const base::Context& ctx, const std::string& account);
// Every token, revoked ones included.
Result<std::vector<wire::TokenInfo>> ListTokens(const Client& c, const base::Context& ctx);
// The new token's id and its secret, which is shown only now. A session
// token may create a new session-seat worker identity.
Result<wire::IssuedToken> CreateToken(const Client& c, const base::Context& ctx, const std::string& name,
                                      const std::string& role, const std::string& project,
                                      const std::vector<std::string>& caps, bool session = false);
// A runner token named name, with nothing else said of it.
Result<wire::IssuedToken> CreateRunnerToken(const Client& c, const base::Context& ctx, const std::string& name);
// Marks the token (by id) as one that may create a session-seat worker, or not.
Result<wire::TokenSessionMark> SetTokenSession(const Client& c, const base::Context& ctx, const std::string& id,
                                               bool session);
Result<> RevokeToken(const Client& c, const base::Context& ctx, const std::string& id);
// What the client's own token is.
Result<TokenStanding> GetSession(const Client& c, const base::Context& ctx);
// Names the token by id when given, else by name.
base::WithError<wire::TokenGrant> GrantTokenCaps(const Client& c, const base::Context& ctx, const std::string& id,
                                                 const std::string& name, const std::vector<std::string>& caps);
Result<wire::SSOView> GetSSO(const Client& c, const base::Context& ctx);
Result<> SetSSO(const Client& c, const base::Context& ctx, const wire::SSOConfig& config);
Result<wire::SAMLView> GetSAML(const Client& c, const base::Context& ctx);
Result<> SetSAML(const Client& c, const base::Context& ctx, const wire::SAMLConfig& config);

}  // namespace zk::cli
