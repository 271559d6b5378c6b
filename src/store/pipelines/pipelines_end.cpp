// Ending pipelines: landing an approved one, cancelling one with its live
// stages, subtasks and sub-pipelines, and cancelling a queued task that has
// none.
#include "base/format.h"
#include "base/text.h"
#include "store/audit/audit.h"
#include "store/events_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::AuditEntry;

ZK_FIXED_ERROR(ErrPipelineAlreadyDone, "pipeline is already done")
ZK_FIXED_ERROR(ErrTaskNotQueuedNoPipeline, "task has no pipeline and is not queued")

namespace {

bool isLive(std::string_view status) { return status == "queued" || status == "blocked" || status == "claimed"; }

std::string abandonedRef(std::string_view parent) {
  return std::string(kRetiredByPipelineCancel) + std::string(parent) +
         " was cancelled. No work was produced and no branch exists.";
}

Error notApproved(std::string_view parent, std::string_view status) {
  return Errorf("pipeline for %q is %q, not approved — nothing to land", parent, status);
}

// Retires a live task with the abandoned-stage ref naming parent; anything
// else, a failed read included, leaves it.
void retireIfLive(Store& s, const base::Context& ctx, std::string_view id, std::string_view parent) {
  auto t = GetTask(s, ctx, id);
  if (t && isLive(t->Status)) (void)CompleteTaskOnce(s, ctx, id, abandonedRef(parent));
}

void cascadeFailed(Store& s, std::string_view subtask, const Error& why) {
  (void)appendEventOn(db(s), unixNow(s), "pipeline.cancel_cascade_failed", subtask, "", why.Message());
}

struct cancelled {
  std::string before;      // the status the row had; "cancelled" when it already was
  wire::StrList subtasks;  // to walk; none when nothing was cancelled now
};

// Cancels one row and retires its parent and live stages. The status write
// repeats the status it read, so a land or another cancel in between makes
// it read and decide again.
// With audit, the pipeline's move to cancelled is written with that row.
Result<cancelled> cancelOne(Store& s, const base::Context& ctx, std::string_view parent, AuditEntry* audit = nullptr) {
  wire::Pipeline p;
  while (true) {
    auto read = PipelineFor(s, ctx, parent);
    if (!read) return Fail(read.error());
    p = std::move(*read);
    if (p.Status == "cancelled") return cancelled{"cancelled", {}};
    if (p.Status == "done")
      return Fail(
          Errorf("pipeline %q is already done — cannot cancel completed work: %w", parent, ErrPipelineAlreadyDone()));
    auto moved = WithChangeAudit(s, audit, [&](Querier& q) -> Result<bool> {
      auto r = q.Exec(
          "UPDATE pipelines SET status = 'cancelled', updated = ? WHERE parent_task = ? AND COALESCE(status, '') = ?",
          {unixNow(s), parent, p.Status});
      if (!r) return Fail(r.error());
      return r->RowsAffected == 1;
    });
    if (!moved) return Fail(Errorf("set pipeline status: %w", moved.error()));
    if (*moved) break;
  }
  if (auto t = GetTask(s, ctx, parent); t && isLive(t->Status)) (void)SetTaskStatus(s, ctx, parent, "done");
  for (const std::string& stage : {p.DraftTask, p.ReviewTask}) {
    if (!stage.empty()) retireIfLive(s, ctx, stage, parent);
  }
  return cancelled{p.Status, std::move(p.Subtasks)};
}

}  // namespace

