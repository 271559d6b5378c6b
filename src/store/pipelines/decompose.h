// A plan's subtasks written as one change: every task with its creation
// event, and the parent's subtask list.
#pragma once

#include <string_view>
#include <vector>

#include "store/store.h"
#include "store/wire_names.h"

namespace zk::store {

// Creates the tasks in order and lists their ids as the parent's subtasks,
// all in one transaction, so that a plan is never decomposed twice. With
// chain, each task depends on the one created before it. When the parent
// (the tasks' spawner) has ended, nothing is written and the refusal wraps
// ErrSpawnerTerminal.
Result<StrList> CreateSubtasks(Store& s, const base::Context& ctx, std::string_view parent,
                               const std::vector<Task>& tasks, bool chain);

}  // namespace zk::store
