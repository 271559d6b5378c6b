// The counts behind the metrics exposition: five grouped, read-only
// queries, one after the other.
#include "store/metrics.h"
#include "base/format.h"
#include "store/events_internal.h"
#include "store/metrics_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks_internal.h"

namespace zk::store {

using base::Errorf;

// The first failing query or row ends the call with an error that names its metric, so a partly
// filled snapshot is never returned. The context is checked once, before any query, and a
// cancelled one is reported under the first metric's name.
Result<wire::MetricsSnapshot> MetricsSnapshot(Store& s, const base::Context& ctx) {
  wire::MetricsSnapshot m;
  if (Error e = ctx.Err()) return base::Fail(Errorf("metrics: tasks by project and status: %w", e));

  auto tasks = db(s).Query(
      "SELECT COALESCE(project, ''), COALESCE(status, ''), COUNT(*) FROM tasks "
      "GROUP BY COALESCE(project, ''), COALESCE(status, '') ORDER BY 1, 2");
  if (!tasks) return base::Fail(Errorf("metrics: tasks by project and status: %w", tasks.error()));
  for (const Row& row : *tasks) {
    RowReader c(row);
    // Braces evaluate their items from left to right, which ties the reads to the column order of
    // the SELECT. Parentheses would not guarantee that order.
    wire::ProjectStatusCount n{c.Text(), c.Text(), c.Int()};
    // Checked before the row joins the list, so a row the reader rejects fails the whole snapshot
    // instead of adding a wrong count.
    if (auto r = c.Done(); !r) return base::Fail(Errorf("metrics: tasks by project and status: %w", r.error()));
    m.TasksByProjectStatus.push_back(std::move(n));
  }

  auto queued = db(s).Query(
      "SELECT COALESCE(priority, 0), COUNT(*) FROM tasks WHERE status = 'queued' "
      "GROUP BY COALESCE(priority, 0) ORDER BY 1");
  if (!queued) return base::Fail(Errorf("metrics: queue depth by priority: %w", queued.error()));
  // A NULL priority falls into group 0: queued tasks with priorities 2, NULL and 0 give a count of
  // 2 for priority 0 and of 1 for priority 2.
  for (const Row& row : *queued) {
    RowReader c(row);
    wire::PriorityCount n{c.Int(), c.Int()};
    if (auto r = c.Done(); !r) return base::Fail(Errorf("metrics: queue depth by priority: %w", r.error()));
    m.QueuedByPriority.push_back(std::move(n));
  }

  // An outer join: spend whose task is missing still counts, under "".
  auto ledger = db(s).Query("SELECT COALESCE(t.project, ''), COALESCE(l.stage, ''), COALESCE(SUM(" +
                            ledgerTokensSQL("l.tokens_in") + "), 0), COALESCE(SUM(" + ledgerTokensSQL("l.tokens_out") +
                            "), 0) FROM ledger l LEFT JOIN tasks t ON t.id = l.task_id "
                            "GROUP BY COALESCE(t.project, ''), COALESCE(l.stage, '') ORDER BY 1, 2");
  if (!ledger) return base::Fail(Errorf("metrics: ledger tokens: %w", ledger.error()));
  // SUM over nothing but NULLs is itself NULL, so the outer COALESCE turns such a group into 0
  // tokens.
  for (const Row& row : *ledger) {
    RowReader c(row);
    wire::LedgerTokens n{c.Text(), c.Text(), c.Int(), c.Int()};
    if (auto r = c.Done(); !r) return base::Fail(Errorf("metrics: ledger tokens: %w", r.error()));
    m.LedgerTokens.push_back(std::move(n));
  }

  // A pipeline whose status is NULL passes the filter as "" and gets a count of its own.
  auto outcomes = db(s).Query(std::string(kPipelineOutcomesSQL));
  if (!outcomes) return base::Fail(Errorf("metrics: pipeline outcomes: %w", outcomes.error()));
  for (const Row& row : *outcomes) {
    RowReader c(row);
    wire::LabelCount n{c.Text(), c.Int()};
    if (auto r = c.Done(); !r) return base::Fail(Errorf("metrics: pipeline outcomes: %w", r.error()));
    m.PipelineOutcomes.push_back(std::move(n));
  }

  // The two values fill the instr tests, where a result of 1 means the text stands at the very
  // start. A land task whose result only mentions such a text further on still counts.
  auto lands = db(s).Query(std::string(kLandsByProjectSQL), {kRetiredByPipelineCancel, kRetiredWhileQueued});
  if (!lands) return base::Fail(Errorf("metrics: lands by project: %w", lands.error()));
  for (const Row& row : *lands) {
    RowReader c(row);
    wire::LabelCount n{c.Text(), c.Int()};
    if (auto r = c.Done(); !r) return base::Fail(Errorf("metrics: lands by project: %w", r.error()));
    m.LandsByProject.push_back(std::move(n));
  }

  return m;
}

}  // namespace zk::store
