// Pipeline rows as the claim and task code read them.
#pragma once

#include <string>
#include <string_view>

#include "store/wire_names.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

// The twelve pipeline columns in the order scanPipeline reads them.
extern const char* const kPipelineColumns;
Result<Pipeline> scanPipeline(const Row& row);
// The trimmed remainder of the first ref that starts with prefix, else "".
std::string refValue(const StrList& refs, std::string_view prefix);

// The template of the pipeline the task belongs to; "" when none.
Result<std::string> templateForTask(Store& s, const Ctx& ctx, std::string_view task_id);

}  // namespace zk::store
