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

// Counts per status; a scan of the status index alone.
extern const std::string kCountByStatusSQL;

// ---- completion on a statement target (tasks.cpp) ----

// CompleteTaskOn on the connection, then the token revocation and the event.
Result<> completeTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref,
                      std::optional<std::string> lessons, std::optional<std::string> model);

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

// Refuses an approver of exactly 40 hexadecimal digits.
Result<> checkApproverNotSHA(std::string_view id, std::string_view approver);

// ---- the stored result (tasks_resultref.cpp) ----

// What completing task_id with incoming stores, read and validated inside
// the caller's transaction.
Result<std::string> resultRefForOn(Querier& q, std::string_view task_id, std::string_view incoming);

}  // namespace zk::store
