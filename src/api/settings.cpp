/*
 * Maps the settings and spend routes onto the store. Each handler picks the request's store with
 * StoreFor, makes one store call and answers its result, or hands the store's error to
 * writeFailure. Input that cannot be read ends a handler before the store is touched.
 */
#include "store/settings.h"

#include <optional>

#include "api/coordination_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/text.h"
#include "store/spend/spend_reports.h"
#include "store/store.h"
#include "wire/fleet.h"
#include "wire/spend.h"

namespace zk::api {

namespace json = base::json;

namespace {

// A signed 64-bit decimal; absent or empty is 0, anything else that does
// not parse is nullopt.
std::optional<int64_t> sinceQuery(const Request& r) {
  // No since reads from the start: the query text is empty and the result 0, not nullopt.
  const std::string text = r.Query("since");
  if (text.empty()) return 0;
  auto n = base::Atoi(text);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

void getFrontier(Server& s, Request& r, Response& w) {
  auto [mode, err] = zk::store::FrontierMode(*s.StoreFor(r), r.ctx);
  if (err) return writeFailure(w, err);
  writeJSON(w, 200, zk::wire::FrontierInfo{mode});
}

void setFrontier(Server& s, Request& r, Response& w) {
  zk::wire::FrontierInfo body;
  if (!readJSONBody(r, w, body)) return;
  // Trimmed in place before the store sees it, so the stored mode and the one echoed below are the
  // same text.
  body.Mode = base::TrimSpace(body.Mode);
  if (auto res = zk::store::SetFrontierMode(*s.StoreFor(r), r.ctx, body.Mode); !res)
    return writeFailure(w, res.error(), {}, {400});
  writeJSON(w, 200, body);
}

void getEnroll(Server& s, Request& r, Response& w) {
  auto profile = zk::store::GetEnrollProfile(*s.StoreFor(r), r.ctx);
  if (!profile) return writeFailure(w, profile.error());
  // The keys go out in the clear: a joining runner needs them.
  writeJSON(w, 200, *profile);
}

void putEnroll(Server& s, Request& r, Response& w) {
  zk::wire::EnrollProfile profile;
  if (!readStoredTextBody(r, w, profile)) return;
  if (auto res = zk::store::SetEnrollProfile(*s.StoreFor(r), r.ctx, profile); !res) return writeFailure(w, res.error());
  // Success has no body, so a caller who wants the stored profile asks getEnroll.
  w.SetStatus(204);
}

void cost(Server& s, Request& r, Response& w) {
  auto since = sinceQuery(r);
  // Nullopt means malformed, not missing: since=abc ends here with 400, while a request without
  // since goes on with 0.
  if (!since) {
    writeError(w, 400, "invalid 'since' parameter");
    return;
  }
  auto summary = zk::store::CostSince(*s.StoreFor(r), r.ctx, *since);
  if (!summary) return writeFailure(w, summary.error());
  writeJSON(w, 200, *summary);
}

void runs(Server& s, Request& r, Response& w) {
  auto since = sinceQuery(r);
  if (!since) {
    writeError(w, 400, "invalid 'since' parameter");
    return;
  }
  // Checked last month or never, since is a plain number by now; project and task go to the store
  // just as the query gave them.
  auto rows = zk::store::LedgerRuns(*s.StoreFor(r), r.ctx, {r.Query("project"), r.Query("task"), *since});
  if (!rows) return writeFailure(w, rows.error());
  writeJSON(w, 200, nullWhenEmpty(std::move(*rows)));
}

}  // namespace zk::api
