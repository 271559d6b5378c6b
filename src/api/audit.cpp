/*
 * Serves the audit chain as a listing, an integrity verdict and a CSV or JSON download. Listing
 * and export share one filter read from the query, and each handler asks the store picked for its
 * request and answers a store error as a failure.
 */
#include "store/audit/audit.h"

#include <algorithm>
#include <string>

#include "api/audit_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "store/store.h"

namespace zk::api {

namespace {

constexpr int64_t kAuditPageRows = 100;
// An export is meant to be the whole chain, or as much of it as a filter
// names; a listing's default page would cut it short.
constexpr int64_t kAuditExportRows = 100000;

}  // namespace

zk::wire::AuditFilter auditFilterFrom(const Request& r) {
  zk::wire::AuditFilter f;
  f.Actor = r.Query("actor");
  f.Action = r.Query("action");
  auto limit = base::Atoi(r.Query("limit"));
  // So limit=0, -3 and x all give 100, while 5 stays 5.
  f.Limit = limit && *limit >= 1 ? *limit : kAuditPageRows;
  if (auto since = base::Atoi(r.Query("since"))) f.Since = *since;
  return f;
}

zk::wire::AuditEntry* auditRowFor(Request& r, int status) {
  if (!r.Audit) return nullptr;
  r.Audit->Status = status;
  return &*r.Audit;
}

void listAudit(Server& s, Request& r, Response& w) {
  auto rows = zk::store::QueryAudit(*s.StoreFor(r), r.ctx, auditFilterFrom(r));
  if (!rows) return writeFailure(w, rows.error());
  writeJSON(w, 200, *rows);
}

void verifyAudit(Server& s, Request& r, Response& w) {
  auto [verdict, err] = zk::store::VerifyAudit(*s.StoreFor(r), r.ctx);
  // Only a chain that could not be checked ends here; a broken one is a verdict, answered with
  // 200.
  if (err) return writeFailure(w, err);
  writeJSON(w, 200, verdict);
}

void exportAudit(Server& s, Request& r, Response& w) {
  zk::wire::AuditFilter f = auditFilterFrom(r);
  // Raises a small limit and keeps a larger one: 3 becomes 100000, 200000 stays.
  f.Limit = std::max(f.Limit, kAuditExportRows);
  auto rows = zk::store::QueryAudit(*s.StoreFor(r), r.ctx, f);
  if (!rows) return writeFailure(w, rows.error());
  if (r.Query("format") == "csv") {
    w.SetHeader("Content-Disposition", "attachment; filename=\"audit.csv\"");
    w.SetStatus(200);
    w.SetContent(zk::store::AuditCSV(*rows), "text/csv");
    return;
  }
  w.SetHeader("Content-Disposition", "attachment; filename=\"audit.json\"");
  writeJSON(w, 200, *rows);
}

}  // namespace zk::api
