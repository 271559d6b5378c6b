// Pipeline rows: what the store core reads of them now.
#pragma once

#include <string_view>

#include "store/wire_names.h"
#include "store/store.h"

namespace zk::store {

Result<Pipeline> PipelineFor(Store& s, const Ctx& ctx, std::string_view parent);
Result<Pipeline> PipelineByDraftTask(Store& s, const Ctx& ctx, std::string_view task_id);
Result<Pipeline> PipelineByReviewTask(Store& s, const Ctx& ctx, std::string_view task_id);
// The pipeline the task belongs to as parent, draft, review or listed
// subtask; none wraps base::ErrNoRows.
Result<Pipeline> PipelineByTaskID(Store& s, const Ctx& ctx, std::string_view task_id);

}  // namespace zk::store
