// What the reactor and the API steer retries with, and the operator's repair
// of a pipeline stranded by an unreviewable draft.
#include "store/tasks/retry.h"
#include "base/format.h"
#include "store/audit/audit.h"
#include "store/events_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks_internal.h"
#include "wire/resultref.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// It also covers an empty id, a draft outside any pipeline, a cancelled pipeline and a row that
// changed after the checks. Callers should match it with base::Is, since the text around it
// varies.
ZK_FIXED_ERROR(ErrNotStrandedDraft, "task is not a stranded draft: its parent did not fail with an unreviewable ref")

namespace {

// The repair matches this prefix twice, with starts_with in C++ and with substr in SQL, so a
// parent's ref has to begin with exactly these bytes. It is plain ASCII, so its size of 16 is also
// the 16 characters that SQL counts.
constexpr std::string_view kNoReviewOpened = "no review opened";

// One update of a single row by id; a missing row is not found.
Result<> setOne(Querier& db, const base::Context& ctx, std::string_view sql, Params params, std::string_view id,
                std::string_view db_prefix, std::string_view missing_prefix) {
  // The two formats take different arguments: db_prefix holds one %w, while missing_prefix holds
  // the id and then a %w. Swapping them at a call site would garble the message.
  if (Error e = ctx.Err()) return Fail(Errorf(db_prefix, e));
  auto up = db.Exec(sql, params);
  if (!up) return Fail(Errorf(db_prefix, up.error()));
  // The count is of rows matched by the WHERE clause, so storing the value a row already has still
  // succeeds and only an unknown id ends here.
  if (up->RowsAffected == 0) return Fail(Errorf(missing_prefix, id, base::ErrNoRows()));
  return {};
}

}  // namespace

// worker_id is not looked up in workers. An empty string is stored like any other value and so
// replaces an earlier choice.
Result<> SetTaskAvoidWorker(Store& s, const base::Context& ctx, std::string_view id, std::string_view worker_id) {
  return setOne(db(s), ctx, "UPDATE tasks SET avoid_worker = ?, updated = ? WHERE id = ?", {worker_id, unixNow(s), id},
                id, "set task avoid_worker: %w", "set task avoid_worker for %q: %w");
}

Result<> SetTaskContextRefs(Store& s, const base::Context& ctx, std::string_view id, const wire::StrList& refs) {
  // Encoding comes before any database call, so a list that cannot be encoded leaves the row
  // untouched. The new list replaces the old one rather than being appended to it.
  auto text = wire::EncodeStrList(refs);
  if (!text) return Fail(Errorf("set task context_refs: %w", text.error()));
  return setOne(db(s), ctx, "UPDATE tasks SET context_refs = ?, updated = ? WHERE id = ?", {*text, unixNow(s), id}, id,
                "set task context_refs: %w", "set task context_refs for %q: %w");
}

// The project name is stored without checking that such a project exists.
Result<> UpdateTaskProject(Store& s, const base::Context& ctx, std::string_view id, std::string_view project,
                           wire::AuditEntry* audit) {
  auto set = WithChangeAudit(s, audit, [&](Querier& q) -> Result<bool> {
    // The update must go through q and not db(s), otherwise it would fall outside the transaction
    // that the audit row shares. Returning the error from the lambda is what reports the failed
    // change to WithChangeAudit.
    if (auto r = setOne(q, ctx, "UPDATE tasks SET project = ?, updated = ? WHERE id = ?", {project, unixNow(s), id}, id,
                        "update task project: %w", "update task %q project: %w");
        !r)
      return Fail(r.error());
    return true;
  });
  if (!set) return Fail(set.error());
  return {};
}

// until is stored as given and never compared with the current time, so deciding whether the hold
// has passed is left to the reader of the value.
Result<> SetWorkerUnavailableUntil(Store& s, const base::Context& ctx, std::string_view worker_id, int64_t until) {
  return setOne(db(s), ctx, "UPDATE workers SET unavailable_until = ? WHERE id = ?", {until, worker_id}, worker_id,
                "set worker unavailable_until: %w", "set worker unavailable_until for %q: %w");
}

