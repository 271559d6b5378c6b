// A runner token acts only for the worker seats it registered; an admin
// acts for any.
#include "api/auth_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "store/workers.h"

namespace zk::api {

bool callerIsAdmin(const Server& s, const Request& r) {
  if (!s.Options().auth_enabled) return true;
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
  if (!*recorded || (*recorded)->empty() || (p.TaskID.empty() && **recorded == p.ID)) return true;
  base::Logf(
      "worker binding: REFUSED %s for worker %s by %q (token %s, role %q): the worker is registered under "
      "token %s",
      route, worker_id, p.Name, p.ID, p.Role, **recorded);
  writeError(w, 403,
             base::Sprintf("worker %s is registered under another token; a token acts only for the workers it "
                           "registered (an admin acts for any)",
                           worker_id));
  return false;
}

}  // namespace zk::api
