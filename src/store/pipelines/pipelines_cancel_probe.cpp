// Whether a task is a listed subtask of a cancelled pipeline: the question a
// worker's cancel probe asks every few seconds, answered through the subtask
// side table so that it never reads the cancelled rows, which only grow.
#include "base/format.h"
#include "store/pipelines/pipelines.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// CROSS JOIN keeps the side table first: starting from the status index
// would walk every cancelled row.
const std::string kCancelledPipelineBySubtaskQuery =
    "SELECT p.parent_task FROM pipeline_subtasks m CROSS JOIN pipelines p ON p.parent_task = m.parent_task "
    "WHERE m.subtask = ? AND p.status = 'cancelled' LIMIT 1";

Result<bool> SubtaskOfCancelledPipeline(Store& s, const base::Context& ctx, std::string_view task_id) {
  if (Error e = ctx.Err()) return Fail(Errorf("cancelled pipeline of subtask %q: %w", task_id, e));
  auto rows = db(s).Query(kCancelledPipelineBySubtaskQuery, {task_id});
  if (!rows) return Fail(Errorf("cancelled pipeline of subtask %q: %w", task_id, rows.error()));
  return !rows->empty();
}

}  // namespace zk::store
