/*
 * Signs people in through an OpenID Connect provider and finds or makes the account they get.
 * ssoLogin leaves a random state in a cookie and sends the browser to the provider; ssoCallback
 * compares that state, trades the code for an access token, reads the claims with it and turns
 * them into an ssoIdentity. provisionSSOAccount then returns the bound account, links one by name
 * or creates one, and a session is issued. Both routes share the Server's kept discovery
 * documents, which setSSO drops when the configuration changes.
 */
#include <openssl/rand.h>

#include <string>

#include "api/accounts_internal.h"
#include "api/cookies_internal.h"
#include "api/egress_rule_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "api/signon_docs_internal.h"
#include "api/sso_internal.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "httpc/call.h"
#include "store/access/accounts.h"
#include "store/audit/audit.h"
#include "store/fleet/workers.h"
#include "store/integrations/integrations.h"
#include "store/store.h"
#include "wire/messages.h"

namespace zk::api {

namespace json = base::json;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Makes "idp" and "idp//" one issuer. The discovery address, the cache key and the identity key
// are all built from this form, so a trailing slash in the settings changes none of them.
std::string issuerWithoutSlash(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer);
}

bool only200(int status) { return status == 200; }

// The access token is the one part of the token answer that is read; who the person is comes from
// the userinfo call.
struct oidcTokenAnswer {
  std::string AccessToken;
};

template <class Io>
void JSONFields(Io& io, oidcTokenAnswer& t) {
  io.Field("access_token", t.AccessToken);
}

// The first value of the answer's body; text after it is not read.
template <class T>
Result<T> decodeAnswer(const std::string& body) {
  T out{};
  json::Decoder d(body);
  if (auto r = d.Decode(out); !r) return Fail(r.error());
  return out;
}

// The configuration a browser route serves: absent, unreadable or switched
// off all read as sign-on not enabled.
std::optional<zk::wire::SSOConfig> enabledSSO(zk::store::Store& st, const base::Context& ctx) {
  auto cfg = zk::store::GetSSOConfig(st, ctx);
  if (!cfg || !cfg->has_value() || !(*cfg)->Enabled) return std::nullopt;
  return **cfg;
}

const httpc::Client& providerClient() { return httpc::SharedClient(kSSOCallTimeout); }

// The provider's endpoints, kept a while for the request's tenant and issuer.
Result<oidcEndpoints> discover(Server& s, const Request& r, const std::string& issuer) {
  // The tenant in the key lets setSSO forget one tenant's documents alone. The fetch runs inside
  // Get, before it returns, so capturing by reference is enough.
  return s.SignOnDocuments().OIDC.Get(r.ctx, signOnDocKey(r.TenantID, issuerWithoutSlash(issuer)),
                                      [&] { return oidcDiscover(r.ctx, providerClient(), issuer); });
}

}  // namespace

Result<oidcEndpoints> oidcDiscover(const base::Context& ctx, const httpc::Client& client, std::string_view issuer) {
  auto req = httpc::NewRequest("GET", issuerWithoutSlash(issuer) + "/.well-known/openid-configuration");
  if (!req) return Fail(req.error());
  auto body = httpc::Call(ctx, client, *req, "oidc discovery", {.Accept = only200});
  if (!body) {
    // ssoLogin puts this message into its 502 answer, so a status failure is cut down to its
    // number; other errors pass on unchanged.
    if (const auto* se = base::As<httpc::StatusError>(body.error())) {
      return Fail(Errorf("oidc discovery: status %d", se->Status()));
    }
    return Fail(body.error());
  }
  auto ep = decodeAnswer<oidcEndpoints>(*body);
  if (!ep) return Fail(Errorf("oidc discovery decode: %w", ep.error()));
  // An incomplete document is a failed fetch to the cache, kept for the shorter time. The userinfo
  // endpoint is not required here; oidcUserInfo refuses an empty one.
  if (ep->TokenEndpoint.empty() || ep->AuthorizationEndpoint.empty()) {
    return Fail(base::NewError("oidc discovery incomplete"));
  }
  return ep;
}

