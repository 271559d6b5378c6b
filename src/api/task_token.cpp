/*
 * Confines a request made with a task token to one task. taskTokenAllowed judges method and path
 * alone and returns a verdict without answering. Routes whose path doesn't show the task or the
 * sender pass it on shape, so their handlers also need taskTokenFileAllowed or
 * taskTokenSenderAllowed, which write the 403 themselves.
 */
#include <algorithm>

#include "api/auth_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "base/url.h"
#include "store/access/tokens.h"
#include "store/fleet/workers.h"
#include "store/store.h"
#include "store/tasks/files.h"
#include "store/tasks/tasks.h"

namespace zk::api {

// Third path segment of POST /tasks/{id}/...; an action not listed, such as "land", is refused.
const std::vector<std::string> taskTokenWriteActions = {"complete", "fail", "release", "check-report", "review"};
const std::vector<std::string> taskTokenReadActions = {"files", "playbook", "cancelled"};

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// A failure is logged and becomes an empty string, so the caller can still hand out the claimed
// task without a token.
std::string issueTaskToken(Server& s, Request& r, const zk::wire::Task& task, const std::string& worker_id) {
  auto secret = zk::store::CreateTaskToken(*s.StoreFor(r), r.ctx, task.ID, worker_id);
  if (!secret) {
    base::Logf("task token: not issued for task %s (worker %s): %v", task.ID, worker_id, secret.error());
    return "";
  }
  return *secret;
}

// The task itself, then its direct dependencies; their own dependencies are not followed. If the
// task can't be read, the scope shrinks to its own id.
std::vector<std::string> taskTokenScope(Server& s, Request& r, const zk::wire::Principal& p) {
  std::vector<std::string> scope = {p.TaskID};
  auto task = zk::store::GetTask(*s.StoreFor(r), r.ctx, p.TaskID);
  if (task) scope.insert(scope.end(), task->Deps.begin(), task->Deps.end());
  return scope;
}

// Falls back to the worker's id when the worker can't be read or has no name.
std::string taskTokenWorkerName(Server& s, Request& r, const zk::wire::Principal& p) {
  auto w = zk::store::GetWorker(*s.StoreFor(r), r.ctx, p.TaskWorker);
  if (w && !w->Name.empty()) return w->Name;
  return p.TaskWorker;
}

// Anything not matched below is refused, so a new route stays closed to task tokens until it is
// added here.
bool taskTokenAllowed(Server& s, Request& r, const zk::wire::Principal& p) {
  const std::vector<std::string_view> seg = base::SplitPath(r.Path);
  const std::string& T = p.TaskID;
  if (r.Method == "GET") {
    if (seg.size() == 3 && seg[0] == "tasks" && seg[1] == T && contains(taskTokenReadActions, seg[2])) return true;
    // Dependencies open up for their files alone: GET /tasks/D/files passes for a dependency D,
    // GET /tasks/D/playbook does not.
    if (seg.size() == 3 && seg[0] == "tasks" && !seg[1].empty() && seg[2] == "files") {
      return contains(taskTokenScope(s, r, p), seg[1]);
    }
    if (seg.size() == 3 && seg[0] == "pipelines" && seg[1] == "by-task" && seg[2] == T) return true;
    // Passes any file id; whether the file belongs to the scope is left to taskTokenFileAllowed.
    if ((seg.size() == 2 && seg[0] == "files" && !seg[1].empty()) ||
        (seg.size() == 3 && seg[0] == "files" && !seg[1].empty() && seg[2] == "meta")) {
      return true;
    }
    return false;
  }
  if (r.Method == "POST") {
    if (seg.size() == 3 && seg[0] == "tasks" && seg[1] == T && contains(taskTokenWriteActions, seg[2])) return true;
    // Exactly one task parameter, so the value compared is the only one the request carries;
    // ?task=T&task=T is refused.
    if (seg.size() == 1 && seg[0] == "files") return r.QueryCount("task") == 1 && r.Query("task") == T;
    if (seg.size() == 1 && seg[0] == "messages") return true;
  }
  return false;
}

void taskTokenForbid(Server& s, Response& w, Request& r, const zk::wire::Principal& p) {
  writeError(w, 403,
             base::Sprintf("forbidden: a task token for task %s may act only on that task, read its dependencies' "
                           "files, and send messages as %s; %s %s is outside it",
                           p.TaskID, taskTokenWorkerName(s, r, p), r.Method, r.Path));
}

bool taskTokenFileAllowed(Server& s, Response& w, Request& r, const std::string& file_id) {
  if (!r.Principal || r.Principal->TaskID.empty()) return true;
  auto file = zk::store::GetFile(*s.StoreFor(r), r.ctx, file_id);
  // A missing file, a file without a task and a file outside the scope get the same 403, so the
  // answer doesn't reveal which ids exist.
  if (file && !file->TaskID.empty() && contains(taskTokenScope(s, r, *r.Principal), file->TaskID)) return true;
  taskTokenForbid(s, w, r, *r.Principal);
  return false;
}

bool taskTokenSenderAllowed(Server& s, Response& w, Request& r, const std::string& sender) {
  if (!r.Principal || r.Principal->TaskID.empty()) return true;
  if (sender == taskTokenWorkerName(s, r, *r.Principal)) return true;
  taskTokenForbid(s, w, r, *r.Principal);
  return false;
}

}  // namespace zk::api
