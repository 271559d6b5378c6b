// Pipeline rows as they are read: lookups by member task and by status, the
// operational failures a row recorded.
#include "store/pipelines/pipelines.h"
#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::OperationalFailure;
using wire::Pipeline;

// Answers questions about pipelines from the database: which row a task belongs to, which rows
// have a status, which operational failures were recorded, and whether a task's dependencies still
// block it. Row reads share this column list and scanPipeline, which takes the columns in the same
// order, so a column added to one must be added at the same place in the other. Subtask lookups go
// through the pipeline_subtasks table, which migratePipelineLookups creates and fills from the
// subtasks column, so that migration must run before them.
const char* const kPipelineColumns =
    "parent_task, COALESCE(template, ''), COALESCE(draft_task, ''), COALESCE(review_task, ''), "
    "COALESCE(attempts, 0), COALESCE(status, ''), COALESCE(updated, 0), COALESCE(review_stage, 0), "
    "COALESCE(continuations, 0), subtasks, COALESCE(draft_verdict, ''), COALESCE(operational_attempts, 0)";

// Without the ORDER BY, the status index could hand the rows back in another order than the one
// they were started in.
const std::string kPipelinesByStatusQuery =
    std::string("SELECT ") + kPipelineColumns + " FROM pipelines WHERE status = ? ORDER BY rowid";
// If rows 4 and 9 both list the subtask, MIN picks 4. If none does, MIN gives NULL, which equals
// no rowid, so the result is empty rather than an error.
const std::string kPipelineBySubtaskQuery =
    std::string("SELECT ") + kPipelineColumns +
    " FROM pipelines WHERE rowid = (SELECT MIN(p.rowid) FROM pipeline_subtasks m "
    "JOIN pipelines p ON p.parent_task = m.parent_task WHERE m.subtask = ?)";

Result<Pipeline> scanPipeline(const Row& row) {
  RowReader c(row);
  Pipeline p;
  p.ParentTask = c.Text();
  p.Template = c.Text();
  p.DraftTask = c.Text();
  p.ReviewTask = c.Text();
  p.Attempts = c.Int();
  p.Status = c.Text();
  p.Updated = c.Int();
  p.ReviewStage = c.Int();
  p.Continuations = c.Int();
  // Takes the tenth column from the same reader, so it has to stay between Continuations and
  // DraftVerdict. The column has no COALESCE, so a NULL reaches scanStrList as it is.
  auto subtasks = scanStrList(c);
  if (!subtasks) return Fail(subtasks.error());
  p.Subtasks = std::move(*subtasks);
  p.DraftVerdict = c.Text();
  p.OperationalAttempts = c.Int();
  return c.Done(std::move(p));
}

namespace {

// One row by a fixed key column; errors wrap the no-rows condition.
Result<Pipeline> pipelineBy(Db& db, const base::Context& ctx, const char* where, std::string_view id,
                            const char* prefix) {
  if (Error e = ctx.Err()) return Fail(Errorf(prefix, id, e));
  // The column name is joined into the SQL and must be a fixed literal, as it is in the three
  // callers; only the id is bound.
  auto row = db.QueryRow(std::string("SELECT ") + kPipelineColumns + " FROM pipelines WHERE " + where + " = ?", {id});
  if (!row) return Fail(Errorf(prefix, id, row.error()));
  auto p = scanPipeline(*row);
  if (!p) return Fail(Errorf(prefix, id, p.error()));
  return p;
}

}  // namespace

Result<Pipeline> PipelineFor(Store& s, const base::Context& ctx, std::string_view parent) {
  return pipelineBy(db(s), ctx, "parent_task", parent, "pipeline for %q: %w");
}

Result<Pipeline> PipelineByDraftTask(Store& s, const base::Context& ctx, std::string_view task_id) {
  return pipelineBy(db(s), ctx, "draft_task", task_id, "pipeline by draft task %q: %w");
}

Result<Pipeline> PipelineByReviewTask(Store& s, const base::Context& ctx, std::string_view task_id) {
  return pipelineBy(db(s), ctx, "review_task", task_id, "pipeline by review task %q: %w");
}

Result<Pipeline> PipelineByTaskID(Store& s, const base::Context& ctx, std::string_view task_id) {
  // The roles are tried from parent to draft to review, and the first hit is the answer even if
  // another row lists the same task as a subtask.
  if (auto p = PipelineFor(s, ctx, task_id)) return p;
  if (auto p = PipelineByDraftTask(s, ctx, task_id)) return p;
  if (auto p = PipelineByReviewTask(s, ctx, task_id)) return p;
  // The lookups above drop their errors here, so an ended context has to be noticed again to be
  // reported as such.
  if (Error e = ctx.Err()) return Fail(Errorf("scan pipelines for subtask %q: %w", task_id, e));
  // The side table names the rows that list the subtask; the first one
  // started wins, as a walk of the table in its order would find.
  auto rows = db(s).Query(kPipelineBySubtaskQuery, {task_id});
  if (!rows) return Fail(Errorf("scan pipelines for subtask %q: %w", task_id, rows.error()));
  // Query answers an empty list where QueryRow would give an error, so the no-rows condition is
  // wrapped by hand; templateForTask relies on finding it.
  if (rows->empty()) return Fail(Errorf("pipeline for task %q: %w", task_id, base::ErrNoRows()));
  auto p = scanPipeline(rows->front());
  if (!p) return Fail(Errorf("scan pipeline for subtask: %w", p.error()));
  return p;
}

