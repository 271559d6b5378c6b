/*
 * Answers requests about running pipelines and their tasks: listing and lookup, the cancel probe,
 * cancelling, moving a task to a project, revalidating a draft and recovering a stalled pipeline.
 * Most handlers make a store call or two and turn its errors into a status through writeFailure.
 * The cancel probe differs: it always answers 200 and expresses doubt through known. Cancelling,
 * project changes and revalidation hand an audit row to the store call that makes the change. The
 * attempt limit shown for a pipeline is worked out from its template on each read.
 */
#include <optional>
#include <string>
#include <vector>

#include "api/audit_internal.h"
#include "api/pipelines_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "land/land.h"
#include "store/pipelines/pipelines.h"
#include "store/pipelines/stall.h"
#include "store/store.h"
#include "store/tasks/retry.h"
#include "store/tasks/tasks.h"
#include "wire/pipeline.h"
#include "wire/resultref.h"
#include "wire/task.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::Pipeline;

namespace {

// The pipeline's keys at the top level, then the execute stage's settings.
struct pipelineByTaskResponse {
  Pipeline Row;
  std::optional<config::ExecuteConfig> ExecuteConfig;
};

template <class Io>
void JSONFields(Io& io, pipelineByTaskResponse& p) {
  zk::wire::JSONFields(io, p.Row);
  // Left out when the template has no execute settings or the definitions could not be read.
  io.Field("executeConfig", p.ExecuteConfig, json::OmitEmpty);
}

bool isNoRows(const base::Error& e) { return base::Is(e, base::ErrNoRows()); }

void writeCancelled(Response& w, const std::string& previous) {
  writeJSON(w, 200, zk::wire::PipelineCancel{true, previous});
}

void writeProbe(Response& w, bool cancelled, bool known) { writeJSON(w, 200, zk::wire::CancelProbe{cancelled, known}); }

// The answer of the cancel probe; a fault lowers known, never the status.
struct probeAnswer {
  bool cancelled = false;
  bool known = false;
};

// Asks in turn whether the task was spawned from a cancelled pipeline, is a pipeline's draft,
// review or parent task, or is a subtask of a cancelled one; the first match answers. An error for
// no rows is a clean miss, while any other error means a match may have been overlooked and makes
// known false. If the draft lookup faults and the review lookup finds a cancelled pipeline, the
// answer is cancelled true, known false.
probeAnswer probeCancelled(store::Store& st, const base::Context& ctx, const std::string& id) {
  bool spawn_fault = false;
  bool task_missing = false;
  auto task = store::GetTask(st, ctx, id);
  if (!task) {
    if (isNoRows(task.error())) {
      // Not an answer yet: the lookups below go by id alone and may still find a pipeline. It
      // counts only when they all miss.
      task_missing = true;
    } else {
      base::Logf("cancel check %s: task lookup faulted, spawned_from unreadable: %v", id, task.error());
      spawn_fault = true;
    }
  } else if (!task->SpawnedFrom.empty()) {
    auto spawner = store::PipelineFor(st, ctx, task->SpawnedFrom);
    // A cancelled spawner settles the matter. One that is not cancelled does not, since the task
    // may itself belong to a cancelled pipeline.
    if (spawner && spawner->Status == "cancelled") return {true, true};
    if (!spawner && !isNoRows(spawner.error())) {
      base::Logf("cancel check %s: spawned-from pipeline lookup faulted for parent %s: %v", id, task->SpawnedFrom,
                 spawner.error());
      spawn_fault = true;
    }
  }

  auto draft = store::PipelineByDraftTask(st, ctx, id);
  // A spawner that could not be read may have been cancelled, so the draft's own pipeline cannot
  // give a certain answer then.
  if (draft) return {draft->Status == "cancelled", !spawn_fault};
  const base::Error draft_err = draft.error();
  const bool draft_clean = isNoRows(draft_err);

  auto review = store::PipelineByReviewTask(st, ctx, id);
  if (review) {
    if (draft_clean) return {review->Status == "cancelled", !spawn_fault};
    base::Logf("cancel check %s: review lookup answered but draft lookup faulted: %v", id, draft_err);
    // The faulted draft lookup might have named another pipeline, so the status found here is
    // passed on as unconfirmed.
    return {review->Status == "cancelled", false};
  }
  const base::Error review_err = review.error();
  const bool review_clean = isNoRows(review_err);

  auto parent = store::PipelineFor(st, ctx, id);
  if (parent) return {parent->Status == "cancelled", !spawn_fault && draft_clean && review_clean};
  const base::Error parent_err = parent.error();
  const bool all_clean = !spawn_fault && draft_clean && review_clean && isNoRows(parent_err);

  // Asked last, once no pipeline was found to name the task directly. A failed scan leaves nothing
  // to go on and is reported as unknown.
  auto listed = store::SubtaskOfCancelledPipeline(st, ctx, id);
  if (!listed) {
    base::Logf("cancel check %s: cancelled-pipeline scan failed, reporting unknown: %v", id, listed.error());
    return {false, false};
  }
  // A hit counts even when earlier lookups faulted; they only lower known.
  if (*listed) return {true, all_clean};

  if (all_clean) {
    if (task_missing) {
      base::Logf("cancel check %s: no such task; reporting unknown (ruled)", id);
      return {false, false};
    }
    // The only certain "not cancelled" of a task that no pipeline names: each lookup missed
    // cleanly and the task exists.
    return {false, true};
  }
  base::Logf("cancel check %s: lookup failed, reporting unknown (spawn fault: %v; draft: %v; review: %v; parent: %v)",
             id, spawn_fault, draft_err, review_err, parent_err);
  return {false, false};
}

// Shared by the dry run and the real recovery, so both word a missing task alike.
void writeRecoverError(Response& w, const std::string& id, const base::Error& err) {
  writeFailure(w, err, {notFound(base::Sprintf("task %s: %v", id, err))});
}

// The first execute stage's settings of the template; none when it has
// none or is not in the set.
std::optional<config::ExecuteConfig> executeConfigOf(const config::Set& set, const std::string& template_name) {
  if (template_name.empty()) return std::nullopt;
  auto def = set.Lookup(template_name);
  if (!def) return std::nullopt;
  for (const config::StageDef& stage : def->Stages) {
    if (stage.Name == "execute" && stage.ExecuteConfig) return stage.ExecuteConfig;
  }
  return std::nullopt;
}

}  // namespace

