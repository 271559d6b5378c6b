// A plan's subtasks and the parent's list of them, committed together.
#include "store/pipelines/decompose.h"

#include "base/format.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Task;

// Turns a plan's tasks into stored rows and the parent's subtask list with a single commit. Each
// task goes through PrepareTask before the transaction begins; then the tasks are inserted in
// order while their ids are collected, and setSubtasksOn writes that list last.
Result<wire::StrList> CreateSubtasks(Store& s, const base::Context& ctx, std::string_view parent,
                                     const std::vector<Task>& tasks, bool chain) {
  // The checks read the connection, which the transaction below holds.
  std::vector<Task> prepared;
  prepared.reserve(tasks.size());
  for (const Task& t : tasks) {
    auto p = PrepareTask(s, ctx, t);
    if (!p) return Fail(p.error());
    prepared.push_back(std::move(*p));
  }
  if (chain) {
    // Replaces any Deps the caller gave, using the prepared IDs: of three tasks the second waits
    // for the first and the third for the second, while the first keeps its own.
    for (size_t i = 1; i < prepared.size(); ++i) prepared[i].Deps = {prepared[i - 1].ID};
  }
  if (Error e = ctx.Err()) return Fail(Errorf("create subtasks: %w", e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("create subtasks: %w", tx.error()));
  const int64_t now = unixNow(s);
  wire::StrList ids;
  for (const Task& t : prepared) {
    if (auto r = InsertTaskOn(**tx, now, t); !r) return Fail(r.error());
    ids.push_back(t.ID);
  }
  if (auto r = setSubtasksOn(**tx, now, parent, ids); !r) return Fail(r.error());
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("create subtasks: %w", r.error()));
  return ids;
}

}  // namespace zk::store
