// A runner token acts only for the worker seats it registered; an admin
// acts for any.
#include <optional>

#include "api/auth_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "store/fleet/workers.h"

namespace zk::api {

namespace {

constexpr std::string_view kBindingRule = "a token acts only for the workers it registered (an admin acts for any)";

void refuseUnboundWorker(Response& w, const zk::wire::Principal& p, std::string_view route, const std::string& why) {
  base::Logf("worker binding: REFUSED %s by %q (token %s, role %q): %s", route, p.Name, p.ID, p.Role, why);
  writeError(w, 403, base::Sprintf("%s; %s", why, kBindingRule));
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
  base::Logf(
      "worker binding: REFUSED %s for worker %s by %q (token %s, role %q): the worker is registered under "
      "token %s",
      route, worker_id, p.Name, p.ID, p.Role, *recorded);
  writeError(w, 403, base::Sprintf("worker %s is registered under another token; %s", worker_id, kBindingRule));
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

}  // namespace zk::api