// The work ladder gives the limit by position. The first "fail" or "handoff" rung ends the count:
// as the third rung it gives 3, and rungs after it do not matter. A ladder of two rungs with
// neither action gives 2 + 1 = 3, and a failure policy without a ladder gives 0 + 1 = 1. Without a
// set, a known template or a failure policy, the server's limit stands.
int64_t reportedMaxAttempts(int64_t server_limit, const config::Set* set, std::string_view template_name) {
  if (!set) return server_limit;
  auto def = set->Lookup(template_name);
  if (!def || !def->OnFailure) return server_limit;
  const auto& ladder = def->OnFailure->WorkLadder;
  const std::size_t rungs = ladder ? ladder->size() : 0;
  for (std::size_t i = 0; i < rungs; ++i) {
    const std::string& action = (*ladder)[i].Action;
    if (action == "fail" || action == "handoff") return static_cast<int64_t>(i + 1);
  }
  return static_cast<int64_t>(rungs + 1);
}

void listPipelines(Server& s, Request& r, Response& w) {
  const std::string status = r.Query("status");
  if (status.empty()) return writeError(w, 400, "status query parameter is required");
  auto& st = *s.StoreFor(r);
  auto rows = store::PipelinesByStatus(st, r.ctx, status);
  if (!rows) return writeFailure(w, base::Errorf("pipelines by status: %w", rows.error()));
  auto set = store::PipelineSet(st, r.ctx);
  // Points into set, which has to outlive the loop. When the set cannot be read the list is still
  // served, with the server's limit in each row.
  const config::Set* built = set ? &*set : nullptr;
  for (Pipeline& p : *rows) p.MaxAttempts = reportedMaxAttempts(s.Options().MaxAttempts, built, p.Template);
  writeJSON(w, 200, *rows);
}

void pipelineByTaskID(Server& s, Request& r, Response& w) {
  auto& st = *s.StoreFor(r);
  auto p = store::PipelineByTaskID(st, r.ctx, r.PathValue("id"));
  if (!p) return writeFailure(w, p.error(), {}, {404, "task is not part of any pipeline"});
  pipelineByTaskResponse out{std::move(*p), std::nullopt};
  // Set first so that the answer is complete even if the definitions cannot be read; the
  // template's own limit then replaces it.
  out.Row.MaxAttempts = s.Options().MaxAttempts;
  if (auto set = store::PipelineSet(st, r.ctx)) {
    out.Row.MaxAttempts = reportedMaxAttempts(s.Options().MaxAttempts, &*set, out.Row.Template);
    out.ExecuteConfig = executeConfigOf(*set, out.Row.Template);
  }
  writeJSON(w, 200, out);
}