Result<std::string> templateForTask(Store& s, const base::Context& ctx, std::string_view task_id) {
  auto p = PipelineByTaskID(s, ctx, task_id);
  if (p) return p->Template;
  // Belonging to no pipeline is not a failure: the template is then empty. Other errors are passed
  // on with the task's id.
  if (base::Is(p.error(), base::ErrNoRows())) return std::string();
  return Fail(Errorf("template for task %q: %w", task_id, p.error()));
}

// Can run on each start. The indexes use IF NOT EXISTS, while the side table is created and filled
// only when it is absent, since its presence marks the fill as done.
Result<> migratePipelineLookups(Querier& q) {
  // clang-format off
  const std::pair<const char*, const char*> indexes[] = {
      {"CREATE INDEX IF NOT EXISTS idx_pipelines_status ON pipelines(status)", "migrate idx_pipelines_status: %w"},
      {"CREATE INDEX IF NOT EXISTS idx_pipelines_draft_task ON pipelines(draft_task)",
       "migrate idx_pipelines_draft_task: %w"},
      {"CREATE INDEX IF NOT EXISTS idx_pipelines_review_task ON pipelines(review_task)",
       "migrate idx_pipelines_review_task: %w"},
  };
  // clang-format on
  for (const auto& [sql, prefix] : indexes) {
    if (auto r = q.Exec(sql); !r) return Fail(Errorf(prefix, r.error()));
  }
  // Must be asked before the steps below, because afterwards the table exists in either case and
  // could no longer tell a first run from a later one.
  auto exists = q.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'pipeline_subtasks'");
  if (!exists) return Fail(Errorf("migrate pipeline_subtasks: %w", exists.error()));
  auto tables = onlyInt(*exists);
  if (!tables) return Fail(Errorf("migrate pipeline_subtasks: %w", tables.error()));
  // A later run stops here, so the old lists are not copied again over a table that is now written
  // along with the column.
  if (*tables > 0) return {};
  // clang-format off
  const char* steps[] = {
      // One row per listed subtask and the pipeline that lists it; written
      // with the subtasks column by SetSubtasks.
      "CREATE TABLE pipeline_subtasks (subtask TEXT NOT NULL, parent_task TEXT NOT NULL, "
      "PRIMARY KEY (subtask, parent_task)) WITHOUT ROWID",
      "CREATE INDEX IF NOT EXISTS idx_pipeline_subtasks_parent ON pipeline_subtasks(parent_task)",
      // A subtasks text that is not a JSON list lists nothing.
      "INSERT OR IGNORE INTO pipeline_subtasks (subtask, parent_task) "
      "SELECT j.value, p.parent_task FROM pipelines p, json_each(CASE WHEN json_valid(p.subtasks) THEN "
      "CASE WHEN json_type(p.subtasks) = 'array' THEN p.subtasks END END) j WHERE j.type = 'text'",
  };
  // clang-format on
  for (const char* sql : steps) {
    // The order matters: the table must exist before it is indexed and filled. In the fill, a list
    // such as ["a","a",3] leaves one row for a, since OR IGNORE drops the repeat and the type
    // filter drops the number. For text that is not a list the CASE gives NULL, and json_each
    // yields no rows.
    if (auto r = q.Exec(sql); !r) return Fail(Errorf("migrate pipeline_subtasks: %w", r.error()));
  }
  return {};
}

// The same lookup as PipelineFor, with the same error text, but read through the querier it is
// handed instead of the store's own handle, and without a context check.
Result<Pipeline> pipelineForOn(Querier& q, std::string_view parent) {
  auto row = q.QueryRow(std::string("SELECT ") + kPipelineColumns + " FROM pipelines WHERE parent_task = ?", {parent});
  if (!row) return Fail(Errorf("pipeline for %q: %w", parent, row.error()));
  auto p = scanPipeline(*row);
  if (!p) return Fail(Errorf("pipeline for %q: %w", parent, p.error()));
  return p;
}

