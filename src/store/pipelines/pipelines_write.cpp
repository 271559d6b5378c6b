// Pipeline rows as the reactor writes them: starting a pipeline for a
// queued parent, the setters and the attempt counters.
#include "base/format.h"
#include "store/audit/audit.h"
#include "store/events_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

namespace {

// An UPDATE of one row that sets updated too; no row wraps no-rows.
Result<> updatePipeline(Querier& q, std::string_view parent, const std::string& sets, Params params,
                        const std::string& failed, const std::string& missing) {
  // The parent is bound last, so params must hold the values for the placeholders in sets and then
  // the time. For "status = ?" the caller passes {status, now}, and the bound list becomes status,
  // now, parent.
  params.emplace_back(parent);
  // sets becomes part of the SQL text, so callers build it from literals and columnOf names and
  // pass the values through params.
  auto r = q.Exec("UPDATE pipelines SET " + sets + ", updated = ? WHERE parent_task = ?", params);
  if (!r) return Fail(Errorf(failed, r.error()));
  // SQLite counts a matched row even when its new values equal the old ones, so zero means that no
  // row has this parent_task.
  if (r->RowsAffected == 0) return Fail(Errorf(missing, parent, base::ErrNoRows()));
  return {};
}

// Maps the enum to a fixed column name, which lets setPipelineField put the name into SQL text
// without taking it from a caller's string.
const char* columnOf(pipelineField f) {
  switch (f) {
    case pipelineField::draftTask:
      return "draft_task";
    case pipelineField::reviewTask:
      return "review_task";
    case pipelineField::templateName:
      return "template";
  }
  return "template";
}

}  // namespace

// True means that the parent went from queued to blocked and its pipeline row was added, both
// committed together. False without an error means that nothing was changed, either because the
// parent was not queued or because the insert was skipped.
Result<bool> StartPipelineIfQueued(Store& s, const base::Context& ctx, std::string_view parent,
                                   std::string_view template_name) {
  if (Error e = ctx.Err()) return Fail(Errorf("start pipeline: %w", e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("start pipeline: %w", tx.error()));
  // One clock reading gives the task and the pipeline row the same time.
  int64_t now = unixNow(s);
  // The status test sits in the UPDATE itself, so checking and claiming are one step. A second
  // call finds the parent blocked and matches no row.
  auto moved =
      (*tx)->Exec("UPDATE tasks SET status = 'blocked', updated = ? WHERE id = ? AND status = 'queued'", {now, parent});
  if (!moved) return Fail(Errorf("start pipeline: %w", moved.error()));
  // An unknown parent ends here too, as it also matches no row.
  if (moved->RowsAffected == 0) return false;
  // OR IGNORE reports a constraint conflict as zero rows and not as an error, which the check
  // below turns into false.
  auto added = (*tx)->Exec("INSERT OR IGNORE INTO pipelines (parent_task, template, updated) VALUES (?, ?, ?)",
                           {parent, template_name, now});
  if (!added) return Fail(Errorf("start pipeline: %w", added.error()));
  if (added->RowsAffected == 0) return false;  // the rollback leaves the parent queued
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("start pipeline: %w", r.error()));
  return true;
}

// Adds the row without reading or changing the parent's status, unlike StartPipelineIfQueued. A
// skipped insert still answers success, so the caller cannot tell whether the row is new, and an
// existing row keeps its template.
Result<> StartPipeline(Store& s, const base::Context& ctx, std::string_view parent, std::string_view template_name) {
  if (Error e = ctx.Err()) return Fail(Errorf("start pipeline: %w", e));
  auto r = db(s).Exec("INSERT OR IGNORE INTO pipelines (parent_task, template, updated) VALUES (?, ?, ?)",
                      {parent, template_name, unixNow(s)});
  if (!r) return Fail(Errorf("start pipeline: %w", r.error()));
  return {};
}

