// The one way every verb that takes a task id reads it: the whole id, or
// the start of exactly one task's id.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"
#include "wire/task.h"

namespace zk::cli {

// The task whose id is id, else the one task whose id begins with it; a
// start that several ids share is refused with some of them named, and one
// that none has is "task %s not found", ErrNotFound.
base::Result<wire::Task> taskByIDOrPrefix(const base::Context& ctx, Client& c, const std::string& id);

// The full id of taskByIDOrPrefix's task. When the task list cannot be read
// (a token that may not list tasks, a coordinator that is not there), id as
// given: the verb's own request then answers for it.
base::Result<std::string> resolveTaskID(const base::Context& ctx, Client& c, const std::string& id);

}  // namespace zk::cli
