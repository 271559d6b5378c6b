#include <algorithm>

#include "api/http.h"
#include "base/format.h"
#include "base/log.h"
#include "store/files.h"
#include "store/tasks.h"
#include "store/tokens.h"
#include "store/workers.h"

namespace zk::api {

const std::vector<std::string> taskTokenWriteActions = {"complete", "fail", "release", "check-report", "review"};
const std::vector<std::string> taskTokenReadActions = {"files", "playbook", "cancelled"};

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<std::string> splitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> segs;
  while (true) {
    std::size_t slash = path.find('/');
    segs.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

std::string issueTaskToken(Server& s, Request& r, const zk::store::Task& task, const std::string& workerID) {
  auto secret = store::CreateTaskToken(*s.store(r), r.ctx, task.ID, workerID);
  if (!secret) {
    base::Logf("task token: not issued for task %s (worker %s): %v", task.ID, workerID, secret.error());
    return "";
  }
  return *secret;
}

std::vector<std::string> taskTokenScope(Server& s, Request& r, const zk::store::Principal& p) {
  std::vector<std::string> scope = {p.TaskID};
  auto task = store::GetTask(*s.store(r), r.ctx, p.TaskID);
  if (task) scope.insert(scope.end(), task->Deps.begin(), task->Deps.end());
  return scope;
}

std::string taskTokenWorkerName(Server& s, Request& r, const zk::store::Principal& p) {
  auto w = store::GetWorker(*s.store(r), r.ctx, p.TaskWorker);
  if (w && !w->Name.empty()) return w->Name;
  return p.TaskWorker;
}

bool taskTokenAllowed(Server& s, Request& r, const zk::store::Principal& p) {
  const std::vector<std::string> seg = splitPath(r.path);
  const std::string& T = p.TaskID;
  if (r.method == "GET") {
    if (seg.size() == 3 && seg[0] == "tasks" && seg[1] == T && contains(taskTokenReadActions, seg[2])) return true;
    if (seg.size() == 3 && seg[0] == "tasks" && !seg[1].empty() && seg[2] == "files") {
      return contains(taskTokenScope(s, r, p), seg[1]);
    }
    if (seg.size() == 3 && seg[0] == "pipelines" && seg[1] == "by-task" && seg[2] == T) return true;
    if ((seg.size() == 2 && seg[0] == "files" && !seg[1].empty()) ||
        (seg.size() == 3 && seg[0] == "files" && !seg[1].empty() && seg[2] == "meta")) {
      return true;
    }
    return false;
  }
  if (r.method == "POST") {
    if (seg.size() == 3 && seg[0] == "tasks" && seg[1] == T && contains(taskTokenWriteActions, seg[2])) return true;
    if (seg.size() == 1 && seg[0] == "files") return r.QueryCount("task") == 1 && r.Query("task") == T;
    if (seg.size() == 1 && seg[0] == "messages") return true;
  }
  return false;
}

void taskTokenForbid(Server& s, httplib::Response& w, Request& r, const zk::store::Principal& p) {
  writeError(w, 403,
             base::Sprintf("forbidden: a task token for task %s may act only on that task, read its dependencies' "
                           "files, and send messages as %s; %s %s is outside it",
                           p.TaskID, taskTokenWorkerName(s, r, p), r.method, r.path));
}

bool taskTokenFileAllowed(Server& s, httplib::Response& w, Request& r, const std::string& fileID) {
  if (!r.principal || r.principal->TaskID.empty()) return true;
  auto file = store::GetFile(*s.store(r), r.ctx, fileID);
  if (file && !file->TaskID.empty() && contains(taskTokenScope(s, r, *r.principal), file->TaskID)) return true;
  taskTokenForbid(s, w, r, *r.principal);
  return false;
}

bool taskTokenSenderAllowed(Server& s, httplib::Response& w, Request& r, const std::string& sender) {
  if (!r.principal || r.principal->TaskID.empty()) return true;
  if (sender == taskTokenWorkerName(s, r, *r.principal)) return true;
  taskTokenForbid(s, w, r, *r.principal);
  return false;
}

}  // namespace zk::api
