// The token a worker seat was registered under: a runner token acts only
// for the seats it registered, so a second token cannot take a live seat.
#include "base/format.h"
#include "store/codecs_internal.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/workers.h"
#include "store/fleet/workers_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Worker;

ZK_FIXED_ERROR(ErrWorkerTokenBound, "worker is registered under another live token")

std::string WorkerTokenRefusal::Message() const {
  return base::Sprintf(
      "worker %q is registered under another live token (%s); re-register with that token, or have an admin revoke "
      "it or delete the worker",
      Worker, TokenID);
}

// A token with no row counts as not live instead of as a failure, so a seat whose token was
// deleted can be taken over. Any other read failure is passed on, because either answer would be a
// guess about who holds the seat.
Result<bool> tokenLiveOn(Querier& q, int64_t now, std::string_view token_id) {
  auto row = q.QueryRow("SELECT COALESCE(revoked, 0), COALESCE(expires, 0) FROM auth_tokens WHERE id = ?", {token_id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return false;
    return Fail(Errorf("read token %s: %w", token_id, row.error()));
  }
  RowReader c(*row);
  const bool revoked = c.Int() != 0;
  const int64_t expires = c.Int();
  // The reads above report nothing themselves; a failed one shows up at Done, so neither value may
  // be acted on before this check.
  if (auto r = c.Done(); !r) return Fail(Errorf("read token %s: %w", token_id, r.error()));
  // An expiry of 0, which COALESCE also gives for NULL, means the token does not expire. The
  // expiry moment itself is already too late: with expires 100, now 99 is live and now 100 is not.
  return !revoked && (expires == 0 || now < expires);
}

// Reads the recorded token and may then replace it through the same q, so the two steps hold
// together only when q is a transaction. An empty result lets the caller go on with the seat; a
// live token of someone else gives WorkerTokenRefusal, naming the worker and that token's id. The
// worker row must exist, since a missing one is an error here, unlike in WorkerRegisteredToken.
Result<> rebindWorkerOn(Querier& q, int64_t now, std::string_view id, std::string_view name,
                        const wire::Principal* caller) {
  // A null caller or one with at least the admin role passes without a read, and the recorded
  // token stays as it was.
  if (caller == nullptr || wire::RoleAtLeast(caller->Role, "admin")) return {};
  auto row = q.QueryRow("SELECT registered_token FROM workers WHERE id = ?", {id});
  if (!row) return Fail(Errorf("read worker %s token: %w", id, row.error()));
  RowReader c(*row);
  const std::string recorded = c.Text();
  if (auto r = c.Done(); !r) return Fail(Errorf("read worker %s token: %w", id, r.error()));
  if (recorded == caller->ID) return {};
  if (!recorded.empty()) {
    auto live = tokenLiveOn(q, now, recorded);
    if (!live) return Fail(live.error());
    if (*live) return Fail(base::MakeError<WorkerTokenRefusal>(std::string(name), recorded));
  }
  // Reached when the seat is unbound, or when its recorded token is revoked, expired or gone.
  auto up = q.Exec("UPDATE workers SET registered_token = ? WHERE id = ?", {caller->ID, id});
  if (!up) return Fail(Errorf("rebind worker %s: %w", id, up.error()));
  return {};
}

// Has three good outcomes: nullopt when there is no such worker, an empty string when the worker
// is unbound, and otherwise the token id.
Result<std::optional<std::string>> WorkerRegisteredToken(Store& s, const base::Context& ctx, std::string_view id) {
  if (Error e = ctx.Err()) return Fail(e);
  auto row = db(s).QueryRow("SELECT registered_token FROM workers WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<std::string>();
    return Fail(Errorf("read worker %s token: %w", id, row.error()));
  }
  RowReader c(*row);
  std::string token = c.Text();
  return c.Done(std::optional<std::string>(std::move(token)));
}

// Returns the token that holds the seat afterwards, which need not be token_id, so the caller has
// to compare. A worker that does not exist gives nullopt.
Result<std::optional<std::string>> BindUnboundWorker(Store& s, const base::Context& ctx, std::string_view id,
                                                     std::string_view token_id) {
  if (Error e = ctx.Err()) return Fail(e);
  // The empty string is the stored mark of an unbound seat, so writing it would report a bind
  // while leaving the seat open.
  if (token_id.empty()) return Fail(Errorf("bind worker %s: empty token id", id));
  // The test for an unbound seat is part of the UPDATE, so two tokens cannot both claim it. If "a"
  // gets there first, the call for "b" changes 0 rows and reads back "a".
  auto up =
      db(s).Exec("UPDATE workers SET registered_token = ? WHERE id = ? AND registered_token = ''", {token_id, id});
  if (!up) return Fail(Errorf("bind worker %s: %w", id, up.error()));
  if (up->RowsAffected == 1) return std::optional<std::string>(std::string(token_id));
  return WorkerRegisteredToken(s, ctx, id);
}

Result<std::vector<Worker>> WorkersRegisteredUnder(Store& s, const base::Context& ctx, std::string_view token_id) {
  if (Error e = ctx.Err()) return Fail(e);
  std::vector<Worker> out;
  // An empty id gets the empty list without a query, because in registered_token it marks an
  // unbound seat and not a token.
  if (token_id.empty()) return out;
  auto rows = db(s).Query(kWorkersByTokenSQL, {token_id});
  if (!rows) return Fail(Errorf("workers registered under token %s: %w", token_id, rows.error()));
  for (const Row& row : *rows) {
    RowReader c(row);
    Worker w;
    w.ID = c.Text();
    w.Name = c.Text();
    auto metadata = scanJSONMap(c);
    if (!metadata) return Fail(Errorf("worker %s metadata: %w", w.ID, metadata.error()));
    w.Metadata = std::move(*metadata);
    if (auto r = c.Done(); !r) return Fail(Errorf("workers registered under token %s: %w", token_id, r.error()));
    out.push_back(std::move(w));
  }
  return out;
}

namespace {

// The sql must take the item's id and then the token id, and yield the holder followed by an own
// flag. No row is not an error: the SpendBooker comes back with its defaults.
Result<SpendBooker> spendBooker(Store& s, const base::Context& ctx, const char* sql, std::string_view id,
                                std::string_view token_id) {
  if (Error e = ctx.Err()) return Fail(e);
  SpendBooker b;
  auto row = db(s).QueryRow(sql, {id, token_id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return b;
    return Fail(Errorf("read who books spend for %s: %w", id, row.error()));
  }
  RowReader c(*row);
  b.Found = true;
  b.Holder = c.Text();
  // A token with no id (none) registered no worker.
  b.Own = c.Int() != 0 && !token_id.empty();
  return c.Done(std::move(b));
}

}  // namespace

Result<SpendBooker> TaskSpendBooker(Store& s, const base::Context& ctx, std::string_view task_id,
                                    std::string_view token_id) {
  return spendBooker(s, ctx, kTaskSpendBookerSQL, task_id, token_id);
}

Result<SpendBooker> EndpointSpendBooker(Store& s, const base::Context& ctx, std::string_view endpoint_id,
                                        std::string_view token_id) {
  return spendBooker(s, ctx, kEndpointSpendBookerSQL, endpoint_id, token_id);
}

}  // namespace zk::store
