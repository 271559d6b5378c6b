// Pipeline rows as the store core reads them: lookups by member task.
#include "base/format.h"
#include "base/text.h"
#include "store/pipelines.h"
#include "store/pipelines_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// Reads pipeline rows through one shared column list, which scanPipeline decodes by position.
// Three lookups each match one key column through pipelineBy; PipelineByTaskID tries them in turn,
// then walks the table for a row that lists the task, and templateForTask builds on that. The
// column order here is tied to the indexes in scanPipeline: subtasks must stay tenth, because it
// is read as r[9].
const char* const kPipelineColumns =
    "parent_task, COALESCE(template, ''), COALESCE(draft_task, ''), COALESCE(review_task, ''), "
    "COALESCE(attempts, 0), COALESCE(status, ''), COALESCE(updated, 0), COALESCE(review_stage, 0), "
    "COALESCE(continuations, 0), subtasks, COALESCE(draft_verdict, ''), COALESCE(operational_attempts, 0)";

Result<Pipeline> scanPipeline(const Row& r) {
  Pipeline p;
  p.ParentTask = r.Text(0);
  p.Template = r.Text(1);
  p.DraftTask = r.Text(2);
  p.ReviewTask = r.Text(3);
  p.Attempts = r.Int(4);
  p.Status = r.Text(5);
  p.Updated = r.Int(6);
  p.ReviewStage = r.Int(7);
  p.Continuations = r.Int(8);
  // Selected without COALESCE, so scanStrList gets the column as stored, NULL included; if it
  // fails, the whole row fails.
  auto subtasks = scanStrList(r[9]);
  if (!subtasks) return Fail(subtasks.error());
  p.Subtasks = std::move(*subtasks);
  p.DraftVerdict = r.Text(10);
  p.OperationalAttempts = r.Int(11);
  return p;
}

std::string refValue(const StrList& refs, std::string_view prefix) {
  for (const std::string& ref : refs) {
    // The first match wins even when its value is blank, so an empty answer means either no match
    // or nothing after the prefix.
    if (ref.starts_with(prefix)) return base::TrimSpace(std::string_view(ref).substr(prefix.size()));
  }
  return "";
}

namespace {

// One row by a fixed key column; errors wrap the no-rows condition.
Result<Pipeline> pipelineBy(Db& db, const Ctx& ctx, const char* where, std::string_view id, const char* prefix) {
  if (Error e = ctx.Err()) return Fail(Errorf(prefix, id, e));
  // The column name becomes part of the SQL text, so it must come from a literal as in the callers
  // below; the id is bound.
  auto row = db.QueryRow(std::string("SELECT ") + kPipelineColumns + " FROM pipelines WHERE " + where + " = ?", {id});
  if (!row) return Fail(Errorf(prefix, id, row.error()));
  auto p = scanPipeline(*row);
  if (!p) return Fail(Errorf(prefix, id, p.error()));
  return p;
}

}  // namespace

Result<Pipeline> PipelineFor(Store& s, const Ctx& ctx, std::string_view parent) {
  return pipelineBy(db(s), ctx, "parent_task", parent, "pipeline for %q: %w");
}

Result<Pipeline> PipelineByDraftTask(Store& s, const Ctx& ctx, std::string_view task_id) {
  return pipelineBy(db(s), ctx, "draft_task", task_id, "pipeline by draft task %q: %w");
}

Result<Pipeline> PipelineByReviewTask(Store& s, const Ctx& ctx, std::string_view task_id) {
  return pipelineBy(db(s), ctx, "review_task", task_id, "pipeline by review task %q: %w");
}

Result<Pipeline> PipelineByTaskID(Store& s, const Ctx& ctx, std::string_view task_id) {
  // The order decides when a task fits several roles: parent, then draft, then review, then a
  // listed subtask.
  if (auto p = PipelineFor(s, ctx, task_id)) return p;
  if (auto p = PipelineByDraftTask(s, ctx, task_id)) return p;
  if (auto p = PipelineByReviewTask(s, ctx, task_id)) return p;
  // The errors of the three lookups are not kept, so an ended context is asked for again before
  // the whole table is read.
  if (Error e = ctx.Err()) return Fail(Errorf("scan pipelines for subtask %q: %w", task_id, e));
  auto rows = db(s).Query(std::string("SELECT ") + kPipelineColumns + " FROM pipelines");
  if (!rows) return Fail(Errorf("scan pipelines for subtask %q: %w", task_id, rows.error()));
  for (const Row& r : *rows) {
    auto p = scanPipeline(r);
    if (!p) return Fail(Errorf("scan pipeline for subtask: %w", p.error()));
    // The walk ends at the first row that lists the task; a row before it that does not decode
    // ends it with an error.
    if (Contains(p->Subtasks, task_id)) return p;
  }
  return Fail(Errorf("pipeline for task %q: %w", task_id, base::ErrNoRows()));
}

Result<std::string> templateForTask(Store& s, const Ctx& ctx, std::string_view task_id) {
  auto p = PipelineByTaskID(s, ctx, task_id);
  if (p) return p->Template;
  // A task outside any pipeline is a normal answer here, the empty string, which a row with a NULL
  // template gives too.
  if (base::Is(p.error(), base::ErrNoRows())) return std::string();
  return Fail(Errorf("template for task %q: %w", task_id, p.error()));
}

}  // namespace zk::store