Result<std::string> oidcExchange(const base::Context& ctx, const httpc::Client& client, std::string_view token_endpoint,
                                 std::string_view client_id, std::string_view client_secret, std::string_view code,
                                 std::string_view redirect_url) {
  base::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::string(code));
  // The provider compares this with the redirect_uri of the authorization request, so ssoLogin and
  // ssoCallback both take it from the configuration's RedirectURL.
  form.Set("redirect_uri", std::string(redirect_url));
  form.Set("client_id", std::string(client_id));
  form.Set("client_secret", std::string(client_secret));
  auto req = httpc::NewRequest("POST", token_endpoint, form.Encode());
  if (!req) return Fail(Errorf("oidc token: %w", req.error()));
  req->Header.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req->Header.push_back({"Accept", "application/json"});
  auto body = httpc::Call(ctx, client, *req, "oidc token", {.Accept = only200});
  if (!body) return Fail(body.error());
  auto answer = decodeAnswer<oidcTokenAnswer>(*body);
  if (!answer) return Fail(Errorf("oidc token decode: %w", answer.error()));
  // A 200 answer can decode and still carry no token; caught here, it does not become an empty
  // bearer in the userinfo call.
  if (answer->AccessToken.empty()) return Fail(base::NewError("oidc token: no access_token in the answer"));
  return std::move(answer->AccessToken);
}

Result<oidcClaims> oidcUserInfo(const base::Context& ctx, const httpc::Client& client,
                                std::string_view userinfo_endpoint, std::string_view access_token) {
  // Discovery lets this endpoint be missing, so its absence shows only now, after the code has
  // been spent.
  if (userinfo_endpoint.empty()) return Fail(base::NewError("oidc userinfo: the provider names no userinfo endpoint"));
  auto req = httpc::NewRequest("GET", userinfo_endpoint);
  if (!req) return Fail(Errorf("oidc userinfo: %w", req.error()));
  req->Header.push_back({"Authorization", "Bearer " + std::string(access_token)});
  req->Header.push_back({"Accept", "application/json"});
  auto body = httpc::Call(ctx, client, *req, "oidc userinfo", {.Accept = only200});
  if (!body) return Fail(body.error());
  auto claims = decodeAnswer<oidcClaims>(*body);
  if (!claims) return Fail(Errorf("oidc userinfo decode: %w", claims.error()));
  return claims;
}

namespace {

// Marks refusals whose text the person may read: ssoCallback looks for it with base::Is and
// otherwise keeps the reason in the log.
ZK_FIXED_ERROR(errNameHeldSentinel, "the sign-on's name is held")

base::Error nameHeld(std::string message) { return base::WrapWithMessage(std::move(message), {errNameHeldSentinel()}); }

// Why an existing account may not be taken by this sign-on, or nothing.
base::Error linkRefusal(zk::store::Store& st, const base::Context& ctx, const ssoIdentity& identity,
                        const zk::wire::Account& a) {
  // Nobody vouched for the address of an account its holder made (or one
  // made before that was kept): it may be anybody's.
  auto origin = zk::store::GetAccountOrigin(st, ctx, a.ID);
  // A lookup that fails refuses the link too; this holds for each store call in this function.
  if (!origin) return origin.error();
  if (*origin == zk::store::AccountOrigin::Signup || *origin == zk::store::AccountOrigin::Unknown) {
    return nameHeld(base::Sprintf(
        "an account named %q exists that neither an administrator nor a sign-on made, and a sign-on never takes "
        "it; sign in with its password, or ask an administrator to remove it so that signing on makes your own",
        a.Username));
  }
  // Shared by the three refusals below. An admin account is not linked by name even when the
  // address is verified, and ssoLink::sso_only asks further that the account have no other way in
  // according to AccountSSOOnly.
  const base::Error refused = Errorf("account %q already exists and is not linked to this sign-on", a.Username);
  if (a.Role == "admin" || identity.link == ssoLink::never) return refused;
  if (identity.link == ssoLink::sso_only) {
    auto sso_only = zk::store::AccountSSOOnly(st, ctx, a.ID);
    if (!sso_only) return sso_only.error();
    if (!*sso_only) return refused;
  }
  // Whoever holds the account through one identity keeps it.
  auto bound = zk::store::AccountSSOBound(st, ctx, a.ID);
  // Applies to every kind of link, a verified address included: a second identity with the same
  // name does not get the account.
  if (!bound) return bound.error();
  if (*bound) return Errorf("account %q is bound to another sign-on identity", a.Username);
  return {};
}

}  // namespace

