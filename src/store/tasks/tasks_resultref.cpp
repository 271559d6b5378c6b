// The result a completion stores, read inside the caller's transaction.
#include "store/store_internal.h"
#include "store/tasks/tasks_internal.h"
#include "wire/resultref.h"

namespace zk::store {

Result<std::string> resultRefForOn(Querier& q, std::string_view task_id, std::string_view incoming) {
  auto row = q.QueryRow("SELECT COALESCE(result_ref, ''), COALESCE(type, '') FROM tasks WHERE id = ?", {task_id});
  // Without a row there is nothing to merge, so incoming is validated and returned as it stands;
  // an unknown id is not reported as such here.
  if (!row) {
    if (auto r = wire::ValidateResultRef(incoming); !r) return base::Fail(r.error());
    return std::string(incoming);
  }
  RowReader c(*row);
  const std::string stored = c.Text(), type = c.Text();
  if (auto r = c.Done(); !r) return base::Fail(r.error());
  std::string merged = wire::MergeResultRef(stored, incoming);
  // Reviews return before validation and may hold two passed tokens; for other types the merged
  // text must pass.
  if (type == "review") return merged;
  if (auto r = wire::ValidateResultRef(merged); !r) return base::Fail(r.error());
  return merged;
}

}  // namespace zk::store
