// Tasks: creation with the store's checks, reading and listing, and the
// status changes outside claiming.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "wire/audit.h"
#include "wire/common.h"
#include "wire/task.h"

namespace zk::store {

// Task sentinels, recognised through wrapping.
const Error& ErrSpawnerTerminal();       // "spawning task is already in a terminal state"
const Error& ErrTaskRetired();           // retired by a pipeline cancel; never overwritten
const Error& ErrTaskAlreadyCompleted();  // "task already completed"
const Error& ErrTaskTerminal();          // "task is already in a terminal state"
const Error& ErrApproverLooksLikeSHA();  // the approver is shaped like a commit id

// With audit, that row is written in the task's own transaction: both are
// committed or neither is.
Result<std::string> CreateTask(Store& s, const base::Context& ctx, const wire::Task& task,
                               wire::AuditEntry* audit = nullptr);
Result<wire::Task> GetTask(Store& s, const base::Context& ctx, std::string_view id);
// What a record holds in its texts, near enough to count a listing by.
std::uint64_t TaskRecordBytes(const wire::Task& t);
// Told the bytes a listing holds so far each time it grows; false stops it
// with an error (the caller's memory budget has no room for more).
using ListingRoom = std::function<bool(std::uint64_t bytes)>;
// Priority, then age; Branch, ReviewedSHA and Lessons are left empty.
Result<std::vector<wire::Task>> ListTasks(Store& s, const base::Context& ctx, const wire::TaskFilter& filter,
                                          const ListingRoom& room = {});
// How many tasks hold one status.
struct StatusCount {
  std::string Status;
  int64_t N = 0;
};
// Every status held, in byte order, counted over the status index.
Result<std::vector<StatusCount>> CountTasksByStatus(Store& s, const base::Context& ctx);
// A row a listing passed over because it does not decode.
struct SkippedRow {
  std::string ID;
  Error Err;
};
struct TaskListing {
  std::vector<wire::Task> Tasks;
  std::vector<SkippedRow> Skipped;
};
// ListTasks, except that one bad row is named in Skipped instead of failing
// the listing, so that it cannot hold up the rows around it.
Result<TaskListing> ListTasksSkippingUndecodable(Store& s, const base::Context& ctx, const wire::TaskFilter& filter);

// The long texts a summary reads besides a task's short columns.
struct TaskTexts {
  bool Brief = false;
  bool ContextRefs = false;
  bool ResultRef = false;
};
// A task's short columns (all but its brief, context refs, result ref and
// lessons) and the long texts asked for; the others are left empty. For the
// loops and scans that judge tasks by their state: a long text costs its
// whole length on every read, and the short columns come first in the row.
Result<wire::Task> GetTaskSummary(Store& s, const base::Context& ctx, std::string_view id, TaskTexts texts = {});
// The ids among ids that no task has, in the order given, each once.
Result<wire::StrList> MissingTasks(Store& s, const base::Context& ctx, const wire::StrList& ids);
// ListTasksSkippingUndecodable, each row read as GetTaskSummary reads it.
Result<TaskListing> ListTaskSummaries(Store& s, const base::Context& ctx, const wire::TaskFilter& filter,
                                      TaskTexts texts = {});
// The brief alone.
Result<std::string> TaskBrief(Store& s, const base::Context& ctx, std::string_view id);
// "" when none was recorded or the task does not exist.
Result<std::string> ReportedModel(Store& s, const base::Context& ctx, std::string_view id);
Result<> CompleteTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref);
Result<> CompleteTaskWithLessons(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref,
                                 std::string_view lessons);
Result<> CompleteTaskWithModel(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref,
                               std::string_view model);
Result<> CompleteTaskWithLessonsAndModel(Store& s, const base::Context& ctx, std::string_view id,
                                         std::string_view result_ref, std::string_view lessons, std::string_view model);
Result<> CompleteTaskOnce(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref);
Result<> CompleteReviewVerdict(Store& s, const base::Context& ctx, std::string_view id, std::string_view verdict,
                               std::string_view approver);
Result<> FailTaskWithClass(Store& s, const base::Context& ctx, std::string_view id, std::string_view reason,
                           std::string_view fail_class);
// FailTaskWithClass for a task that is still live: a failed task keeps its
// first reason, refused like a done one with ErrTaskTerminal.
Result<> FailLiveTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view reason,
                      std::string_view fail_class);
Result<> FailTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view reason);
Result<> CancelTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view reason);
// No condition on the current status.
Result<> SetTaskStatus(Store& s, const base::Context& ctx, std::string_view id, std::string_view status);

// The context refs of every task of one type, any status or project, read
// through the type index.
Result<std::vector<wire::StrList>> ContextRefsOfType(Store& s, const base::Context& ctx, std::string_view type);

// ---- for the store's areas above tasks, inside their own transactions ----

// A task whose result begins with one of these was retired by a pipeline
// cancel; no completion overwrites it. Compared byte for byte.
inline constexpr std::string_view kRetiredByPipelineCancel =
    "committed=false no-branch\n\nRetired: this stage was abandoned when its pipeline parent ";
inline constexpr std::string_view kRetiredWhileQueued =
    "committed=false no-branch\n\nRetired: this task was cancelled while still queued, before any pipeline started. ";
bool IsRetiredResult(std::string_view result_ref);

// Completes the task on q and returns the stored ref; no token revocation,
// no event.
Result<std::string> CompleteTaskOn(Querier& q, int64_t now, std::string_view id, std::string_view result_ref,
                                   const std::optional<std::string>& lessons, const std::optional<std::string>& model);
// CreateTask's defaults and checks on the connection; the record as it
// would be inserted, id included.
Result<wire::Task> PrepareTask(Store& s, const base::Context& ctx, const wire::Task& task);
// The insert of a prepared task and its task.created event; refused with
// ErrSpawnerTerminal when the spawning task has ended.
Result<> InsertTaskOn(Querier& q, int64_t now, const wire::Task& t);

}  // namespace zk::store
