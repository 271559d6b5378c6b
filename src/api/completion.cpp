#include "api/completion_internal.h"

#include "api/auth_internal.h"
#include "api/person_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "land/land.h"
#include "store/fleet/workers.h"
#include "store/store.h"
#include "store/tasks/tasks.h"
#include "wire/task.h"

namespace zk::api {

namespace {

// A non-admin finishes only the work of a worker it acts for; an unassigned
// row has no such worker, so only an admin finishes it. A signed-in person
// completes what the worker of their own name holds (the page's Done);
// below runner, nobody else does.
bool callerMayFinish(Server& s, Request& r, Response& w, std::string_view route, bool person_may) {
  if (callerIsAdmin(s, r)) return true;
  const std::string id = r.PathValue("id");
  auto task = zk::store::GetTaskSummary(*s.StoreFor(r), r.ctx, id);  // the holder, not the texts
  if (!task) {
    // The handler answers for a missing row; one that cannot be read
    // admits nobody it would have to judge.
    if (base::Is(task.error(), base::ErrNoRows())) return true;
    writeFailure(w, task.error());
    return false;
  }
  using personal = std::variant<zk::wire::Worker, std::string>;
  workerAct act{.route = route,
                .subject = "task " + id,
                .worker_id = task->AssignedWorker,
                .holder = "task " + id + " is assigned to"};
  if (person_may) {
    // The person's worker is the one the task is claimed by.
    act.personal = [&]() -> base::Result<personal> {
      if (task->Status != "claimed" || task->AssignedWorker.empty()) {
        return personal(base::Sprintf("task %s is %s, not claimed by a worker, so there is no claim of yours to finish",
                                      id, task->Status));
      }
      auto worker = zk::store::GetWorker(*s.StoreFor(r), r.ctx, task->AssignedWorker);
      if (worker) return personal(std::move(*worker));
      if (!base::Is(worker.error(), base::ErrNoRows())) return base::Fail(worker.error());
      return personal(
          base::Sprintf("task %s is claimed by %s, which is no registered worker", id, task->AssignedWorker));
    };
  }
  return callerActsAsWorker(s, r, w, act) != workerActor::Refused;
}

// A finished task's answer: 204, a refusal, or a store error.
void writeFinish(Response& w, const land::FinishResult& res) {
  if (res.StoreError) return writeFailure(w, res.StoreError, {missingRow()});
  if (res.Status == 204) return w.SetStatus(204);
  if (res.JSONError) {
    return writeJSONObject(w, res.Status, [&](base::json::ObjectWriter& o) { o.Field("error", res.Text); });
  }
  writeError(w, res.Status, res.Text);
}

}  // namespace

HandlerFunc refuseCheckTask(HandlerFunc next) {
  return [next = std::move(next)](Server& s, Request& r, Response& w) {
    const std::string id = r.PathValue("id");
    auto task = zk::store::GetTaskSummary(*s.StoreFor(r), r.ctx, id);
    if (task && task->Type == "check") {
      writeError(w, 409,
                 base::Sprintf("task %s is a check task: it completes only through POST /tasks/%s/check-report, "
                               "never %s",
                               id, id, r.Path));
      return;
    }
    next(s, r, w);
  };
}

void completeTask(Server& s, Request& r, Response& w) {
  // Who may finish it is settled before the body is read.
  if (!callerMayFinish(s, r, w, "POST /tasks/{id}/complete", true)) return;
  zk::wire::TaskCompletion body;
  if (!readJSONBody(r, w, body)) return;
  if (!textFits(w, "resultRef", body.ResultRef) || !textFits(w, "lessons", body.Lessons) ||
      !textFits(w, "model", body.Model))
    return;
  const std::string id = r.PathValue("id");
  writeFinish(w, land::Complete(*s.StoreFor(r), r.ctx,
                                {.TaskID = id,
                                 .ResultRef = body.ResultRef,
                                 .ReviewedSHA = body.ReviewedSHA.value_or(""),
                                 .Lessons = body.Lessons,
                                 .Model = body.Model}));
}

void reviewTask(Server& s, Request& r, Response& w) {
  zk::wire::TaskVerdict body;
  if (!readJSONBody(r, w, body)) return;
  if (!textFits(w, "verdict", body.Verdict) || !textFits(w, "lessons", body.Lessons)) return;
  if (!callerMayFinish(s, r, w, "POST /tasks/{id}/review", false)) return;
  const std::string id = r.PathValue("id");
  writeFinish(w, land::RecordVerdict(*s.StoreFor(r), r.ctx,
                                     {.TaskID = id,
                                      .Verdict = body.Verdict,
                                      .ReviewedSHA = body.ReviewedSHA,
                                      .Lessons = body.Lessons,
                                      .Approver = PrincipalFrom(r).Name}));
}

}  // namespace zk::api
