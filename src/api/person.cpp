/*
 * Decides whether a signed-in account may act for a worker, which takes more than the two sharing
 * a name. The caller's principal must come from an account and carry no task, its name must equal
 * the worker's, and that name must count as its own rather than one its holder picked. A refusal
 * comes back as a successful result holding a false verdict and its reason, while a failed result
 * means a lookup broke.
 */
#include "api/person_internal.h"

#include "api/accounts_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "store/access/accounts.h"
#include "wire/messages.h"

namespace zk::api {

namespace {

// How an account whose name is its holder's own choice came to be, for a
// refusal that says so.
std::string_view chosenBy(zk::store::AccountOrigin origin) {
  switch (origin) {
    case zk::store::AccountOrigin::Signup:
      return "was made at sign-up";
    case zk::store::AccountOrigin::SignOn:
      return "was made by a sign-on";
    // Admin and SCIM origins would land here too and get the wrong wording, so a caller has to
    // settle those before asking for this phrase.
    default:
      return "was made before this coordinator recorded how";
  }
}

}  // namespace

// A principal with both an account and a task ID does not count: it is acting for a task.
bool signedIn(const zk::wire::Principal& p) { return !p.Account.empty() && p.TaskID.empty(); }

std::string notSignedInReason() {
  return "requires role runner, or an account signed in on /app acting for the worker of its own name; this token "
         "is not a signed-in account's";
}

base::Result<bool> accountNameGiven(Server& s, Request& r, const zk::wire::Principal& p) {
  // With no account there is no chosen name to object to, so the store is not read.
  if (p.Account.empty()) return true;
  auto origin = zk::store::GetAccountOrigin(*s.StoreFor(r), r.ctx, p.Account);
  if (!origin) {
    // A missing account row is an answer, not a failure: the name is treated as not given. Other
    // store errors are passed on.
    if (base::Is(origin.error(), base::ErrNoRows())) return false;
    return base::Fail(origin.error());
  }
  // As callerNameIsOwn judges it: a provisioned name the coordinator keeps
  // for itself is given to nobody.
  return *origin == zk::store::AccountOrigin::Admin ||
         (*origin == zk::store::AccountOrigin::SCIM && !zk::wire::IsReservedName(p.Name));
}

base::Result<PersonVerdict> callerIsPersonOf(Server& s, Request& r, const zk::wire::Worker& worker) {
  const zk::wire::Principal p = PrincipalFrom(r);
  if (!signedIn(p)) return PersonVerdict{false, notSignedInReason()};
  if (worker.Name != p.Name) {
    return PersonVerdict{false, base::Sprintf("worker %s is named %q, and an account signed in on /app acts only "
                                              "for the worker of its own name (%q)",
                                              worker.ID, worker.Name, p.Name)};
  }
  auto own = callerNameIsOwn(s, r, p);
  if (!own) return base::Fail(own.error());
  if (*own) return PersonVerdict{true, ""};
  // The verdict is already no. The origin is read only to word the refusal, and the row may be
  // gone by now.
  auto origin = zk::store::GetAccountOrigin(*s.StoreFor(r), r.ctx, p.Account);
  if (!origin) {
    if (!base::Is(origin.error(), base::ErrNoRows())) return base::Fail(origin.error());
    return PersonVerdict{false, base::Sprintf("the account %q no longer exists", p.Name)};
  }
  // Tested before the origin wording, because a SCIM account with a reserved name would otherwise
  // be told that its holder chose it.
  if (base::Error reserved = zk::wire::ReservedNameRefusal(p.Name, "an account's name",
                                                           "an administrator's account "
                                                           "or the worker's own token "
                                                           "acts for it")) {
    return PersonVerdict{false, reserved.Message()};
  }
  return PersonVerdict{
      false, base::Sprintf("the account %q %s, not by an administrator, so its name is one its holder chose and "
                           "speaks for no worker that bears it (worker %q may be another person's): an account an "
                           "administrator makes, or the worker's own token, acts for it",
                           p.Name, chosenBy(*origin), worker.Name)};
}

}  // namespace zk::api
