// Git branch names a claim records: the provisional branch of a task, the
// ref-safe form of a worker name, and the check of a branch that arrives from
// outside. Depends only on base.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::wire {

// A worker name turned into one component of a git ref; "worker" when
// nothing usable is left.
std::string SanitizeRefComponent(std::string_view s);

// The branch a claim records: the trimmed value of the first "continue=" ref
// that has one, else "co/<sanitised worker>/<first 8 of the task id>".
std::string ProvisionalBranch(std::string_view task_id, std::string_view worker_name,
                              const std::vector<std::string>& context_refs);

// Refuses a branch name that git would not accept as a ref (the rules of
// git check-ref-format for a branch), naming the reason.
base::Result<> ValidateBranchName(std::string_view name);

}  // namespace zk::wire