namespace {

// The rows of one status in the order they were started.
// A row that does not decode fails the listing unless skipped collects it.
template <class Wrap>
Result<std::vector<Pipeline>> pipelinesWithStatus(Db& db, const base::Context& ctx, std::string_view status, Wrap wrap,
                                                  std::vector<SkippedRow>* skipped = nullptr) {
  // wrap gives context and query errors the caller's wording; a row that does not decode gets the
  // scan prefix instead.
  if (Error e = ctx.Err()) return Fail(wrap(e));
  auto rows = db.Query(kPipelinesByStatusQuery, {status});
  if (!rows) return Fail(wrap(rows.error()));
  std::vector<Pipeline> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto p = scanPipeline(r);
    if (!p) {
      if (!skipped) return Fail(Errorf("scan pipeline: %w", p.error()));
      // Column 0 is parent_task, read straight from the raw row because the decoded pipeline is
      // not available after a failure.
      skipped->push_back(SkippedRow{r.Text(0), Errorf("scan pipeline: %w", p.error())});
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

Result<std::vector<Pipeline>> ActivePipelines(Store& s, const base::Context& ctx) {
  return pipelinesWithStatus(db(s), ctx, "active", [](const Error& e) { return Errorf("active pipelines: %w", e); });
}

Result<PipelineListing> ActivePipelinesSkippingUndecodable(Store& s, const base::Context& ctx) {
  PipelineListing out;
  // Only decoding failures go to Skipped. An ended context or a failed query still fails the whole
  // listing.
  auto list = pipelinesWithStatus(
      db(s), ctx, "active", [](const Error& e) { return Errorf("active pipelines: %w", e); }, &out.Skipped);
  if (!list) return Fail(list.error());
  out.Pipelines = std::move(*list);
  return out;
}

Result<std::vector<Pipeline>> PipelinesByStatus(Store& s, const base::Context& ctx, std::string_view status) {
  // Capturing status by reference is fine because wrap is called only before pipelinesWithStatus
  // returns.
  return pipelinesWithStatus(db(s), ctx, status,
                             [&](const Error& e) { return Errorf("pipelines by status %q: %w", status, e); });
}

Result<std::vector<OperationalFailure>> OperationalFailures(Store& s, const base::Context& ctx,
                                                            std::string_view parent) {
  if (Error e = ctx.Err()) return Fail(Errorf("operational failures for %q: %w", parent, e));
  // +kind: the task's few events are found by its index, not among a kind's many.
  auto rows = db(s).Query(
      "SELECT COALESCE(data,''), COALESCE(worker_id,''), ts FROM events "
      "WHERE +kind = 'pipeline.operational' AND task_id = ? ORDER BY ts ASC, id ASC",
      {parent});
  // A parent without such events is no error; it gets an empty list.
  if (!rows) return Fail(Errorf("operational failures for %q: %w", parent, rows.error()));
  std::vector<OperationalFailure> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    OperationalFailure o;
    // The event's data column holds the failure class; the reads follow the SELECT order of data,
    // worker_id, ts.
    o.Class = c.Text();
    o.Worker = c.Text();
    o.At = c.Int();
    if (auto r = c.Done(); !r) return Fail(Errorf("operational failures for %q: %w", parent, r.error()));
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

// Answers an empty string when the dependency is done and a readable reason when it blocks; an
// error means the question could not be answered.
Result<std::string> depBlockReason(Store& s, const std::string& dep) {
  // The EXISTS column is 1 when the dependency is itself the parent of a cancelled pipeline, which
  // its own task status need not show.
  auto row = db(s).QueryRow(
      "SELECT COALESCE(status, ''), COALESCE(result_ref, ''), "
      "EXISTS (SELECT 1 FROM pipelines WHERE parent_task = tasks.id AND status = 'cancelled') "
      "FROM tasks WHERE id = ?",
      {dep});
  if (!row) {
    // A missing task blocks with a reason instead of failing the read, so the caller can tell it
    // from a database error.
    if (base::Is(row.error(), base::ErrNoRows())) return base::Sprintf("dependency %s does not exist", dep);
    return Fail(Errorf("dep %q: %w", dep, row.error()));
  }
  RowReader c(*row);
  const std::string status = c.Text();
  const std::string result_ref = c.Text();
  const bool pipeline_cancelled = c.Int() != 0;
  if (auto r = c.Done(); !r) return Fail(Errorf("dep %q: %w", dep, r.error()));
  // Tested before the status, so a dependency marked done still blocks if its pipeline was
  // cancelled or its result is a retired one.
  if (pipeline_cancelled || IsRetiredResult(result_ref)) return base::Sprintf("dependency %s was cancelled", dep);
  if (status == "failed") return base::Sprintf("dependency %s failed", dep);
  if (status == "done") return std::string();
  // Covers the remaining statuses: a queued task T gives "dependency T is queued, not done".
  return base::Sprintf("dependency %s is %s, not done", dep, status);
}

}  // namespace

Result<std::string> DepsBlockReason(Store& s, const base::Context&, const wire::StrList& deps) {
  // Stops at the first dependency that blocks. With a done, b failed and c queued, the answer
  // names b and c is not read. An empty list blocks nothing.
  for (const auto& dep : deps) {
    auto reason = depBlockReason(s, dep);
    if (!reason) return Fail(reason.error());
    if (!reason->empty()) return reason;
  }
  return std::string();
}

Result<bool> DepsDone(Store& s, const base::Context& ctx, const wire::StrList& deps) {
  auto reason = DepsBlockReason(s, ctx, deps);
  if (!reason) return Fail(reason.error());
  // An empty reason is the only sign of success, so a task without dependencies counts as done.
  return reason->empty();
}

}  // namespace zk::store
