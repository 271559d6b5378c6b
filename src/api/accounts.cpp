/*
 * Answers the HTTP requests for logging in, signing up, logging out, asking who is logged in and
 * managing accounts. A handler that takes a body parses it first, then calls the store and turns
 * the outcome into a status and JSON. Login and sign-up meet in issueSession, which creates the
 * token that logout later revokes. Accounts and tokens live in the store chosen for the request;
 * the count of login attempts is kept by a limiter that belongs to the server.
 */
#include "store/access/accounts.h"

#include <string>

#include "api/accounts_internal.h"
#include "api/cookies_internal.h"
#include "api/ratelimit.h"
#include "api/ratelimit_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "api/sso_internal.h"
#include "store/access/tokens.h"
#include "store/fleet/workers.h"
#include "store/store.h"
#include "wire/messages.h"
#include "wire/tokens.h"

namespace zk::api {

namespace json = base::json;

namespace {

// What a login sends. The field function below ties the members to their JSON keys, so renaming a
// key there changes what clients must send.
struct loginBody {
  std::string Username;
  std::string Password;
};

template <class Io>
void JSONFields(Io& io, loginBody& b) {
  io.Field("username", b.Username);
  io.Field("password", b.Password);
}

struct signupBody {
  std::string Username;
  std::string Password;
  std::string DisplayName;
};

template <class Io>
void JSONFields(Io& io, signupBody& b) {
  io.Field("username", b.Username);
  io.Field("password", b.Password);
  io.Field("displayName", b.DisplayName);
}

}  // namespace

// The cookie is set only when the token was stored, and it ends when the token does. The token is
// also returned because both callers put its secret in their JSON answer, and both call this
// before they write the body.
base::Result<zk::wire::SessionToken> issueSession(zk::store::Store& st, const base::Context& ctx,
                                                  const zk::wire::Account& account, Response& w) {
  auto sess = zk::store::CreateSessionToken(st, ctx, account, kSessionSeconds);
  if (sess) setSessionCookie(w, sess->Secret, sess->Expires);
  return sess;
}

// Tells whether the caller's name can be taken at face value, judged by where the account came
// from. The order of the tests matters: an account made by an admin passes even with a reserved
// name, while one from SCIM passes only if the name isn't reserved. For the remaining origins the
// name must also not be a seat's. A failed read is returned as an error, never as a yes.
base::Result<bool> callerNameIsOwn(Server& s, Request& r, const zk::wire::Principal& p) {
  // A token tied to no account has no origin to look up.
  if (p.Account.empty()) return true;
  auto& st = *s.StoreFor(r);
  auto origin = zk::store::GetAccountOrigin(st, r.ctx, p.Account);
  if (!origin) {
    // The account is gone, so nothing vouches for the name; this is an answer and not a failure.
    if (base::Is(origin.error(), base::ErrNoRows())) return false;
    return base::Fail(origin.error());
  }
  using zk::store::AccountOrigin;
  if (*origin == AccountOrigin::Admin) return true;
  // A provider's names are its people's choice as much as a sign-up's.
  if (zk::wire::IsReservedName(p.Name)) return false;
  if (*origin == AccountOrigin::SCIM) return true;
  // An account from before its origin was kept may be a sign-up: its name
  // counts as one its holder chose.
  auto seat = zk::store::NameIsSeat(st, r.ctx, p.Name);
  if (!seat) return base::Fail(seat.error());
  return !*seat;
}

void login(Server& s, Request& r, Response& w) {
  loginBody body;
  // On false the reply has already been written, so the handler must not write another.
  if (!readJSONBody(r, w, body)) return;
  // Each try costs a bcrypt check: a name has only so many, whoever sends
  // them, and an address only so many names it has not tried before.
  if (LoginLimiter* tries = s.LoginLimiter()) {
    // The try is counted before the password is checked, so a spent name is turned away without
    // the bcrypt work, even if the password is right. The name's key includes the tenant, so the
    // same username under two tenants is counted separately.
    switch (tries->Allow(loginNameKey(r.TenantID, body.Username), addressKey(r))) {
      case LoginLimiter::Verdict::Allowed:
        break;
      case LoginLimiter::Verdict::NameSpent:
        w.SetHeader("Retry-After", std::to_string(kLoginRefill.count()));
        writeError(w, 429, "too many login attempts for this username; try again later");
        return;
      case LoginLimiter::Verdict::AddressSpent:
        // The wait differs from the one above because this limit refills at its own pace, for
        // names that are new to the address.
        w.SetHeader("Retry-After", std::to_string(kLoginNewNameRefill.count()));
        writeError(w, 429, "too many usernames tried from this address; try again later");
        return;
    }
  }
  auto st = s.StoreFor(r);
  // One answer for every refusal, so it never tells which part was wrong.
  auto account = zk::store::VerifyLogin(*st, r.ctx, body.Username, body.Password);
  if (!account) {
    writeError(w, 401, "invalid username or password");
    return;
  }
  auto sess = issueSession(*st, r.ctx, *account, w);
  if (!sess) return writeFailure(w, sess.error());
  // The secret goes out in the body as well as in the cookie, so a client that keeps no cookies
  // can still use the session.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("token", sess->Secret)
        .Field("expires", sess->Expires)
        .Field("username", account->Username)
        .Field("displayName", account->DisplayName)
        .Field("role", account->Role);
  });
}