void auditSSO(zk::store::Store& st, const base::Context& ctx, std::string_view action, const zk::wire::Account& a,
              const ssoIdentity& identity) {
  zk::wire::AuditEntry e;
  e.Actor = a.Username;
  e.Action = std::string(action);
  // With provider "oidc idp" and subject "42" the target reads "oidc idp 42"; without a provider
  // it is the name.
  e.Target = identity.key.Provider.empty() ? identity.name : identity.key.Provider + " " + identity.key.Subject;
  e.Status = 200;
  e.Project = a.Project;
  // A failed append is logged and the sign-on goes on, as the account or session it records
  // already exists.
  if (auto ok = zk::store::AppendAudit(st, ctx, std::move(e)); !ok) {
    base::Logf("audit: append %s for %s: %v", action, a.Username, ok.error());
  }
}

Result<zk::wire::Account> provisionSSOAccount(zk::store::Store& st, const base::Context& ctx,
                                              const ssoIdentity& identity, std::string_view display_name,
                                              std::string_view default_role, std::string_view default_project) {
  if (identity.name.empty()) return Fail(base::NewError("no identity in sso response"));
  // Both halves are needed: with an empty subject, everyone the provider sent without one would
  // share a single key.
  const bool bindable = !identity.key.Provider.empty() && !identity.key.Subject.empty();
  if (bindable) {
    // The key goes before the name, so a person whose address changed at the provider still
    // reaches the same account. Bound accounts return here without linkRefusal, which judges only
    // first links by name.
    auto bound = zk::store::AccountBySSOIdentity(st, ctx, identity.key);
    if (!bound) return Fail(bound.error());
    if (bound->has_value()) {
      if ((*bound)->Disabled) return Fail(base::NewError("account is disabled"));
      return std::move(**bound);
    }
  }
  auto found = zk::store::AccountByUsername(st, ctx, identity.name);
  if (!found) return Fail(found.error());
  if (found->has_value()) {
    const zk::wire::Account& a = **found;
    if (a.Disabled) return Fail(base::NewError("account is disabled"));
    if (base::Error refused = linkRefusal(st, ctx, identity, a)) return Fail(refused);
    // The binding itself refuses an account another identity took meanwhile.
    if (bindable) {
      if (auto r = zk::store::BindSSOIdentity(st, ctx, identity.key, a.ID); !r) return Fail(r.error());
    }
    // With a bindable key later sign-ons return at the key lookup above; without one, each sign-on
    // by name comes through here and is recorded again.
    auditSSO(st, ctx, "sso.account-link", a, identity);
    return a;
  }
  // Guards new names only; an account that already exists under the name was settled above.
  if (base::Error held = seatNameRefusal(st, ctx, identity.name, "a sign-on")) return Fail(held);
  // Two tokens of 32 hex digits give the new account a 64-digit secret, which is neither returned
  // nor logged here.
  auto first = randToken();
  auto second = randToken();
  // error() is read from the token that failed: the second's if the first succeeded, else the
  // first's.
  if (!first || !second) return Fail(first ? second.error() : first.error());
  // The default role and project reach only accounts made here; found ones keep their own. An
  // identity that lacks half its key is passed as an empty one, leaving nothing to bind.
  auto made = zk::store::CreateSSOAccount(st, ctx, identity.name, *first + *second, display_name, default_role,
                                          default_project, bindable ? identity.key : zk::store::SSOIdentity{});
  if (made) auditSSO(st, ctx, "sso.account-create", *made, identity);
  return made;
}

// Gives code outside the unnamed namespace a way to test for the held-name mark.
const base::Error& errSignOnNameHeld() { return errNameHeldSentinel(); }

// A seat's name would speak for the seat, and one of the coordinator's
// addresses for the coordinator.
base::Error seatNameRefusal(zk::store::Store& st, const base::Context& ctx, std::string_view name,
                            std::string_view taker) {
  if (base::Error own = zk::wire::ReservedNameRefusal(name, base::Sprintf("%s's name", taker),
                                                      "ask an administrator to make your account")) {
    // Wraps both errors, so ssoCallback can match either: the reserved name picks status 409, the
    // held mark lets the message through to the person.
    return base::WrapWithMessage(own.Message(), {own, errNameHeldSentinel()});
  }
  // Seats are looked up by the trimmed, lower-case name, so " Builder " collides with "builder".
  const std::string username = base::ToLower(base::TrimSpace(name));
  auto seat = zk::store::NameIsSeat(st, ctx, username);
  // A failed lookup refuses as well, but without the held mark, so its text stays out of the
  // browser's answer.
  if (!seat) return seat.error();
  if (!*seat) return {};
  return nameHeld(base::Sprintf(
      "%q is the name of a registered worker, seat or role, which %s never takes; ask an administrator to make "
      "your account",
      username, taker));
}