void taskCancelled(Server& s, Request& r, Response& w) {
  probeAnswer a = probeCancelled(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  writeProbe(w, a.cancelled, a.known);
}

// The id is tried as a pipeline first and as a lone queued task only when no pipeline has it. Any
// other error stops there, so a pipeline that is already done gives 409 and its task is left
// alone.
void cancelPipeline(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  auto previous = store::CancelPipeline(st, r.ctx, id, auditRowFor(r, 200));
  if (previous) return writeCancelled(w, *previous);
  const base::Error& err = previous.error();
  if (isNoRows(err)) {
    auto queued = store::CancelQueuedTask(st, r.ctx, id, auditRowFor(r, 200));
    // The previous status can be a fixed word, because a task that was not queued is refused with
    // 409 below.
    if (queued) return writeCancelled(w, "queued");
    return writeFailure(
        w, queued.error(),
        {notFound("task not found: " + id), {store::ErrTaskTerminal, 409}, {store::ErrTaskNotQueuedNoPipeline, 409}});
  }
  writeFailure(w, err, {{store::ErrPipelineAlreadyDone, 409}}, {400});
}

void setTaskProject(Server& s, Request& r, Response& w) {
  zk::wire::TaskProjectChange body;
  if (!readJSONBody(r, w, body)) return;
  auto res = store::UpdateTaskProject(*s.StoreFor(r), r.ctx, r.PathValue("id"), body.Project, auditRowFor(r, 204));
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

// Runs no verification again: it reads the verdict already recorded in the draft's result and
// stores it on the pipeline. The id may be the parent task or the draft task, tried in that order,
// and each missing piece ends the request before anything is written.
void revalidateTask(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  auto p = store::PipelineFor(st, r.ctx, id);
  if (!p) p = store::PipelineByDraftTask(st, r.ctx, id);
  if (!p) return writeFailure(w, p.error(), {}, {404, "no pipeline found for task " + id});
  if (p->DraftTask.empty()) {
    return writeError(w, 400, "pipeline " + p->ParentTask + " has no draft task; nothing to revalidate");
  }
  auto draft = store::GetTask(st, r.ctx, p->DraftTask);
  if (!draft) {
    return writeFailure(w, base::Errorf("draft task %s not found: %w", p->DraftTask, draft.error()), {}, {404});
  }
  const std::string branch = land::BranchFromResult(draft->ResultRef);
  if (branch.empty()) {
    return writeError(
        w, 400,
        "no branch recorded for the draft of pipeline " + p->ParentTask + "; cannot revalidate without a known branch");
  }
  // passed means something only when stated is true; without this check a result that holds no
  // verdict would be recorded as one.
  auto [passed, stated] = zk::wire::ParsePassed(draft->ResultRef);
  if (!stated)
    return writeError(w, 400, "no verification result recorded for branch " + branch + "; nothing to revalidate");
  // Keyed by the parent task and not by id, which may be the draft's.
  if (auto set = store::SetDraftVerdict(st, r.ctx, p->ParentTask, passed, draft->ResultRef, auditRowFor(r, 200));
      !set) {
    return writeFailure(w, base::Errorf("record draft verdict: %w", set.error()));
  }
  writeJSON(w, 200, zk::wire::Revalidation{id, p->ParentTask, p->DraftTask, branch, passed});
}

void recoverStalled(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  // Only the exact text "true" asks for a dry run; any other value, such as "1", carries out the
  // recovery.
  if (r.Query("dryRun") == "true") {
    auto [plan, err] = store::PlanStallRecovery(st, r.ctx, id);
    if (err) return writeRecoverError(w, id, err);
    return writeJSON(w, 200, plan);
  }
  auto [report, err] = store::RecoverStalledPipeline(st, r.ctx, id);
  if (!err) {
    base::Logf("recover-stalled %s: pipeline re-opened at its review stage (draft %s on %s)", id, report.DraftTask,
               report.Branch);
    return writeJSON(w, 200, report);
  }
  // The report comes back along with the error. When it says the pipeline is not recoverable, the
  // request is refused with 409 and the plan is sent to show why. A missing task, or an error on a
  // pipeline that was recoverable, goes to writeRecoverError instead.
  if (!isNoRows(err) && !report.Recoverable) {
    const std::string text = err.Message();
    return writeJSONObject(w, 409, [&](json::ObjectWriter& o) {
      o.Field("error", text);
      o.Field("plan", report);
    });
  }
  writeRecoverError(w, id, err);
}

}  // namespace zk::api
