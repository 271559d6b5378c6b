// Read-only reports over the spend ledger: money spent and frontier cost
// avoided since an instant, and the ledger rows one by one.
#include "base/format.h"
#include "store/spend_reports.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

namespace {

// A row avoided frontier cost when it ran locally or free (an explicit 0
// flag never counts) and led somewhere: no task, or a task now done.
constexpr const char* kAvoided =
    "((l.local = 1 OR (l.local IS NULL AND l.cost = 0)) "
    "AND (l.task_id IS NULL OR l.task_id = '' OR t.status = 'done'))";

}  // namespace

Result<CostSummary> CostSince(Store& s, const Ctx& ctx, int64_t since) {
  if (Error e = ctx.Err()) return Fail(Errorf("aggregate cost totals: %w", e));
  const std::string sums = std::string("COALESCE(SUM(CASE WHEN ") + kAvoided +
                           " THEN l.frontier_equiv_cost END), 0), COALESCE(SUM(l.cost), 0)";
  const std::string from = " FROM ledger l LEFT JOIN tasks t ON t.id = l.task_id WHERE l.ts >= ?";
  CostSummary out;
  auto totals = db(s).QueryRow("SELECT " + sums + from, {since});
  if (!totals) return Fail(Errorf("aggregate cost totals: %w", totals.error()));
  out.FrontierAvoided = totals->Real(0);
  out.FrontierSpent = totals->Real(1);

  // date(..., 'unixepoch') is the UTC calendar date whatever the host's zone.
  auto days =
      db(s).Query("SELECT date(l.ts, 'unixepoch') AS day, " + sums + from + " GROUP BY day ORDER BY day", {since});
  if (!days) return Fail(Errorf("aggregate cost by day: %w", days.error()));
  if (!days->empty()) {
    out.ByDay.emplace();
    for (const Row& row : *days) out.ByDay->push_back(DayCost{row.Text(0), row.Real(1), row.Real(2)});
  }
  return out;
}

Result<std::vector<RunRow>> LedgerRuns(Store& s, const Ctx& ctx, const RunsQueryParams& p) {
  if (Error e = ctx.Err()) return Fail(Errorf("query ledger runs: %w", e));
  auto rows = db(s).Query(
      "SELECT l.id, COALESCE(l.task_id, ''), COALESCE(l.stage, ''), COALESCE(l.endpoint_id, ''), "
      "COALESCE(l.tokens_in, 0), COALESCE(l.tokens_out, 0), COALESCE(l.cost, 0), "
      "COALESCE(l.frontier_equiv_cost, 0), COALESCE(l.ts, 0), COALESCE(t.project, ''), COALESCE(t.status, '') "
      "FROM ledger l LEFT JOIN tasks t ON t.id = l.task_id "
      "WHERE (? = '' OR t.project = ?) AND (? = '' OR l.task_id = ?) AND (? <= 0 OR l.ts >= ?) "
      "ORDER BY l.ts, l.id",
      {p.Project, p.Project, p.TaskID, p.TaskID, p.Since, p.Since});
  if (!rows) return Fail(Errorf("query ledger runs: %w", rows.error()));
  std::vector<RunRow> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    out.push_back(RunRow{row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4), row.Int(5), row.Real(6),
                         row.Real(7), row.Int(8), row.Text(9), row.Text(10)});
  }
  return out;
}

}  // namespace zk::store
