// Event appends inside a caller's transaction, and the ledger row reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/wire_names.h"
#include "store/sqlite.h"

namespace zk::store {

Result<> appendEventOn(Querier& q, std::string_view kind, std::string_view task_id, std::string_view worker_id,
                       std::string_view data);
// At ts instead of now, for an event that must carry its record's time.
Result<> appendEventOn(Querier& q, std::string_view kind, std::string_view task_id, std::string_view worker_id,
                       std::string_view data, int64_t ts);
Result<LedgerEntry> scanLedger(const Row& row);

}  // namespace zk::store
