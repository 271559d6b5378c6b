#include "store/tasks/tasks.h"

#include <algorithm>

#include "admit/admit.h"
#include "api/audit_internal.h"
#include "api/auth_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "api/tasks_internal.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/claim/claim.h"
#include "store/events.h"
#include "store/fleet/workers.h"
#include "store/projects/projects.h"
#include "store/store.h"
#include "wire/spend.h"
#include "wire/task.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::StrList;
using zk::wire::Task;

namespace {

// Failure classes a runner may report, in the order refusals list them.
const StrList& failClasses() {
  static const StrList classes = {"push", "claim", "runner_config", "provider", "limit"};
  return classes;
}

// The texts of a new task that the store keeps as given.
bool taskTextsFit(Response& w, const Task& t) {
  return textFits(w, "id", t.ID) && textFits(w, "brief", t.Brief) && textFits(w, "type", t.Type) &&
         textFits(w, "assignedWorker", t.AssignedWorker) && textFits(w, "resultRef", t.ResultRef) &&
         textFits(w, "contextRefs", t.ContextRefs) && textFits(w, "deps", t.Deps) &&
         textFits(w, "avoidWorker", t.AvoidWorker);
}

}  // namespace

void writeAdmitRefusal(Response& w, const zk::admit::Answer& a) {
  if (a.Status == 0) return;  // answered by the caller's own check
  if (!a.JSONError) return writeError(w, a.Status, a.Text);
  writeJSONObject(w, a.Status, [&](json::ObjectWriter& o) { o.Field("error", a.Text); });
}

void createTask(Server& s, Request& r, Response& w) {
  zk::admit::TaskRequest req;
  if (!readJSONBody(r, w, req.Task)) return;
  if (!taskTextsFit(w, req.Task)) return;
  req.CallerIsAdmin = callerIsAdmin(s, r);
  req.SharedHost = s.Options().SharedHost;
  req.Audit = auditRowFor(r, 200);
  const zk::admit::Answer a = zk::admit::CreateTask(*s.StoreFor(r), r.ctx, std::move(req));
  if (a.Status != 200) return writeAdmitRefusal(w, a);
  writeJSON(w, 200, zk::wire::Created{a.ID});
}

void listTasks(Server& s, Request& r, Response& w) {
  static const StrList kAccepted = {"project", "status", "worker"};
  for (const std::string& name : kAccepted) {
    if (r.QueryCount(name) > 0 && base::TrimSpace(r.Query(name)).empty()) {
      writeError(w, 400,
                 base::Sprintf("%s query parameter is present but empty; omit it to match every %s", name, name));
      return;
    }
  }
  for (const std::string& key : r.QueryKeys()) {
    if (!zk::wire::Contains(kAccepted, key)) {
      writeError(w, 400, base::Sprintf("unknown query parameter %q \u2014 accepted: project, status, worker", key));
      return;
    }
  }
  auto& st = *s.StoreFor(r);
  zk::wire::TaskFilter filter{r.Query("status"), r.Query("worker"), r.Query("project")};
  if (!filter.Project.empty()) {
    // One project by its key, not the whole list.
    auto project = zk::store::GetProject(st, r.ctx, filter.Project);
    if (!project) return writeFailure(w, base::Errorf("list projects: %w", project.error()));
    if (!*project) return writeError(w, 404, base::Sprintf("unknown project %q", filter.Project));
  }
  // A listing can be far larger than any one answer: its rows, then its
  // text, count against the answer budget as they are built, and one with
  // no room is refused before any of it is sent.
  answerRoom room(r, w);
  std::uint64_t held = 0;  // what the rows, then their text, hold
  auto tasks = zk::store::ListTasks(st, r.ctx, filter, [&](std::uint64_t bytes) {
    held = bytes;
    return room.Hold(bytes);
  });
  if (room.Refused()) return;
  if (!tasks) return writeFailure(w, tasks.error());
  // Each row is let go once it is text, and the text is sent as the pieces
  // it was written in, so that the listing is held about once throughout.
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::string> pieces(1, "[");
  // Appends text in the last piece while it is short, else as a piece of
  // its own: a long text is never copied to grow a piece.
  auto add = [&](std::string text) {
    if (text.size() >= kPiece || pieces.back().size() >= kPiece) {
      pieces.push_back(std::move(text));
    } else {
      pieces.back() += text;
    }
  };
  for (zk::wire::Task& t : *tasks) {
    auto text = base::json::Marshal(t);
    if (!text) return writeError(w, 500, text.error().Message());
    held -= std::min(held, zk::store::TaskRecordBytes(t));
    held += text->size();
    t = zk::wire::Task{};
    if (&t != &tasks->front()) add(",");
    add(std::move(*text));
    if (!room.Hold(held)) return;
  }
  add("]\n");
  w.SetStatus(200);
  w.Raw().SetPieces(std::move(pieces), "application/json");
}

