// Accounts and login sessions: password login, self-signup, logout, the
// current session, and the administrators' account routes.
#pragma once

#include <cstdint>

#include "api/http.h"

namespace zk::api {

// A login session lasts a working day; nothing extends it.
inline constexpr int64_t kSessionSeconds = 8 * 60 * 60;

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
