/*
 * Answers a request to give a stranded draft a new result ref: the body is decoded and its texts
 * checked, the repairer's name settled, and coord::RepairStrandedRef makes the change or returns
 * the error that picks the status.
 */
#include "api/repair_internal.h"

#include "api/respond_internal.h"
#include "api/server.h"
#include "base/json.h"
#include "base/text.h"
#include "coord/reactor.h"
#include "store/tasks/retry.h"
#include "wire/task.h"

namespace zk::api {

void repairResultRef(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  zk::wire::RepairRequest body;
  auto text = r.Body();
  if (!text) return writeError(w, 400, text.error().Message());
  if (auto decoded = base::json::Unmarshal(*text, body); !decoded) return writeError(w, 400, decoded.error().Message());
  if (!textFits(w, "ref", body.Ref) || !textFits(w, "reason", body.Reason) || !textFits(w, "by", body.By)) return;
  // An authenticated caller is who repairs, whatever the body says.
  std::string by = PrincipalFrom(r).Name;
  // Reached only without a principal name. A "by" of spaces becomes empty and is still passed on,
  // leaving the repair to refuse it.
  if (by.empty()) by = base::TrimSpace(body.By);
  const std::string reason = base::TrimSpace(body.Reason);
  auto st = s.StoreFor(r);
  if (auto repaired = coord::RepairStrandedRef(r.ctx, *st, id, body.Ref, by, reason); !repaired) {
    return writeFailure(w, repaired.error(), {notFound("not found"), {store::ErrNotStrandedDraft, 409}}, {422});
  }
  writeJSON(w, 200, zk::wire::RepairResult{id, by, reason});
}

}  // namespace zk::api
