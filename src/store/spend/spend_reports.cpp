// Read-only reports over the spend ledger: money spent and frontier cost
// avoided since an instant, and the ledger rows one by one.
#include "store/spend/spend_reports.h"
#include "base/format.h"
#include "store/events_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::RunRow;

namespace {

// A row avoided frontier cost when it ran locally or free (an explicit 0
// flag never counts) and led somewhere: no task, or a task now done.
constexpr const char* kAvoided =
    "((l.local = 1 OR (l.local IS NULL AND l.cost = 0)) "
    "AND (l.task_id IS NULL OR l.task_id = '' OR t.status = 'done'))";

}  // namespace

// Runs the same two sums twice, once over all rows and once per day. Each row from since on adds
// its cost to the spent sum; only rows that pass kAvoided add their frontier cost to the other.
// The left join keeps rows whose task is gone: they count as spent, but their status is NULL, so
// they avoid nothing.
Result<wire::CostSummary> CostSince(Store& s, const base::Context& ctx, int64_t since) {
  if (Error e = ctx.Err()) return Fail(Errorf("aggregate cost totals: %w", e));
  // The avoided sum comes first and the spent sum second; both readers below take them in that
  // order. The CASE has no ELSE, so other rows give NULL, which SUM skips, and COALESCE turns a
  // sum over no rows into 0.
  const std::string sums = std::string("COALESCE(SUM(CASE WHEN ") + kAvoided + " THEN " +
                           ledgerCostSQL("l.frontier_equiv_cost") + " END), 0), COALESCE(SUM(" +
                           ledgerCostSQL("l.cost") + "), 0)";
  const std::string from = " FROM ledger l LEFT JOIN tasks t ON t.id = l.task_id WHERE l.ts >= ?";
  wire::CostSummary out;
  auto totals = db(s).QueryRow("SELECT " + sums + from, {since});
  if (!totals) return Fail(Errorf("aggregate cost totals: %w", totals.error()));
  RowReader c(*totals);
  out.FrontierAvoided = c.Real();
  out.FrontierSpent = c.Real();
  if (auto r = c.Done(); !r) return Fail(Errorf("aggregate cost totals: %w", r.error()));

  // date(..., 'unixepoch') is the UTC calendar date whatever the host's zone.
  auto days =
      db(s).Query("SELECT date(l.ts, 'unixepoch') AS day, " + sums + from + " GROUP BY day ORDER BY day", {since});
  if (!days) return Fail(Errorf("aggregate cost by day: %w", days.error()));
  // ByDay stays unset when no row matches, which callers see as null instead of an empty list.
  if (!days->empty()) {
    out.ByDay.emplace();
    for (const Row& row : *days) {
      RowReader c(row);
      // Braces evaluate their items from left to right, so the reads follow the column order.
      // Parentheses would not promise that.
      wire::DayCost d{c.Text(), c.Real(), c.Real()};
      if (auto r = c.Done(); !r) return Fail(Errorf("aggregate cost by day: %w", r.error()));
      out.ByDay->push_back(std::move(d));
    }
  }
  return out;
}

Result<std::vector<RunRow>> LedgerRuns(Store& s, const base::Context& ctx, const wire::RunsQueryParams& p) {
  if (Error e = ctx.Err()) return Fail(Errorf("query ledger runs: %w", e));
  // Each filter binds its value twice: the first use switches the filter off when it is empty or
  // not positive, the second compares. A project filter also drops rows without a task, as their
  // project is NULL.
  auto rows = db(s).Query("SELECT l.id, COALESCE(l.task_id, ''), COALESCE(l.stage, ''), COALESCE(l.endpoint_id, ''), " +
                              ledgerTokensSQL("l.tokens_in") + ", " + ledgerTokensSQL("l.tokens_out") + ", " +
                              ledgerCostSQL("l.cost") + ", " + ledgerCostSQL("l.frontier_equiv_cost") +
                              ", COALESCE(l.ts, 0), COALESCE(t.project, ''), COALESCE(t.status, '') "
                              "FROM ledger l LEFT JOIN tasks t ON t.id = l.task_id "
                              "WHERE (? = '' OR t.project = ?) AND (? = '' OR l.task_id = ?) AND (? <= 0 OR l.ts >= ?) "
                              "ORDER BY l.ts, l.id",
                          {p.Project, p.Project, p.TaskID, p.TaskID, p.Since, p.Since});
  if (!rows) return Fail(Errorf("query ledger runs: %w", rows.error()));
  std::vector<RunRow> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    // The eleven reads must match both the SELECT list and the field order of RunRow, so a new
    // column has to be added in all three places.
    RunRow r{c.Int(), c.Text(), c.Text(), c.Text(), c.Int(), c.Int(), c.Real(), c.Real(), c.Int(), c.Text(), c.Text()};
    if (auto done = c.Done(); !done) return Fail(Errorf("query ledger runs: %w", done.error()));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zk::store
