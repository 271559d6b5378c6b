// Work that arrives from outside: a task written together with the link
// that records where it came from, so that a failed link never leaves a
// task that the next pass would make again.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"
#include "wire/task.h"

namespace zk::store {

// What a task-and-link write did. Both rows are written or neither is.
// CreateErr set: the task was refused (CreateTask's own error). LinkErr
// set: the link was refused, and the task went back with it. ID is the
// task's id once one was chosen, also when the link failed.
struct LinkedTask {
  std::string ID;
  Error CreateErr;
  Error LinkErr;
  bool Written() const { return !CreateErr && !LinkErr; }
};

// CreateTask and LinkItem(task.Project, item_id, the new id) in one
// transaction.
LinkedTask CreateTaskForItem(Store& s, const base::Context& ctx, const wire::Task& task, std::string_view item_id);
// CreateTask and LinkForgeIssue(issue_url, task.Project, the new id), with
// its attempt rules, in one transaction.
LinkedTask CreateTaskForForgeIssue(Store& s, const base::Context& ctx, const wire::Task& task,
                                   std::string_view issue_url);

}  // namespace zk::store
