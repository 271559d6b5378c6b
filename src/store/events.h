// The event log and the spend ledger: append-only, numbered by the database.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/spend.h"
#include "wire/task.h"

namespace zk::store {

// A context that is already cancelled is refused with an error.
Result<> AppendEvent(Store& s, const base::Context& ctx, std::string_view kind, std::string_view task_id,
                     std::string_view worker_id, std::string_view data);
// Events with an ID above after, so passing the last ID seen resumes without repeats.
Result<std::vector<wire::Event>> EventsSince(Store& s, const base::Context& ctx, int64_t after);
// 0 while the log is empty.
Result<int64_t> MaxEventID(Store& s, const base::Context& ctx);
Result<> AddLedger(Store& s, const base::Context& ctx, const wire::LedgerEntry& entry);
// Rows come in time order.
Result<std::vector<wire::LedgerEntry>> LedgerForTask(Store& s, const base::Context& ctx, std::string_view task_id);

}  // namespace zk::store
