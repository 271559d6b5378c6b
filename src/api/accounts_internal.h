// Accounts and login sessions: password login, self-signup, logout, the
// current session, and the administrators' account routes.
#pragma once

#include <cstdint>

#include "api/http.h"
#include "store/store.h"

namespace zk::api {

// A login session lasts a working day; nothing extends it.
inline constexpr int64_t kSessionSeconds = 8 * 60 * 60;

// Opens a login session for an account that has just signed in (password,
// signup, SAML or OpenID) and sets its cookie on w. On a failure nothing is
// set: each sign-in answers it in its own words.
base::Result<zk::wire::SessionToken> issueSession(zk::store::Store& st, const base::Context& ctx,
                                                  const zk::wire::Account& account, Response& w);

// Whether the caller's own name speaks for the seat of that name (a message
// sent as it, a task claimed for it): a name an admin gave always (an API
// token's, or an account an admin made, or SCIM unless it is reserved to
// the coordinator); a name its holder or a sign-on chose, or an account's
// made before how was kept, only while no registered worker, seat or role
// has it, and never one reserved to the coordinator.
base::Result<bool> callerNameIsOwn(Server& s, Request& r, const zk::wire::Principal& p);

void login(Server& s, Request& r, Response& w);
void signup(Server& s, Request& r, Response& w);
void logout(Server& s, Request& r, Response& w);
void session(Server& s, Request& r, Response& w);
void createAccount(Server& s, Request& r, Response& w);
void listAccounts(Server& s, Request& r, Response& w);
void setAccountDisabled(Server& s, Request& r, Response& w);
void setAccountRole(Server& s, Request& r, Response& w);
void deleteAccount(Server& s, Request& r, Response& w);

}  // namespace zk::api
