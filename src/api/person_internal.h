// A person signed in on /app and the worker of their own name: who may
// take, keep alive and finish work as that worker without its token.
#pragma once

#include <string>

#include "api/http.h"
#include "base/error.h"
#include "wire/fleet.h"
#include "wire/tokens.h"

namespace zk::api {

// A login session (never an API or task token).
bool signedIn(const zk::wire::Principal& p);

// Whether the caller's login session speaks for worker: the account's name
// is the worker's and is its own (callerNameIsOwn). Why is the real reason
// when it does not, to follow "forbidden: " in a refusal.
struct PersonVerdict {
  bool Speaks = false;
  std::string Why;
};
base::Result<PersonVerdict> callerIsPersonOf(Server& s, Request& r, const zk::wire::Worker& worker);

// Why a caller that is not signed in, and ranks below runner, acts for no
// worker, to follow "forbidden: ".
std::string notSignedInReason();

// Whether the signed-in account's name was given by an administrator (an
// account an admin or SCIM made), so that it speaks for a worker of that
// name; a name its holder or a sign-on chose never does once a worker
// bears it.
base::Result<bool> accountNameGiven(Server& s, Request& r, const zk::wire::Principal& p);

}  // namespace zk::api
