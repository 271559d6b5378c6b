// A runner token acts only for the worker seats it registered; an admin
// acts for any.
#include <optional>

#include "api/auth_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "store/workers.h"

namespace zk::api {

namespace {

constexpr std::string_view kBindingRule = "a token acts only for the workers it registered (an admin acts for any)";

void refuseUnboundWorker(Response& w, const zk::wire::Principal& p, std::string_view route, const std::string& why) {
  base::Logf("worker binding: REFUSED %s by %q (token %s, role %q): %s", route, p.Name, p.ID, p.Role, why);
  writeError(w, 403, base::Sprintf("%s; %s", why, kBindingRule));
}

// The binding decision once the worker's recorded token is read (nullopt:
// no such worker). registered_only refuses a worker that is not registered.
bool actsForRecorded(Response& w, const zk::wire::Principal& p, const std::string& worker_id,
                     const std::optional<std::string>& recorded, bool registered_only, std::string_view route) {
  if (!recorded) {
    if (!registered_only) return true;
    refuseUnboundWorker(w, p, route, base::Sprintf("worker %s is not registered", worker_id));
    return false;
  }
  if (recorded->empty() || (p.TaskID.empty() && *recorded == p.ID)) return true;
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
  return r.principal && zk::wire::RoleAtLeast(r.principal->Role, "admin");
}

bool callerActsForWorker(Server& s, Request& r, Response& w, const std::string& worker_id, std::string_view route) {
  if (callerIsAdmin(s, r) || worker_id.empty()) return true;
  const zk::wire::Principal p = PrincipalFrom(r);
  if (!p.TaskID.empty() && p.TaskWorker == worker_id) return true;
  auto recorded = zk::store::WorkerRegisteredToken(*s.StoreFor(r), r.ctx, worker_id);
  if (!recorded) {
    writeError(w, 500, recorded.error().Message());
    return false;
  }
  return actsForRecorded(w, p, worker_id, *recorded, false, route);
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
    writeError(w, 500, recorded.error().Message());
    return false;
  }
  return actsForRecorded(w, p, worker_id, *recorded, true, route);
}

}  // namespace zk::api
