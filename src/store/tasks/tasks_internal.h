// Task internals that other store code runs inside its own transactions;
// not part of the package's surface.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

namespace zk::store {

// A task whose result begins with one of these was retired by a pipeline
// cancel; no completion overwrites it. Compared byte for byte.
inline constexpr std::string_view kRetiredByPipelineCancel =
    "committed=false no-branch\n\nRetired: this stage was abandoned when its pipeline parent ";
inline constexpr std::string_view kRetiredWhileQueued =
    "committed=false no-branch\n\nRetired: this task was cancelled while still queued, before any pipeline started. ";
bool isRetiredResult(std::string_view result_ref);

// Counts per status; a scan of the status index alone.
extern const std::string kCountByStatusSQL;

// ---- completion on a statement target (tasks.cpp) ----

// Completes the task on q and returns the stored ref; no token revocation,
// no event.
Result<std::string> completeTaskOn(Querier& q, int64_t now, std::string_view id, std::string_view result_ref,
                                   const std::optional<std::string>& lessons, const std::optional<std::string>& model);
// completeTaskOn on the connection, then the token revocation and the event.
Result<> completeTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref,
                      std::optional<std::string> lessons, std::optional<std::string> model);

// ---- creation in two halves (tasks.cpp) ----

// CreateTask's defaults and checks on the connection; the record as it
// would be inserted, id included.
Result<wire::Task> prepareTask(Store& s, const base::Context& ctx, const wire::Task& task);
// The insert of a prepared task and its task.created event; refused with
// ErrSpawnerTerminal when the spawning task has ended.
Result<> insertTaskOn(Querier& q, int64_t now, const wire::Task& t);

// The columns GetTaskSummary selects for texts, in the order it reads them.
std::string taskSummaryColumns(const TaskTexts& texts);
// The tasks "WHERE <where>" selects, read as ListTasks reads its records; a
// failed query is "<what>: <cause>", a row that does not decode "scan task:
// <cause>".
Result<std::vector<wire::Task>> listTasksWhere(Store& s, std::string_view what, std::string_view where,
                                               const Params& params);

// ---- the table's layout (tasks_layout.cpp) ----

// The long texts of a task, in the order they end its row.
const std::vector<std::string>& taskLongTextColumns();
// Rewrites the tasks table once, inside the caller's transaction, so that
// the long texts are its last columns; a table already laid out so is left
// alone. Its rows, row ids, indexes and triggers are kept.
Result<> putLongTextsLast(Querier& q);

// Exactly 40 hexadecimal digits, either letter case: a full commit id.
bool isHex40(std::string_view s);
// Refuses an approver of exactly 40 hexadecimal digits.
Result<> checkApproverNotSHA(std::string_view id, std::string_view approver);

// ---- the stored result (tasks_resultref.cpp) ----

// What completing task_id with incoming stores, read and validated inside
// the caller's transaction.
Result<std::string> resultRefForOn(Querier& q, std::string_view task_id, std::string_view incoming);

}  // namespace zk::store
