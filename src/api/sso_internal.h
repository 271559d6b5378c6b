// OpenID Connect sign-on (authorization-code flow), its configuration
// routes, and the account provisioning that every sign-on shares.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpc/httpc.h"
#include "store/access/accounts.h"
#include "wire/integrations.h"
#include "wire/tokens.h"

namespace zk::api {

// Each call to the provider: long enough for a slow identity provider,
// short enough that a browser waiting on the callback gets an answer.
inline constexpr std::chrono::seconds kSSOCallTimeout{15};
// How long a browser has to come back from the provider.
inline constexpr int64_t kSSOStateSeconds = 10 * 60;
inline constexpr std::string_view kSSOStateCookie = "zelto_sso_state";

struct oidcEndpoints {
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserinfoEndpoint;
};

template <class Io>
void JSONFields(Io& io, oidcEndpoints& e) {
  io.Field("authorization_endpoint", e.AuthorizationEndpoint);
  io.Field("token_endpoint", e.TokenEndpoint);
  io.Field("userinfo_endpoint", e.UserinfoEndpoint);
}

struct oidcClaims {
  std::string Sub;
  std::string Email;
  std::string Name;
  std::string PreferredUsername;
  // Any JSON: only a boolean true vouches for the e-mail address.
  base::json::Value EmailVerified;
};

template <class Io>
void JSONFields(Io& io, oidcClaims& c) {
  io.Field("sub", c.Sub);
  io.Field("email", c.Email);
  io.Field("name", c.Name);
  io.Field("preferred_username", c.PreferredUsername);
  io.Field("email_verified", c.EmailVerified);
}

// The provider's endpoints from its discovery document, fetched by each
// call (the routes keep what it gives for a while): the issuer less every
// trailing "/", then "/.well-known/openid-configuration".
base::Result<oidcEndpoints> oidcDiscover(const base::Context& ctx, const httpc::Client& client,
                                         std::string_view issuer);
// The access token for an authorization code.
base::Result<std::string> oidcExchange(const base::Context& ctx, const httpc::Client& client,
                                       std::string_view token_endpoint, std::string_view client_id,
                                       std::string_view client_secret, std::string_view code,
                                       std::string_view redirect_url);
base::Result<oidcClaims> oidcUserInfo(const base::Context& ctx, const httpc::Client& client,
                                      std::string_view userinfo_endpoint, std::string_view access_token);

// What lets a sign-on's name take an existing account of that name.
enum class ssoLink {
  never,     // a name the person chose at the provider, or one nobody vouches for
  sso_only,  // a name the provider signed: an account nobody knows the password of
  verified,  // an e-mail address the provider vouches for: any account
};

// Who a sign-on names, and what may link it to an account.
struct ssoIdentity {
  zk::store::SSOIdentity key;  // no provider or subject: nothing to bind
  std::string name;            // the username it names
  ssoLink link = ssoLink::never;
};

// The account a sign-on signs in. A bound identity signs in its account.
// Otherwise an existing account of that name is linked only when an admin,
// a sign-on or SCIM made it, it is no admin, no other identity is bound to
// it, and the identity's link allows it; with no such account one is made,
// bound, with a password nobody is told, unless the name is a registered
// worker's, seat's or role's. A disabled account is refused. A link or a new
// account leaves an audit row.
base::Result<zk::wire::Account> provisionSSOAccount(zk::store::Store& st, const base::Context& ctx,
                                                    const ssoIdentity& identity, std::string_view display_name,
                                                    std::string_view default_role, std::string_view default_project);
// The refusal of a sign-on whose name an account it may not take, or a
// seat, holds: its text, which says what to do, goes to the person.
const base::Error& errSignOnNameHeld();
// errSignOnNameHeld's refusal of an account named (as accounts are, trimmed
// and in lower case) after a registered worker, seat or role, which taker
// ("a sign-on", "a sign-up") never takes, or reserved to the coordinator (then
// also wire::ErrReservedName); nil when the name is free.
base::Error seatNameRefusal(zk::store::Store& st, const base::Context& ctx, std::string_view name,
                            std::string_view taker);
// The identity in the claims: e-mail, else preferred username, else
// subject; only a verified e-mail address may link an existing account.
base::Result<ssoIdentity> identityOfClaims(const zk::wire::SSOConfig& config, const oidcClaims& claims);
// An audit row of a sign-on: the account as actor, the identity as target.
// A failed append is logged; the sign-on stands.
void auditSSO(zk::store::Store& st, const base::Context& ctx, std::string_view action, const zk::wire::Account& a,
              const ssoIdentity& identity);

// 16 random bytes as 32 lower-case hex digits.
base::Result<std::string> randToken();

// A 302 to location, with the short HTML body browsers show while they
// follow it.
void redirectFound(Response& w, const std::string& location);

void getSSO(Server& s, Request& r, Response& w);
void setSSO(Server& s, Request& r, Response& w);
void ssoLogin(Server& s, Request& r, Response& w);
void ssoCallback(Server& s, Request& r, Response& w);

}  // namespace zk::api