Result<ssoIdentity> identityOfClaims(const zk::wire::SSOConfig& config, const oidcClaims& claims) {
  ssoIdentity id;
  // Later sign-ons are found by this key, so its form must stay stable: another prefix or spelling
  // would no longer match the identities already bound.
  id.key = {"oidc " + issuerWithoutSlash(config.Issuer), claims.Sub};
  // Only an address the provider vouches for names an existing account; a
  // preferred username or an unverified address is whatever the person typed.
  if (!claims.Email.empty()) {
    id.name = claims.Email;
    // Only a JSON true counts. The string "true", a number or a missing claim all give
    // ssoLink::never.
    const bool verified = claims.EmailVerified.Kind == json::Kind::Bool && claims.EmailVerified.Boolean;
    id.link = verified ? ssoLink::verified : ssoLink::never;
  } else if (!claims.PreferredUsername.empty()) {
    // Here and for the bare subject below, link keeps the default that ssoIdentity gives it.
    id.name = claims.PreferredUsername;
  } else {
    id.name = claims.Sub;
  }
  if (id.name.empty()) return Fail(base::NewError("no identity in sso claims"));
  return id;
}

// 16 random bytes become 32 hex digits. They serve as the login state and as half of a new
// account's secret, so both need the cryptographic source.
Result<std::string> randToken() {
  unsigned char b[16];
  // RAND_bytes returns 1 only on success; otherwise the buffer must not be used, and the caller
  // gets an error instead of a token.
  if (RAND_bytes(b, sizeof b) != 1) return Fail(base::NewError("random source failed"));
  return base::LowerHex(b, sizeof b);
}

void redirectFound(Response& w, const std::string& location) {
  w.SetHeader("Location", location);
  w.SetStatus(302);
  // The body is for clients that do not follow the header. The address is escaped only here, as a
  // query's "&" must be "&amp;" in HTML but plain in Location.
  w.SetContent("<a href=\"" + base::HTMLEscape(location) + "\">Found</a>.\n\n", "text/html; charset=utf-8");
}

void getSSO(Server& s, Request& r, Response& w) {
  auto cfg = zk::store::GetSSOConfig(*s.StoreFor(r), r.ctx);
  if (!cfg) return writeFailure(w, cfg.error());
  // With nothing configured the answer is still 200: the view's first field is false and the rest
  // comes from a default SSOConfig.
  const zk::wire::SSOConfig c = cfg->value_or(zk::wire::SSOConfig{});
  // The secret itself never leaves the store.
  writeJSON(w, 200,
            zk::wire::SSOView{cfg->has_value(), c.Enabled, c.Issuer, c.ClientID, c.RedirectURL, c.DefaultRole,
                              c.DefaultProject, !c.ClientSecret.empty()});
}

void setSSO(Server& s, Request& r, Response& w) {
  zk::wire::SSOConfig c;
  if (!readJSONBody(r, w, c)) return;
  if (!storableAddress(r, w, c.Issuer)) return;
  if (auto done = zk::store::SetSSOConfig(*s.StoreFor(r), r.ctx, c); !done)
    return writeFailure(w, done.error(), {}, {400});
  // Reached only once the new configuration is stored; a refused one leaves the kept documents
  // alone. It drops the tenant's OIDC and SAML documents both.
  s.SignOnDocuments().Forget(r.TenantID);
  // Echoes two fields rather than the whole configuration, which holds the client secret just
  // posted.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("issuer", c.Issuer).Field("enabled", c.Enabled); });
}

