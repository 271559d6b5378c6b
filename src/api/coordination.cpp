/*
 * Handlers for path claims, facts, jobs, diagnostics and the wake log. Each takes its input from
 * the query, path or body, makes its store call on the store that StoreFor picks for the request,
 * and writes one response. Every failure branch returns at once, so a second response is never
 * written over the first. Claims, facts and jobs pass through nullWhenEmpty and answer null when
 * there are none, while diagnostics and wakes are written as they come.
 */
#include "api/auth_internal.h"
#include "api/coordination_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "store/fleet/jobs.h"
#include "store/fleet/pathclaims.h"
#include "store/fleet/wakes.h"
#include "store/projects/facts.h"
#include "store/store.h"
#include "wire/files.h"
#include "wire/wakes.h"

namespace zk::api {

namespace json = base::json;

int64_t positiveQuery(const Request& r, const std::string& name) {
  // A bad number is not an error here: limit=abc, limit=-3 and no limit at all reach the store as
  // the same 0.
  auto n = base::Atoi(r.Query(name));
  return n && *n > 0 ? *n : 0;
}

void createClaim(Server& s, Request& r, Response& w) {
  zk::wire::Claim claim;
  // On false the helper has already answered, so the handler just returns; the other body-reading
  // handlers rely on this too.
  if (!readStoredTextBody(r, w, claim)) return;
  auto id = zk::store::CreateClaim(*s.StoreFor(r), r.ctx, claim);
  if (!id) return writeFailure(w, id.error());
  // Answers the id the store returns, not the one in the body, which may have been left out.
  writeJSON(w, 200, zk::wire::Created{*id});
}

void listClaims(Server& s, Request& r, Response& w) {
  auto claims = zk::store::ListClaims(*s.StoreFor(r), r.ctx, r.Query("project"));
  if (!claims) return writeFailure(w, claims.error());
  writeJSON(w, 200, nullWhenEmpty(std::move(*claims)));
}

void releaseClaim(Server& s, Request& r, Response& w) {
  const std::string worker = r.Query("worker");
  if (worker.empty()) {
    writeError(w, 400, "missing worker");
    return;
  }
  // A runner token releases only its own seats' claims; a user or an admin
  // may clear any claim by naming its seat.
  if (r.Principal && zk::wire::RoleAtLeast(r.Principal->Role, "runner") && !callerIsAdmin(s, r) &&
      !callerActsForHolder(s, r, w, worker, "", "DELETE /claims/{id}")) {
    // The holder check was given w and has written the refusal itself. It stands last in the
    // condition, so it runs only for callers whom the role tests leave in question.
    return;
  }
  auto res = zk::store::ReleaseClaim(*s.StoreFor(r), r.ctx, r.PathValue("id"), worker);
  // A claim held under another worker's name is also reported as a missing row, and it stays in
  // place.
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void setFact(Server& s, Request& r, Response& w) {
  zk::wire::Fact fact;
  if (!readStoredTextBody(r, w, fact)) return;
  // Only project, key and value are passed on; an updated time in the body has no effect.
  if (auto res = zk::store::SetFact(*s.StoreFor(r), r.ctx, fact.Project, fact.Key, fact.Value); !res)
    return writeFailure(w, res.error());
  w.SetStatus(204);
}

void getFacts(Server& s, Request& r, Response& w) {
  auto& st = *s.StoreFor(r);
  const std::string project = r.Query("project");
  // An empty key= counts as no key and lists the facts.
  if (const std::string key = r.Query("key"); !key.empty()) {
    auto value = zk::store::GetFact(st, r.ctx, project, key);
    if (!value) return writeFailure(w, value.error(), {notFound("fact not found")});
    writeJSON(w, 200, zk::wire::FactValue{*value});
    return;
  }
  auto facts = zk::store::ListFacts(st, r.ctx, project);
  if (!facts) return writeFailure(w, facts.error());
  writeJSON(w, 200, nullWhenEmpty(std::move(*facts)));
}

void setJob(Server& s, Request& r, Response& w) {
  zk::wire::Job job;
  if (!readStoredTextBody(r, w, job)) return;
  if (auto res = zk::store::SetJob(*s.StoreFor(r), r.ctx, job); !res) return writeFailure(w, res.error());
  w.SetStatus(204);
}

void listJobs(Server& s, Request& r, Response& w) {
  auto jobs = zk::store::ListJobs(*s.StoreFor(r), r.ctx, r.Query("host"), r.Query("project"));
  if (!jobs) return writeFailure(w, jobs.error());
  writeJSON(w, 200, nullWhenEmpty(std::move(*jobs)));
}

void deleteJob(Server& s, Request& r, Response& w) {
  auto res = zk::store::DeleteJob(*s.StoreFor(r), r.ctx, r.PathValue("name"));
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void ingestDiag(Server& s, Request& r, Response& w) {
  zk::wire::DiagEntry entry;
  if (!readStoredTextBody(r, w, entry)) return;
  if (auto res = zk::store::AppendDiag(*s.StoreFor(r), r.ctx, entry); !res) return writeFailure(w, res.error());
  w.SetStatus(204);
}

void listDiag(Server& s, Request& r, Response& w) {
  // Filled by position, so the values must keep the order of DiagFilter's fields; the same goes
  // for WakeFilter in listWakes.
  zk::wire::DiagFilter filter{r.Query("level"), r.Query("task"), positiveQuery(r, "since"), positiveQuery(r, "limit")};
  auto rows = zk::store::ListDiag(*s.StoreFor(r), r.ctx, filter);
  if (!rows) return writeFailure(w, rows.error());
  writeJSON(w, 200, *rows);
}

void listWakes(Server& s, Request& r, Response& w) {
  zk::wire::WakeFilter filter{r.Query("role"), positiveQuery(r, "since"), positiveQuery(r, "until"),
                              positiveQuery(r, "limit")};
  auto wakes = zk::store::QueryWakes(*s.StoreFor(r), r.ctx, filter);
  if (!wakes) return writeFailure(w, wakes.error());
  writeJSON(w, 200, *wakes);
}

}  // namespace zk::api
