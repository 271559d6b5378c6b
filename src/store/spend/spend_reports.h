// Read-only reports over the spend ledger: money spent and frontier cost
// avoided since an instant, and the ledger rows one by one.
#pragma once

#include <cstdint>
#include <vector>

#include "store/store.h"
#include "wire/spend.h"

namespace zk::store {

Result<wire::CostSummary> CostSince(Store& s, const base::Context& ctx, int64_t since);
// Oldest first, then by ledger id.
Result<std::vector<wire::RunRow>> LedgerRuns(Store& s, const base::Context& ctx, const wire::RunsQueryParams& params);

}  // namespace zk::store
