// The authenticated caller, seat tokens, login sessions and accounts, and
// the order of the roles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/common.h"

namespace zk::wire {

// Role ranks: "user" 1, "runner" 2, "admin" 3, anything else 0.
int RoleRank(std::string_view role);
// rank(have) >= rank(need); an unknown role passes no check.
bool RoleAtLeast(std::string_view have, std::string_view need);

// The seat kind a registration's metadata declares: "session" or "".
std::string DeclaredSeatKind(const JSONMap& metadata);

// The authenticated caller.
struct Principal {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string Project;
  int64_t Expires = 0;  // 0: never
  std::string Account;  // set for a login session
  StrList Caps;         // privileged capabilities granted to the token
  bool Session = false;
  std::string TaskID;
  std::string TaskWorker;
};

template <class Io>
void JSONFields(Io& io, Principal& p) {
  io.Field("id", p.ID);
  io.Field("name", p.Name);
  io.Field("role", p.Role);
  io.Field("project", p.Project);
  io.Field("expires", p.Expires);
  io.Field("account", p.Account);
  io.Field("caps", p.Caps);
  io.Field("session", p.Session);
  io.Field("taskId", p.TaskID, json::OmitEmpty);
  io.Field("taskWorker", p.TaskWorker, json::OmitEmpty);
}

// One row of the token listing; never the secret or its digest.
struct TokenInfo {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string Project;
  int64_t Created = 0;
  bool Revoked = false;
  StrList Caps;
  bool Session = false;
  // The account whose login minted the token, directly or through tokens
  // it minted; empty for the bootstrap token and tokens no account minted.
  std::string MintedBy;
};

template <class Io>
void JSONFields(Io& io, TokenInfo& t) {
  io.Field("id", t.ID);
  io.Field("name", t.Name);
  io.Field("role", t.Role);
  io.Field("project", t.Project);
  io.Field("created", t.Created);
  io.Field("revoked", t.Revoked);
  io.Field("caps", t.Caps);
  io.Field("session", t.Session);
  io.Field("mintedBy", t.MintedBy);
}

// A freshly minted token; the secret is handed out only here.
struct IssuedToken {
  std::string ID;
  std::string Secret;
};

template <class Io>
void JSONFields(Io& io, IssuedToken& t) {
  io.Field("id", t.ID);
  io.Field("secret", t.Secret);
}
// Read by the command line, named as its own in decode errors.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const IssuedToken*) { return "cli.NewToken"; }

// Decode errors of the bodies below name each record as the coordinator
// always has.

// The body that mints a token. No capability list goes as null; only a
// session seat's token sends its session mark.
struct TokenCreation {
  std::string Name;
  std::string Role;
  std::string Project;
  std::optional<StrList> Caps;
  std::optional<bool> Session;
};

template <class Io>
void JSONFields(Io& io, TokenCreation& b) {
  io.Field("name", b.Name);
  io.Field("role", b.Role);
  io.Field("project", b.Project);
  io.Field("caps", b.Caps);
  io.Field("session", b.Session, json::OmitAbsent);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const TokenCreation*) { return "api.(anonymous namespace).createBody"; }

// The body that sets a token's session-seat mark (absent is refused), and
// the answer with the token's id.
struct TokenSessionPost {
  std::optional<bool> Session;
};

template <class Io>
void JSONFields(Io& io, TokenSessionPost& b) {
  io.Field("session", b.Session);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const TokenSessionPost*) { return "api.(anonymous namespace).sessionBody"; }

struct TokenSessionMark {
  std::string ID;
  bool Session = false;
};

template <class Io>
void JSONFields(Io& io, TokenSessionMark& m) {
  io.Field("id", m.ID);
  io.Field("session", m.Session);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const TokenSessionMark*) { return "cli.(anonymous namespace).sessionMark"; }

// The body that replaces a token's privileged capabilities, naming the
// token by exactly one of its id or its name.
struct TokenGrantPost {
  std::optional<StrList> Caps;
  std::optional<std::string> ID;
  std::optional<std::string> Name;
};

template <class Io>
void JSONFields(Io& io, TokenGrantPost& b) {
  io.Field("caps", b.Caps);
  io.Field("id", b.ID, json::OmitAbsent);
  io.Field("name", b.Name, json::OmitAbsent);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const TokenGrantPost*) { return "api.(anonymous namespace).grantBody"; }

// A login session's secret and the second from which it stops working.
struct SessionToken {
  std::string Secret;
  int64_t Expires = 0;
};

// The outcome of replacing a token's privileged capabilities.
struct TokenGrant {
  std::string ID;
  StrList Before;
  StrList After;
  StrList Removed;
};

template <class Io>
void JSONFields(Io& io, TokenGrant& g) {
  io.Field("id", g.ID);
  io.Field("before", g.Before);
  io.Field("after", g.After);
  io.Field("removed", g.Removed);
}

// A person's account; the password hash never leaves the store.
struct Account {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string Role;
  std::string Project;
  int64_t Created = 0;
  bool Disabled = false;
};

template <class Io>
void JSONFields(Io& io, Account& a) {
  io.Field("id", a.ID);
  io.Field("username", a.Username);
  io.Field("displayName", a.DisplayName);
  io.Field("role", a.Role);
  io.Field("project", a.Project);
  io.Field("created", a.Created);
  io.Field("disabled", a.Disabled);
}

// The bodies that create an account, disable or enable it, and set its
// role.
struct AccountCreation {
  std::string Username;
  std::string Password;
  std::string DisplayName;
  std::string Role;
  std::string Project;
};

template <class Io>
void JSONFields(Io& io, AccountCreation& b) {
  io.Field("username", b.Username);
  io.Field("password", b.Password);
  io.Field("displayName", b.DisplayName);
  io.Field("role", b.Role);
  io.Field("project", b.Project);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const AccountCreation*) { return "api.(anonymous namespace).accountBody"; }

struct AccountDisable {
  bool Disabled = false;
};

template <class Io>
void JSONFields(Io& io, AccountDisable& b) {
  io.Field("disabled", b.Disabled);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const AccountDisable*) { return "api.(anonymous namespace).disableBody"; }

struct AccountRole {
  std::string Role;
};

template <class Io>
void JSONFields(Io& io, AccountRole& b) {
  io.Field("role", b.Role);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const AccountRole*) { return "api.(anonymous namespace).roleBody"; }

}  // namespace zk::wire