// Common path of the text setters. For draftTask it builds "draft_task = ?" and errors that start
// with "set pipeline draft_task"; a parent without a row gives an error wrapping ErrNoRows.
Result<> setPipelineField(Store& s, const base::Context& ctx, std::string_view parent, pipelineField field,
                          std::string_view value) {
  // Resolved before the context check because the cancellation error names the column too.
  std::string column = columnOf(field);
  if (Error e = ctx.Err()) return Fail(Errorf("set pipeline %s: %w", column, e));
  // The column also goes into the two format strings, so a name from columnOf must not contain a
  // percent sign.
  return updatePipeline(db(s), parent, column + " = ?", {value, unixNow(s)}, "set pipeline " + column + ": %w",
                        "set pipeline " + column + " for %q: %w");
}

// SetDraftVerdict matches only a row with a non-empty draft_task, so storing an empty id here
// makes later verdicts fail with no-rows.
Result<> SetDraftTask(Store& s, const base::Context& ctx, std::string_view parent, std::string_view task_id) {
  return setPipelineField(s, ctx, parent, pipelineField::draftTask, task_id);
}

// A non-empty id also rules out stall recovery, since evaluateStall requires that no review task
// is set.
Result<> SetReviewTask(Store& s, const base::Context& ctx, std::string_view parent, std::string_view task_id) {
  return setPipelineField(s, ctx, parent, pipelineField::reviewTask, task_id);
}

// evaluateStall compares this text with its decomposition template names, so a change here can
// decide whether a stalled parent may be recovered.
Result<> SetPipelineTemplate(Store& s, const base::Context& ctx, std::string_view parent,
                             std::string_view template_name) {
  return setPipelineField(s, ctx, parent, pipelineField::templateName, template_name);
}

Result<> SetReviewStage(Store& s, const base::Context& ctx, std::string_view parent, int64_t index) {
  if (Error e = ctx.Err()) return Fail(Errorf("set pipeline review_stage: %w", e));
  return updatePipeline(db(s), parent, "review_stage = ?", {index, unixNow(s)}, "set pipeline review_stage: %w",
                        "set pipeline review_stage for %q: %w");
}

// Takes the Querier and the time from the caller so that it can run inside a larger transaction.
// Checking the context and committing are left to that caller.
Result<> setPipelineStatusOn(Querier& q, int64_t now, std::string_view parent, std::string_view status) {
  return updatePipeline(q, parent, "status = ?", {status, now}, "set pipeline status: %w",
                        "set pipeline status for %q: %w");
}

Result<> SetPipelineStatus(Store& s, const base::Context& ctx, std::string_view parent, std::string_view status) {
  if (Error e = ctx.Err()) return Fail(Errorf("set pipeline status: %w", e));
  return setPipelineStatusOn(db(s), unixNow(s), parent, status);
}

// Stores the outcome and the detail as one text: passed=false with "no tests" becomes "failed:no
// tests". A missing row and a row without a draft task give the same no-rows error.
Result<> SetDraftVerdict(Store& s, const base::Context& ctx, std::string_view parent, bool passed,
                         std::string_view detail, wire::AuditEntry* audit) {
  if (Error e = ctx.Err()) return Fail(Errorf("set draft verdict: %w", e));
  std::string verdict = (passed ? "passed:" : "failed:") + std::string(detail);
  // The callback must use the Querier it is handed, and its bool tells WithChangeAudit whether a
  // row changed.
  auto set = WithChangeAudit(s, audit, [&](Querier& q) -> Result<bool> {
    // The draft_task condition also leaves out NULL, because comparing NULL with '' is not true in
    // SQL.
    auto r = q.Exec("UPDATE pipelines SET draft_verdict = ?, updated = ? WHERE parent_task = ? AND draft_task != ''",
                    {verdict, unixNow(s), parent});
    // Passed on bare because the caller's side adds the "set draft verdict" prefix, which would
    // otherwise appear twice.
    if (!r) return Fail(r.error());
    return r->RowsAffected > 0;
  });
  if (!set) return Fail(Errorf("set draft verdict: %w", set.error()));
  if (!*set) return Fail(Errorf("set draft verdict for %q: %w", parent, base::ErrNoRows()));
  return {};
}