void ssoLogin(Server& s, Request& r, Response& w) {
  auto cfg = enabledSSO(*s.StoreFor(r), r.ctx);
  if (!cfg) {
    writeError(w, 404, "single sign-on is not enabled");
    return;
  }
  auto ep = discover(s, r, cfg->Issuer);
  if (!ep) {
    writeError(w, 502, "sso discovery failed: " + ep.error().Message());
    return;
  }
  auto state = randToken();
  if (!state) return writeFailure(w, state.error());
  // The state is kept in the browser alone, not on the server. Lax is needed because the provider
  // sends the person back by a cross-site navigation, on which a strict cookie would be withheld;
  // the expiry is an absolute time.
  setCookie(w, cookie{.name = std::string(kSSOStateCookie),
                      .value = *state,
                      .path = "/",
                      .expires = base::SystemClock().NowUnix() + kSSOStateSeconds,
                      .http_only = true,
                      .same_site_lax = true});
  base::Values q;
  q.Set("client_id", cfg->ClientID);
  q.Set("redirect_uri", cfg->RedirectURL);
  q.Set("response_type", "code");
  q.Set("scope", "openid email profile");
  q.Set("state", *state);
  redirectFound(w, ep->AuthorizationEndpoint + "?" + q.Encode());
}

// The provider's failures, and why an account was refused, reach the
// browser without their detail; the coordinator's log has it (never a
// code, a token or the secret).
void ssoCallback(Server& s, Request& r, Response& w) {
  // Splits each failure in two: answer goes to the browser, why only to the log.
  auto fail = [&](int status, std::string_view answer, const std::string& why) {
    base::Logf("sso: callback refused (%d %s): %s", status, answer, why);
    writeError(w, status, answer);
  };
  auto st = s.StoreFor(r);
  auto cfg = enabledSSO(*st, r.ctx);
  if (!cfg) {
    writeError(w, 404, "single sign-on is not enabled");
    return;
  }
  const std::string state = cookieValue(r, kSSOStateCookie);
  // The empty check is not redundant: with neither a cookie nor a state in the query, two empty
  // strings would compare equal and pass.
  if (state.empty() || r.Query("state") != state) {
    fail(400, "invalid sso state", state.empty() ? "no state cookie" : "the state differs from the cookie's");
    return;
  }
  const std::string code = r.Query("code");
  // A provider that turns the person away sends them back without a code, and the callback ends
  // here.
  if (code.empty()) {
    fail(400, "missing code", "no code in the callback");
    return;
  }
  const httpc::Client& client = providerClient();
  // Usually served from what ssoLogin fetched under the same tenant and issuer; after expiry or a
  // settings change it is fetched again.
  auto ep = discover(s, r, cfg->Issuer);
  if (!ep) {
    fail(502, "sso discovery failed", ep.error().Message());
    return;
  }
  auto token = oidcExchange(r.ctx, client, ep->TokenEndpoint, cfg->ClientID, cfg->ClientSecret, code, cfg->RedirectURL);
  if (!token) {
    fail(502, "sso token exchange failed", token.error().Message());
    return;
  }
  auto claims = oidcUserInfo(r.ctx, client, ep->UserinfoEndpoint, *token);
  if (!claims) {
    fail(502, "sso userinfo failed", claims.error().Message());
    return;
  }
  // Claims without any name take the same path as a refused account, so both are logged and
  // answered below in one place.
  auto id = identityOfClaims(*cfg, *claims);
  Result<zk::wire::Account> account =
      id ? provisionSSOAccount(*st, r.ctx, *id, claims->Name, cfg->DefaultRole, cfg->DefaultProject)
         : Result<zk::wire::Account>(Fail(id.error()));
  if (!account) {
    const std::string why = account.error().Message();
    // The person's own name held by another account or a seat: they are
    // told so, and what to do.
    const bool held = base::Is(account.error(), errSignOnNameHeld());
    // Three outcomes: a reserved name gives 409 with the reason, another held name 403 with the
    // reason, and anything else, such as a disabled account, a bare 403.
    fail(base::Is(account.error(), zk::wire::ErrReservedName()) ? 409 : 403,
         held ? "sso account provisioning failed: " + why : "sso account provisioning failed",
         base::Sprintf("subject %q: %s", claims->Sub, why));
    return;
  }
  // Writes the session to w, so it has to succeed before the audit entry and the redirect.
  if (auto sess = issueSession(*st, r.ctx, *account, w); !sess) {
    fail(500, "sso sign-on failed", sess.error().Message());
    return;
  }
  auditSSO(*st, r.ctx, "sso.session", *account, *id);
  // Name and path must equal those ssoLogin set, or the browser would keep the old cookie. Failed
  // callbacks return earlier and leave the state to run out by itself.
  setCookie(
      w, cookie{.name = std::string(kSSOStateCookie), .value = "", .path = "/", .expire_now = true, .http_only = true});
  redirectFound(w, "/app");
}

}  // namespace zk::api