void next(Server& s, Request& r, Response& w) {
  const std::string worker = r.Query("worker");
  if (worker.empty()) {
    writeError(w, 400, "missing worker");
    return;
  }
  if (!callerActsForWorker(s, r, w, worker, "GET /next")) return;
  auto& st = *s.StoreFor(r);
  auto claimed = zk::store::ClaimNext(st, r.ctx, worker, r.Query("project"));
  if (!claimed) return writeFailure(w, claimed.error(), {notFound("unknown worker")});
  if (*claimed) {
    if (!s.Options().TaskTokens) {
      writeJSON(w, 200, **claimed);
      return;
    }
    zk::wire::ClaimedTask out{std::move(**claimed), ""};
    out.TaskToken = issueTaskToken(s, r, out.Claimed, worker);
    writeJSON(w, 200, out);
    return;
  }
  if (auto refusal = zk::store::ClaimRefusal(st, r.ctx, worker); refusal && !refusal->empty()) {
    w.SetHeader("X-Zelto-Claim-Refusal", *refusal);
  }
  w.SetStatus(204);
}

void releaseTask(Server& s, Request& r, Response& w) {
  const std::string worker = r.Query("worker");
  if (worker.empty()) {
    writeError(w, 400, "missing worker");
    return;
  }
  constexpr std::string_view kRoute = "POST /tasks/{id}/release";
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  if (!callerIsAdmin(s, r)) {
    // Naming the task's holder takes the holder's binding, also when the
    // holder is no longer registered; any other worker releases nothing.
    auto task = zk::store::GetTaskSummary(st, r.ctx, id);  // the holder, not the texts
    const bool holder = task && task->AssignedWorker == worker;
    if (holder ? !callerActsForHolder(s, r, w, worker, "task " + id + " is assigned to", kRoute)
               : !callerActsForWorker(s, r, w, worker, kRoute)) {
      return;
    }
  }
  auto res = zk::store::Release(st, r.ctx, id, worker, auditRowFor(r, 204));
  if (!res && base::Is(res.error(), zk::store::ErrTaskTerminal())) {
    writeError(w, 409, res.error().Message());
    return;
  }
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void failTask(Server& s, Request& r, Response& w) {
  zk::wire::TaskFailure body;
  if (!readJSONBody(r, w, body)) return;
  if (!textFits(w, "reason", body.Reason)) return;
  if (!body.FailClass.empty() && !zk::wire::Contains(failClasses(), body.FailClass)) {
    writeError(
        w, 400,
        base::Sprintf("unknown failClass %q; this coordinator accepts %v (or none)", body.FailClass, failClasses()));
    return;
  }
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  if (!callerIsAdmin(s, r)) {
    // A queued or blocked task (a pipeline's parent included) is held by no
    // worker, so no runner token acts for it.
    auto task = zk::store::GetTaskSummary(st, r.ctx, id);  // the holder, not the texts
    if (task && !callerActsForHolder(s, r, w, task->AssignedWorker, "task " + id + " is assigned to",
                                     "POST /tasks/{id}/fail")) {
      return;
    }
  }
  // A done task is the store's plain failure here: 500, not 409.
  auto res = zk::store::FailTaskWithClass(st, r.ctx, id, body.Reason, body.FailClass);
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

namespace {

// A row books spend against a task's project budget, so a runner books only
// for work its own seats did: a task one of its workers holds or claimed,
// or, without a task, an endpoint one of them registered. Answers 403 (or
// 500 on a failed read) and false otherwise.
bool callerBooksSpend(Server& s, Request& r, Response& w, const zk::wire::LedgerEntry& entry) {
  if (callerIsAdmin(s, r)) return true;
  const zk::wire::Principal p = PrincipalFrom(r);
  const bool by_task = !entry.TaskID.empty();
  if (!by_task && entry.EndpointID.empty()) {
    base::Logf("ledger: REFUSED a row without task or endpoint by %q (token %s)", p.Name, p.ID);
    writeError(w, 403, "a ledger row names its task, or the endpoint of this token's seat that spent it");
    return false;
  }
  auto& st = *s.StoreFor(r);
  auto booker = by_task ? zk::store::TaskSpendBooker(st, r.ctx, entry.TaskID, p.ID)
                        : zk::store::EndpointSpendBooker(st, r.ctx, entry.EndpointID, p.ID);
  if (!booker) {
    writeFailure(w, booker.error());
    return false;
  }
  if (booker->Own) return true;
  const std::string what = by_task ? "task " + entry.TaskID : "endpoint " + entry.EndpointID;
  const std::string holder = !booker->Found           ? std::string(by_task ? "does not exist" : "is not registered")
                             : booker->Holder.empty() ? std::string(by_task ? "is held by no worker" : "has no worker")
                             : by_task                ? "is held by worker " + booker->Holder
                                                      : "belongs to worker " + booker->Holder;
  base::Logf("ledger: REFUSED a row for %s by %q (token %s): %s", what, p.Name, p.ID, holder);
  const char* why = by_task ? "%s %s, and no worker registered under this token holds or has claimed it: a runner "
                              "books spend only for its own seats' work"
                            : "%s %s, and no worker registered under this token registered it: a runner books spend "
                              "only for its own seats' work";
  writeError(w, 403, base::Sprintf(why, what, holder));
  return false;
}

}  // namespace

void addLedger(Server& s, Request& r, Response& w) {
  zk::wire::LedgerEntry entry;
  if (!readStoredTextBody(r, w, entry)) return;
  if (auto ok = zk::wire::ValidateLedgerSpend(entry); !ok) return writeError(w, 400, ok.error().Message());
  if (!callerBooksSpend(s, r, w, entry)) return;
  if (auto res = zk::store::AddLedger(*s.StoreFor(r), r.ctx, entry); !res) return writeFailure(w, res.error());
  w.SetStatus(204);
}

}  // namespace zk::api