Result<std::string> LandPipeline(Store& s, const base::Context& ctx, std::string_view parent,
                                 const std::vector<std::string>& extra_lines) {
  auto p = PipelineFor(s, ctx, parent);
  if (!p) return Fail(p.error());
  if (p->Status != "approved") return Fail(notApproved(parent, p->Status));
  std::string ref;
  if (!p->DraftTask.empty()) {
    if (auto draft = GetTask(s, ctx, p->DraftTask)) ref = draft->ResultRef;
  }
  for (const std::string& line : extra_lines) {
    std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    while (!ref.empty() && ref.back() == '\n') ref.pop_back();
    ref += "\n" + trimmed;
  }

  if (Error e = ctx.Err()) return Fail(Errorf("land %q: begin: %w", parent, e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("land %q: begin: %w", parent, tx.error()));
  // Only one land, or a land or a cancel, can move the row from approved.
  auto moved =
      (*tx)->Exec("UPDATE pipelines SET status = 'done', updated = ? WHERE parent_task = ? AND status = 'approved'",
                  {unixNow(s), parent});
  if (!moved) return Fail(Errorf("set pipeline status: %w", moved.error()));
  if (moved->RowsAffected == 0) {
    auto now = pipelineForOn(**tx, parent);
    if (!now) return Fail(now.error());
    return Fail(notApproved(parent, now->Status));
  }
  auto stored = CompleteTaskOn(**tx, unixNow(s), parent, ref, std::nullopt, std::nullopt);
  if (!stored)
    return Fail(Errorf("complete parent %q with draft %q's result ref: %w", parent, p->DraftTask, stored.error()));
  if (auto r = appendEventOn(**tx, unixNow(s), "task.completed", parent, "", *stored); !r)
    return Fail(Errorf("complete parent %q with draft %q's result ref: %w", parent, p->DraftTask, r.error()));
  if (auto r = appendEventOn(**tx, unixNow(s), "pipeline.landed", parent, "", ""); !r)
    return Fail(Errorf("record the land of %q: %w", parent, r.error()));
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("land %q: commit: %w", parent, r.error()));
  return *stored;
}

Result<std::string> CancelPipeline(Store& s, const base::Context& ctx, std::string_view parent, AuditEntry* audit) {
  auto top = cancelOne(s, ctx, parent, audit);
  if (!top) return Fail(top.error());
  if (top->before == "cancelled") return top->before;

  // Depth first through nested sub-pipelines, in list order, as a work list
  // so that no nesting depth can exhaust the stack.
  struct frame {
    std::string parent;
    wire::StrList subtasks;
    size_t next = 0;
  };
  std::vector<frame> work;
  work.push_back(frame{std::string(parent), std::move(top->subtasks)});
  while (!work.empty()) {
    frame& f = work.back();
    if (f.next == f.subtasks.size()) {
      work.pop_back();
      continue;
    }
    std::string sub = f.subtasks[f.next++];
    std::string owner = f.parent;  // f dangles once a frame is pushed
    if (sub.empty()) continue;
    auto row = PipelineFor(s, ctx, sub);
    if (!row) {
      if (base::Is(row.error(), base::ErrNoRows())) {
        retireIfLive(s, ctx, sub, owner);
      } else {
        cascadeFailed(
            s, sub,
            Errorf("cancel of pipeline %s could not read the pipeline of subtask %s: %v", owner, sub, row.error()));
      }
      continue;
    }
    if (row->Status != "active" && row->Status != "approved") continue;
    auto nested = cancelOne(s, ctx, sub);
    if (!nested) {
      cascadeFailed(
          s, sub,
          Errorf("cancel of pipeline %s could not retire per-part sub-pipeline %s: %v", owner, sub, nested.error()));
      continue;
    }
    if (nested->before != "cancelled") work.push_back(frame{sub, std::move(nested->subtasks)});
  }
  return top->before;
}

Result<> CancelQueuedTask(Store& s, const base::Context& ctx, std::string_view id, AuditEntry* audit) {
  if (Error e = ctx.Err()) return Fail(Errorf("cancel queued task: %w", e));
  std::string ref = std::string(kRetiredWhileQueued) + "Nothing was dispatched and no branch exists.";
  auto cancelled = WithChangeAudit(s, audit, [&](Querier& q) -> Result<bool> {
    auto r = q.Exec(
        "UPDATE tasks SET status = 'done', result_ref = ?, updated = ? WHERE id = ? AND status = 'queued' "
        "AND NOT EXISTS (SELECT 1 FROM pipelines WHERE parent_task = ?)",
        {ref, unixNow(s), id, id});
    if (!r) return Fail(Errorf("cancel queued task: %w", r.error()));
    if (r->RowsAffected != 1) return false;
    if (auto e = appendEventOn(q, unixNow(s), "task.cancelled", id, "", "cancelled while queued"); !e)
      return Fail(e.error());
    return true;
  });
  if (!cancelled) return Fail(cancelled.error());
  if (*cancelled) return {};
  auto t = GetTask(s, ctx, id);
  if (!t) return Fail(Errorf("cancel task %q: %w", id, t.error()));
  if (t->Status == "done" || t->Status == "failed")
    return Fail(Errorf("cancel task %q: it is already %s: %w", id, t->Status, ErrTaskTerminal()));
  return Fail(Errorf("cancel task %q: status is %q: %w", id, t->Status, ErrTaskNotQueuedNoPipeline()));
}

}  // namespace zk::store
