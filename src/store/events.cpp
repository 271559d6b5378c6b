// The event log and the spend ledger: append-only, numbered by the database.
#include "store/events.h"
#include "base/format.h"
#include "store/events_internal.h"
#include "store/store_internal.h"
#include "wire/spend.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Event;
using wire::LedgerEntry;

// Runs on the Querier it is given and takes the time as an argument, so the caller decides both.
// The id is left out of the insert because the database assigns it.
Result<> appendEventOn(Querier& q, int64_t now, std::string_view kind, std::string_view task_id,
                       std::string_view worker_id, std::string_view data) {
  auto r = q.Exec("INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES (?, ?, ?, ?, ?)",
                  {kind, task_id, worker_id, data, now});
  if (!r) return Fail(Errorf("append event: %w", r.error()));
  return {};
}

Result<> AppendEvent(Store& s, const base::Context& ctx, std::string_view kind, std::string_view task_id,
                     std::string_view worker_id, std::string_view data) {
  // The context is consulted once, before the statement; a cancellation arriving later does not
  // undo the insert.
  if (Error e = ctx.Err()) return Fail(Errorf("append event: %w", e));
  return appendEventOn(db(s), unixNow(s), kind, task_id, worker_id, data);
}

Result<std::vector<Event>> EventsSince(Store& s, const base::Context& ctx, int64_t after) {
  if (Error e = ctx.Err()) return Fail(Errorf("events since: %w", e));
  // The comparison is strict, so passing the last id already seen returns no event twice: after 7,
  // the first candidate is 8. COALESCE turns NULL columns into empty text or 0 before the reader
  // sees them.
  auto rows = db(s).Query(
      "SELECT id, COALESCE(kind, ''), COALESCE(task_id, ''), COALESCE(worker_id, ''), COALESCE(data, ''), "
      "COALESCE(ts, 0) FROM events WHERE id > ? ORDER BY id",
      {after});
  if (!rows) return Fail(Errorf("events since: %w", rows.error()));
  std::vector<Event> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    // A braced list evaluates its elements left to right, which ties these reads to the SELECT's
    // column order. Ordinary call arguments would give no such guarantee.
    Event e{c.Int(), c.Text(), c.Text(), c.Text(), c.Text(), c.Int()};
    // The reads above are not checked one by one; a row that does not fit is reported here.
    if (auto r = c.Done(); !r) return Fail(Errorf("events since: %w", r.error()));
    out.push_back(std::move(e));
  }
  return out;
}

Result<int64_t> MaxEventID(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return Fail(Errorf("max event id: %w", e));
  // MAX over an empty table is NULL, so an empty log gives 0.
  auto row = db(s).QueryRow("SELECT COALESCE(MAX(id), 0) FROM events");
  if (!row) return Fail(Errorf("max event id: %w", row.error()));
  RowReader c(*row);
  return c.Done(c.Int());
}

Result<> AddLedger(Store& s, const base::Context& ctx, const LedgerEntry& e) {
  if (Error err = ctx.Err()) return Fail(Errorf("add ledger: %w", err));
  // Zero stands for "not set" and is replaced by the store's current time, so an entry cannot be
  // recorded at time 0 itself.
  int64_t ts = e.Ts == 0 ? unixNow(s) : e.Ts;
  // Three states are kept: unset is stored as NULL, false as 0 and true as 1. scanLedger reverses
  // this.
  std::optional<int64_t> local;
  if (e.Local) local = *e.Local ? 1 : 0;
  auto r = db(s).Exec(
      "INSERT INTO ledger (task_id, endpoint_id, stage, tokens_in, tokens_out, cache_read_tokens, "
      "cache_write_tokens, model, cost, frontier_equiv_cost, ts, local) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {e.TaskID, e.EndpointID, e.Stage, e.TokensIn, e.TokensOut, e.CacheReadTokens, e.CacheWriteTokens, e.Model, e.Cost,
       e.FrontierEquivCost, ts, local});
  if (!r) return Fail(Errorf("add ledger: %w", r.error()));
  return {};
}

// Builds a SELECT expression that clamps a token count on reading: NULL and -5 both become 0, and
// anything above the limit becomes the limit. With two arguments, SQLite's MIN and MAX compare
// values within the row and do not aggregate. The column name is spliced into the SQL as it
// stands, so pass only fixed column names.
std::string ledgerTokensSQL(std::string_view column) {
  return "CAST(MIN(MAX(COALESCE(" + std::string(column) + ", 0), 0), " + std::to_string(wire::kMaxLedgerTokens) +
         ") AS INTEGER)";
}

// Same clamp for money. The cast matters for NULL as well, since COALESCE supplies an integer 0
// that must come back as a real.
std::string ledgerCostSQL(std::string_view column) {
  // An infinite cost stored in REAL passes MAX and stops at the bound.
  return "CAST(MIN(MAX(COALESCE(" + std::string(column) + ", 0), 0), " + std::to_string(wire::kMaxLedgerCost) +
         ") AS REAL)";
}

Result<LedgerEntry> scanLedger(const Row& row) {
  // Columns are read by position, so the order here must match the SELECT in LedgerForTask. A
  // column added there needs a new read and a new count here.
  if (row.size() != 13) return Fail(base::NewError("scan ledger: expected 13 columns"));
  RowReader c(row);
  LedgerEntry e;
  e.ID = c.Int();
  e.TaskID = c.Text();
  e.EndpointID = c.Text();
  e.Stage = c.Text();
  e.TokensIn = c.Int();
  e.TokensOut = c.Int();
  e.CacheReadTokens = c.Int();
  e.CacheWriteTokens = c.Int();
  e.Model = c.Text();
  e.Cost = c.Real();
  e.FrontierEquivCost = c.Real();
  e.Ts = c.Int();
  // NULL leaves Local unset, which is distinct from false; any nonzero number counts as true.
  if (auto local = c.OptInt()) e.Local = *local != 0;
  return c.Done(std::move(e));
}

Result<std::vector<LedgerEntry>> LedgerForTask(Store& s, const base::Context& ctx, std::string_view task_id) {
  if (Error e = ctx.Err()) return Fail(Errorf("list ledger for task %q: %w", task_id, e));
  // Entries sharing a timestamp are ordered by id, which keeps the result stable. Sorting uses the
  // raw ts, so rows with a NULL ts come first and read as 0.
  auto rows =
      db(s).Query("SELECT id, COALESCE(task_id, ''), COALESCE(endpoint_id, ''), COALESCE(stage, ''), " +
                      ledgerTokensSQL("tokens_in") + ", " + ledgerTokensSQL("tokens_out") + ", " +
                      ledgerTokensSQL("cache_read_tokens") + ", " + ledgerTokensSQL("cache_write_tokens") +
                      ", COALESCE(model, ''), " + ledgerCostSQL("cost") + ", " + ledgerCostSQL("frontier_equiv_cost") +
                      ", COALESCE(ts, 0), local FROM ledger WHERE task_id = ? ORDER BY ts, id",
                  {task_id});
  if (!rows) return Fail(Errorf("list ledger for task %q: %w", task_id, rows.error()));
  std::vector<LedgerEntry> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto e = scanLedger(r);
    // A single unreadable row fails the whole listing, so a caller never gets a partial ledger.
    if (!e) return Fail(Errorf("scan ledger: %w", e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace zk::store
