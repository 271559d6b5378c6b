// Tasks: creation with the store's checks, reading and listing, and the
// status changes outside claiming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/wire_names.h"
#include "store/store.h"

namespace zk::store {

// Task sentinels, recognised through wrapping.
const Error& ErrSpawnerTerminal();       // "spawning task is already in a terminal state"
const Error& ErrTaskRetired();           // retired by a pipeline cancel; never overwritten
const Error& ErrTaskAlreadyCompleted();  // "task already completed"
const Error& ErrTaskTerminal();          // "task is already in a terminal state"
const Error& ErrApproverLooksLikeSHA();  // the approver is shaped like a commit id

Result<std::string> CreateTask(Store& s, const Ctx& ctx, const Task& task);
Result<Task> GetTask(Store& s, const Ctx& ctx, std::string_view id);
// Priority, then age; Branch, ReviewedSHA and Lessons are left empty.
Result<std::vector<Task>> ListTasks(Store& s, const Ctx& ctx, const TaskFilter& filter);
// How many tasks hold one status.
struct StatusCount {
  std::string Status;
  int64_t N = 0;
};
// Every status held, in byte order, counted over the status index.
Result<std::vector<StatusCount>> CountTasksByStatus(Store& s, const Ctx& ctx);
// "" when none was recorded or the task does not exist.
Result<std::string> ReportedModel(Store& s, const Ctx& ctx, std::string_view id);
Result<> CompleteTask(Store& s, const Ctx& ctx, std::string_view id, std::string_view result_ref);
Result<> CompleteTaskWithLessons(Store& s, const Ctx& ctx, std::string_view id, std::string_view result_ref,
                                 std::string_view lessons);
Result<> CompleteTaskWithModel(Store& s, const Ctx& ctx, std::string_view id, std::string_view result_ref,
                               std::string_view model);
Result<> CompleteTaskWithLessonsAndModel(Store& s, const Ctx& ctx, std::string_view id, std::string_view result_ref,
                                         std::string_view lessons, std::string_view model);
Result<> CompleteTaskOnce(Store& s, const Ctx& ctx, std::string_view id, std::string_view result_ref);
Result<> CompleteReviewVerdict(Store& s, const Ctx& ctx, std::string_view id, std::string_view verdict,
                               std::string_view approver);
Result<> FailTaskWithClass(Store& s, const Ctx& ctx, std::string_view id, std::string_view reason,
                           std::string_view fail_class);
Result<> FailTask(Store& s, const Ctx& ctx, std::string_view id, std::string_view reason);
Result<> CancelTask(Store& s, const Ctx& ctx, std::string_view id, std::string_view reason);

}  // namespace zk::store