// The addition happens inside the UPDATE, so two callers cannot both read the same old count and
// lose a step.
Result<> IncrementAttempts(Store& s, const base::Context& ctx, std::string_view parent) {
  if (Error e = ctx.Err()) return Fail(Errorf("increment pipeline attempts: %w", e));
  return updatePipeline(db(s), parent, "attempts = attempts + 1", {unixNow(s)}, "increment pipeline attempts: %w",
                        "increment pipeline attempts for %q: %w");
}

Result<> IncrementContinuations(Store& s, const base::Context& ctx, std::string_view parent) {
  if (Error e = ctx.Err()) return Fail(Errorf("increment pipeline continuations: %w", e));
  return updatePipeline(db(s), parent, "continuations = continuations + 1", {unixNow(s)},
                        "increment pipeline continuations: %w", "increment pipeline continuations for %q: %w");
}

// Counts first and records the event second, as two separate statements. When the event fails the
// count has already moved, so calling again after that error counts the same failure twice.
Result<> IncrementOperationalAttempts(Store& s, const base::Context& ctx, std::string_view parent,
                                      std::string_view fail_class, std::string_view worker) {
  if (Error e = ctx.Err()) return Fail(Errorf("increment pipeline operational attempts: %w", e));
  if (auto r = updatePipeline(db(s), parent, "operational_attempts = operational_attempts + 1", {unixNow(s)},
                              "increment pipeline operational attempts: %w",
                              "increment pipeline operational attempts for %q: %w");
      !r)
    return r;
  if (auto r = appendEventOn(db(s), unixNow(s), "pipeline.operational", parent, worker, fail_class); !r)
    return Fail(Errorf("record operational retry for %q (the counter IS spent): %w", parent, r.error()));
  return {};
}

// Keeps the list in two forms, encoded in the pipeline row and as one side-table row per id. The
// caller must supply a transaction, as SetSubtasks does, or a failure midway leaves the two forms
// different.
Result<> setSubtasksOn(Querier& q, int64_t now, std::string_view parent, const wire::StrList& ids) {
  // Encoding comes first so that a list that cannot be encoded fails before any write.
  auto text = wire::EncodeStrList(ids);
  if (!text) return Fail(Errorf("set pipeline subtasks: %w", text.error()));
  // An unknown parent stops here with no-rows, before the side table is touched.
  if (auto r = updatePipeline(q, parent, "subtasks = ?", {*text, now}, "set pipeline subtasks: %w",
                              "set pipeline subtasks for %q: %w");
      !r)
    return r;
  // The side table answers which pipeline lists a subtask without reading
  // every row.
  if (auto r = q.Exec("DELETE FROM pipeline_subtasks WHERE parent_task = ?", {parent}); !r)
    return Fail(Errorf("set pipeline subtasks: %w", r.error()));
  // An empty list inserts nothing, so after the DELETE the parent has no side-table rows. OR
  // IGNORE lets a repeated id pass without failing the whole list.
  for (const std::string& id : ids) {
    if (auto r = q.Exec("INSERT OR IGNORE INTO pipeline_subtasks (subtask, parent_task) VALUES (?, ?)", {id, parent});
        !r)
      return Fail(Errorf("set pipeline subtasks: %w", r.error()));
  }
  return {};
}

Result<> SetSubtasks(Store& s, const base::Context& ctx, std::string_view parent, const wire::StrList& ids) {
  if (Error e = ctx.Err()) return Fail(Errorf("set pipeline subtasks: %w", e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("set pipeline subtasks: %w", tx.error()));
  // The error already carries the "set pipeline subtasks" prefix, so it is returned as it is, with
  // the transaction uncommitted.
  if (auto r = setSubtasksOn(**tx, unixNow(s), parent, ids); !r) return r;
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("set pipeline subtasks: %w", r.error()));
  return {};
}

}  // namespace zk::store
