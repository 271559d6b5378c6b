// The result a completion stores, read inside the caller's transaction.
#include "store/store_internal.h"
#include "wire/resultref.h"
#include "wire/resultref_internal.h"

namespace zk::store {

// Merges the incoming ref into the one already stored and returns the result without writing it.
// COALESCE turns null columns into empty strings before they are read.
Result<std::string> resultRefForOn(Querier& q, std::string_view task_id, std::string_view incoming) {
  auto row = q.QueryRow("SELECT COALESCE(result_ref, ''), COALESCE(type, '') FROM tasks WHERE id = ?", {task_id});
  // With no row there is nothing to merge, so the incoming ref is validated alone.
  if (!row) {
    if (auto r = ValidateResultRef(incoming); !r) return base::Fail(r.error());
    return std::string(incoming);
  }
  std::string merged = mergeResultRef(row->Text(0), incoming);
  // A review task's merged ref is returned without validation; for other types the merged text is
  // what gets validated, not the incoming part.
  if (row->Text(1) == "review") return merged;
  if (auto r = ValidateResultRef(merged); !r) return base::Fail(r.error());
  return merged;
}

}  // namespace zk::store