Result<int64_t> WorkerUnavailableUntil(Store& s, const base::Context& ctx, std::string_view worker_id) {
  if (Error e = ctx.Err()) return Fail(Errorf("worker unavailable_until for %q: %w", worker_id, e));
  // A worker whose column is NULL reads as 0, while an unknown worker yields no row and therefore
  // an error; the two must not be confused.
  auto row = db(s).QueryRow("SELECT COALESCE(unavailable_until, 0) FROM workers WHERE id = ?", {worker_id});
  if (!row) return Fail(Errorf("worker unavailable_until for %q: %w", worker_id, row.error()));
  RowReader c(*row);
  return c.Done(c.Int());
}

Result<int64_t> LimitFailureRun(Store& s, const base::Context& ctx, std::string_view parent_id) {
  if (Error e = ctx.Err()) return Fail(Errorf("limit failure run for %q: %w", parent_id, e));
  // Newest means inserted last, by rowid, not finished last. Children in other states are filtered
  // out here, so a queued retry neither counts nor ends the run.
  auto rows = db(s).Query(
      "SELECT COALESCE(status, ''), COALESCE(fail_class, '') FROM tasks "
      "WHERE spawned_from = ? AND status IN ('done', 'failed') ORDER BY rowid DESC",
      {parent_id});
  if (!rows) return Fail(Errorf("limit failure run for %q: %w", parent_id, rows.error()));
  int64_t run = 0;
  for (const Row& row : *rows) {
    RowReader c(row);
    const std::string status = c.Text(), fail_class = c.Text();
    if (auto r = c.Done(); !r) return Fail(Errorf("limit failure run for %q: %w", parent_id, r.error()));
    // The first finished child that is not a limit failure ends the count. Read newest first,
    // limit, push, limit gives 1, and a newest child that is done gives 0 whatever lies behind it.
    if (status != "failed" || fail_class != "limit") break;
    ++run;
  }
  return run;
}

