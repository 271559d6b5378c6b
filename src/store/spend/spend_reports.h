// Read-only reports over the spend ledger: money spent and frontier cost
// avoided since an instant, and the ledger rows one by one.
#pragma once

#include <cstdint>
#include <vector>

#include "store/store.h"
#include "store/wire_names.h"

namespace zk::store {

Result<CostSummary> CostSince(Store& s, const base::Context& ctx, int64_t since);
// Oldest first, then by ledger id.
Result<std::vector<RunRow>> LedgerRuns(Store& s, const base::Context& ctx, const RunsQueryParams& params);

}  // namespace zk::store
