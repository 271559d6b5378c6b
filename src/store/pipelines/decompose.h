// A plan's subtasks written as one change: every task with its creation
// event, and the parent's subtask list.
#pragma once

#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/common.h"
#include "wire/task.h"

namespace zk::store {

// Creates the tasks in order and lists their ids as the parent's subtasks,
// all in one transaction, so that a plan is never decomposed twice. With
// chain, each task depends on the one created before it. When the parent
// (the tasks' spawner) has ended, nothing is written and the refusal wraps
// ErrSpawnerTerminal.
Result<wire::StrList> CreateSubtasks(Store& s, const base::Context& ctx, std::string_view parent,
                                     const std::vector<wire::Task>& tasks, bool chain);

}  // namespace zk::store