Result<> RepairStrandedResultRef(Store& s, const base::Context& ctx, std::string_view draft_id,
                                 std::string_view new_ref, std::string_view repaired_by, std::string_view reason) {
  // The arguments are checked before any query, so a call without a name or a reason fails the
  // same way whatever state the draft is in.
  if (repaired_by.empty() || reason.empty())
    return Fail(
        Errorf("repair %q: repairedBy and reason are required — a rewritten write-once field must say who "
               "and why",
               draft_id));
  if (auto r = wire::ValidateResultRef(new_ref); !r) return Fail(Errorf("repair %q: %w", draft_id, r.error()));
  if (Error e = ctx.Err()) return Fail(Errorf("repair %q: %w", draft_id, e));
  // An empty id would match every pipeline that has no draft yet.
  if (draft_id.empty()) return Fail(Errorf("repair %q: %w", draft_id, ErrNotStrandedDraft()));

  // The LEFT JOIN keeps a pipeline whose parent task row is gone. Its status then reads as empty
  // and the repair is refused as not stranded, instead of looking like a missing draft.
  auto row = db(s).QueryRow(
      "SELECT p.parent_task, COALESCE(t.status, ''), COALESCE(t.result_ref, ''), COALESCE(p.status, '') "
      "FROM pipelines p LEFT JOIN tasks t ON t.id = p.parent_task WHERE p.draft_task = ? LIMIT 1",
      {draft_id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) {
      // No task at all is not found; a task outside every pipeline's draft
      // is merely not stranded.
      auto task = db(s).QueryRow("SELECT 1 FROM tasks WHERE id = ?", {draft_id});
      if (!task) return Fail(Errorf("repair %q: %w", draft_id, task.error()));
      return Fail(Errorf("repair %q: %w", draft_id, ErrNotStrandedDraft()));
    }
    return Fail(Errorf("repair %q: %w", draft_id, row.error()));
  }
  RowReader c(*row);
  std::string parent = c.Text(), parent_status = c.Text(), parent_ref = c.Text();
  std::string pipeline_status = c.Text();
  if (auto r = c.Done(); !r) return Fail(Errorf("repair %q: %w", draft_id, r.error()));
  // Both halves are needed: a parent that failed for another reason, or one that carries the
  // prefix but has not failed, must stay as it is.
  if (parent_status != "failed" || !parent_ref.starts_with(kNoReviewOpened)) {
    // Only the message is shortened. A ref of 98 bytes is shown as its first 60 and an ellipsis,
    // while one of exactly 60 is shown whole.
    std::string shown = parent_ref.size() > 60 ? parent_ref.substr(0, 60) + "…" : parent_ref;
    return Fail(Errorf("repair %q: parent %s is %q with ref %q: %w", draft_id, parent, parent_status, shown,
                       ErrNotStrandedDraft()));
  }
  if (pipeline_status == "cancelled")
    return Fail(
        Errorf("repair %q: pipeline for parent %s is CANCELLED — repairing would silently reactivate work an "
               "operator deliberately stopped (forge #29). Un-cancel it explicitly first if that is intended: "
               "%w",
               draft_id, parent, ErrNotStrandedDraft()));

  // The new ref, the reopened parent and the active pipeline belong together. The early returns
  // below call no rollback and rely on the transaction being dropped without Commit.
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("repair %q: %w", draft_id, tx.error()));
  const int64_t now = unixNow(s);
  // The row count is not checked: a draft that is not done matches nothing and keeps its ref, yet
  // the parent and pipeline are still reopened.
  if (auto r = (*tx)->Exec("UPDATE tasks SET result_ref = ?, updated = ? WHERE id = ? AND status = 'done'",
                           {new_ref, now, draft_id});
      !r)
    return Fail(Errorf("repair %q: rewrite ref: %w", draft_id, r.error()));
  // The checks above ran before the transaction; the updates repeat them so
  // that a parent or pipeline changed in between is left alone.
  auto reopen = (*tx)->Exec(
      "UPDATE tasks SET status = 'blocked', result_ref = '', updated = ? "
      "WHERE id = ? AND status = 'failed' AND substr(COALESCE(result_ref, ''), 1, ?) = ?",
      {now, parent, static_cast<int64_t>(kNoReviewOpened.size()), kNoReviewOpened});
  if (!reopen) return Fail(Errorf("repair %q: reopen parent: %w", draft_id, reopen.error()));
  if (reopen->RowsAffected != 1) return Fail(Errorf("repair %q: reopen parent: %w", draft_id, ErrNotStrandedDraft()));
  auto reactivate = (*tx)->Exec(
      "UPDATE pipelines SET status = 'active', updated = ? WHERE parent_task = ? AND COALESCE(status, '') <> "
      "'cancelled'",
      {now, parent});
  if (!reactivate) return Fail(Errorf("repair %q: reactivate pipeline: %w", draft_id, reactivate.error()));
  // Zero rows means the pipeline was cancelled or removed since the check, and more than one means
  // the parent has several pipelines. Either way nothing is committed.
  if (reactivate->RowsAffected != 1)
    return Fail(Errorf("repair %q: reactivate pipeline: %w", draft_id, ErrNotStrandedDraft()));
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("repair %q: %w", draft_id, r.error()));
  // The event is appended on the plain connection after the commit, so an error from this call
  // does not undo the repair.
  return appendEventOn(db(s), unixNow(s), "task.result_ref_repaired", draft_id, repaired_by,
                       base::Sprintf("reason=%s parent=%s newRef=%s", reason, parent, new_ref));
}

}  // namespace zk::store
