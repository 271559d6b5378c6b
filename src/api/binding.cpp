// A runner token acts only for the worker seats it registered; an admin
// acts for any; a person signed in on /app for the worker of their name.
#include <optional>

#include "api/auth_internal.h"
#include "api/person_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "store/fleet/workers.h"

namespace zk::api {

namespace {

constexpr std::string_view kBindingRule = "a token acts only for the workers it registered (an admin acts for any)";

// Every refusal to act for a worker: logged, with what was acted on when
// known, and answered 403.
void refuseActing(Response& w, const zk::wire::Principal& p, std::string_view route, std::string_view subject,
                  std::string_view why, const std::string& answer) {
  base::Logf("worker binding: REFUSED %s%s%s by %q (token %s, role %q): %s", route, subject.empty() ? "" : " for ",
             subject, p.Name, p.ID, p.Role, why);
  writeError(w, 403, answer);
}

void refuseUnboundWorker(Response& w, const zk::wire::Principal& p, std::string_view route, const std::string& why) {
  refuseActing(w, p, route, "", why, base::Sprintf("%s; %s", why, kBindingRule));
}

// The binding decision once the worker's recorded token is read (nullopt:
// no such worker). registered_only refuses a worker that is not registered.
// A worker registered under no token (a row from before tokens were
// recorded, or registered with authentication off) is bound to the first
// runner's seat token that acts for it; a task token or a caller below
// runner acts for it no more than for another's.
bool actsForRecorded(Server& s, Request& r, Response& w, const zk::wire::Principal& p, const std::string& worker_id,
                     std::optional<std::string> recorded, bool registered_only, std::string_view route) {
  if (!recorded) {
    if (!registered_only) return true;
    refuseUnboundWorker(w, p, route, base::Sprintf("worker %s is not registered", worker_id));
    return false;
  }
  if (recorded->empty() && p.TaskID.empty() && !p.ID.empty() && zk::wire::RoleAtLeast(p.Role, "runner")) {
    auto bound = zk::store::BindUnboundWorker(*s.StoreFor(r), r.ctx, worker_id, p.ID);
    if (!bound) {
      writeFailure(w, bound.error());
      return false;
    }
    if (!*bound) {  // deleted meanwhile
      if (!registered_only) return true;
      refuseUnboundWorker(w, p, route, base::Sprintf("worker %s is not registered", worker_id));
      return false;
    }
    if (**bound == p.ID) {
      base::Logf("worker binding: worker %s, registered under no token, bound to token %s (%q) by %s", worker_id, p.ID,
                 p.Name, route);
    }
    recorded = std::move(*bound);
  }
  if (recorded->empty()) {
    refuseUnboundWorker(w, p, route,
                        base::Sprintf("worker %s is registered under no token, and only a runner's seat token takes "
                                      "it over",
                                      worker_id));
    return false;
  }
  if (p.TaskID.empty() && *recorded == p.ID) return true;
  refuseActing(w, p, route, "worker " + worker_id, "the worker is registered under token " + *recorded,
               base::Sprintf("worker %s is registered under another token; %s", worker_id, kBindingRule));
  return false;
}

}  // namespace

bool callerIsAdmin(const Server& s, const Request& r) {
  if (!s.Options().AuthEnabled) return true;
  return r.Principal && zk::wire::RoleAtLeast(r.Principal->Role, "admin");
}

bool callerActsForWorker(Server& s, Request& r, Response& w, const std::string& worker_id, std::string_view route) {
  if (callerIsAdmin(s, r) || worker_id.empty()) return true;
  const zk::wire::Principal p = PrincipalFrom(r);
  if (!p.TaskID.empty() && p.TaskWorker == worker_id) return true;
  auto recorded = zk::store::WorkerRegisteredToken(*s.StoreFor(r), r.ctx, worker_id);
  if (!recorded) {
    writeFailure(w, recorded.error());
    return false;
  }
  return actsForRecorded(s, r, w, p, worker_id, std::move(*recorded), false, route);
}

bool callerActsForHolder(Server& s, Request& r, Response& w, const std::string& worker_id, std::string_view holder,
                         std::string_view route) {
  if (callerIsAdmin(s, r)) return true;
  const zk::wire::Principal p = PrincipalFrom(r);
  if (worker_id.empty()) {
    refuseUnboundWorker(w, p, route, base::Sprintf("%s no worker", holder));
    return false;
  }
  if (!p.TaskID.empty() && p.TaskWorker == worker_id) return true;
  auto recorded = zk::store::WorkerRegisteredToken(*s.StoreFor(r), r.ctx, worker_id);
  if (!recorded) {
    writeFailure(w, recorded.error());
    return false;
  }
  return actsForRecorded(s, r, w, p, worker_id, std::move(*recorded), true, route);
}

workerActor callerActsAsWorker(Server& s, Request& r, Response& w, const workerAct& act) {
  if (callerIsAdmin(s, r)) return workerActor::Admin;
  const zk::wire::Principal p = PrincipalFrom(r);
  std::string why = notSignedInReason();
  if (act.personal && signedIn(p)) {
    auto worker = act.personal();
    if (!worker) {
      writeFailure(w, worker.error());
      return workerActor::Refused;
    }
    if (const auto* none = std::get_if<std::string>(&*worker)) {
      why = *none;
    } else {
      auto person = callerIsPersonOf(s, r, std::get<zk::wire::Worker>(*worker));
      if (!person) {
        writeFailure(w, person.error());
        return workerActor::Refused;
      }
      if (person->Speaks) return workerActor::Person;
      why = std::move(person->Why);
    }
  }
  if (!zk::wire::RoleAtLeast(p.Role, "runner")) {
    refuseActing(w, p, act.route, act.subject, why, "forbidden: " + why);
    return workerActor::Refused;
  }
  const bool bound = act.holder ? callerActsForHolder(s, r, w, act.worker_id, *act.holder, act.route)
                                : callerActsForWorker(s, r, w, act.worker_id, act.route);
  return bound ? workerActor::Bound : workerActor::Refused;
}

}  // namespace zk::api