void signup(Server& s, Request& r, Response& w) {
  // Tested before the body is read, so a closed sign-up gives the same answer whatever was sent.
  if (!s.Options().AllowSignup) {
    writeError(w, 403, "self-signup is disabled");
    return;
  }
  signupBody body;
  if (!readJSONBody(r, w, body)) return;
  auto st = s.StoreFor(r);
  // Runs before the account is created, so a refused name leaves nothing behind. A reserved name
  // is answered with 409, and one held for sign-on with 403.
  if (base::Error held = seatNameRefusal(*st, r.ctx, body.Username, "a sign-up")) {
    return writeFailure(w, held, {{zk::wire::ErrReservedName, 409}, {errSignOnNameHeld, 403}});
  }
  auto account = zk::store::CreateSignupAccount(*st, r.ctx, body.Username, body.Password, body.DisplayName);
  if (!account) return writeFailure(w, account.error(), {}, {400});
  // The account is already stored at this point. If no session can be made the request fails, but
  // the account stays and can be used to log in.
  auto sess = issueSession(*st, r.ctx, *account, w);
  if (!sess) return writeFailure(w, sess.error());
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("token", sess->Secret)
        .Field("expires", sess->Expires)
        .Field("username", account->Username)
        .Field("role", account->Role);
  });
}

// Ends whichever token authenticated the request, a long-lived API token
// as well as a login session. Never fails.
void logout(Server& s, Request& r, Response& w) {
  auto st = s.StoreFor(r);
  const zk::wire::Principal p = PrincipalFrom(r);
  // With a principal attached its token id is enough. Otherwise the credential that was sent is
  // looked up to find the token, and one that matches nothing is passed over.
  if (!p.ID.empty()) {
    (void)zk::store::RevokeToken(*st, r.ctx, p.ID);
  } else if (const std::string& cred = r.Credential(); !cred.empty()) {
    if (auto found = zk::store::Authenticate(*st, r.ctx, cred)) (void)zk::store::RevokeToken(*st, r.ctx, found->ID);
  }
  // Done whatever happened above, so the browser drops its cookie even when there was no token to
  // revoke.
  clearSessionCookie(w);
  w.SetStatus(204);
}

void session(Server& s, Request& r, Response& w) {
  zk::wire::Principal p = PrincipalFrom(r);
  // Without authentication the frame attaches no principal.
  if (p.Name.empty()) {
    // A credential that doesn't authenticate leaves the principal empty, and the check below then
    // answers 401.
    if (const std::string& cred = r.Credential(); !cred.empty()) {
      if (auto found = zk::store::Authenticate(*s.StoreFor(r), r.ctx, cred)) p = std::move(*found);
    }
  }
  if (p.Name.empty()) {
    writeError(w, 401, "not authenticated");
    return;
  }
  // The caps key is left out when there are none, so a client must treat a missing key as an empty
  // list.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("username", p.Name).Field("role", p.Role).Field("expires", p.Expires).Field("project", p.Project);
    // What runner join offers for this token: the privileged capabilities
    // an admin granted it.
    if (!p.Caps.empty()) o.Field("caps", p.Caps);
  });
}

// Unlike a sign-up, the role and project come from the request, and no session is opened for the
// new account.
void createAccount(Server& s, Request& r, Response& w) {
  zk::wire::AccountCreation body;
  if (!readJSONBody(r, w, body)) return;
  auto account = zk::store::CreateAccount(*s.StoreFor(r), r.ctx, body.Username, body.Password, body.DisplayName,
                                          body.Role, body.Project);
  if (!account) return writeFailure(w, account.error(), {}, {400});
  writeJSON(w, 200, *account);
}

void listAccounts(Server& s, Request& r, Response& w) {
  auto accounts = zk::store::ListAccounts(*s.StoreFor(r), r.ctx);
  if (!accounts) return writeFailure(w, accounts.error());
  writeJSON(w, 200, *accounts);
}

// Disabling ends the account's open sessions at once; enabling again
// restores none.
void setAccountDisabled(Server& s, Request& r, Response& w) {
  zk::wire::AccountDisable body;
  if (!readJSONBody(r, w, body)) return;
  auto st = s.StoreFor(r);
  const std::string id = r.PathValue("id");
  if (auto done = zk::store::SetAccountDisabled(*st, r.ctx, id, body.Disabled); !done)
    return writeFailure(w, done.error(), {}, {400});
  // Comes after the flag is stored. The other way round, a login between the two steps could open
  // a session that the revocation had already passed by.
  if (body.Disabled) (void)zk::store::RevokeAccountTokens(*st, r.ctx, id);
  w.SetStatus(204);
}

void setAccountRole(Server& s, Request& r, Response& w) {
  zk::wire::AccountRole body;
  if (!readJSONBody(r, w, body)) return;
  if (auto done = zk::store::SetAccountRole(*s.StoreFor(r), r.ctx, r.PathValue("id"), body.Role); !done)
    return writeFailure(w, done.error(), {}, {400});
  w.SetStatus(204);
}

void deleteAccount(Server& s, Request& r, Response& w) {
  // A missing account gets its own "account not found" answer, apart from the other failures of
  // the deletion.
  if (auto done = zk::store::DeleteAccount(*s.StoreFor(r), r.ctx, r.PathValue("id")); !done) {
    return writeFailure(w, done.error(), {notFound("account not found")}, {400});
  }
  w.SetStatus(204);
}

}  // namespace zk::api
