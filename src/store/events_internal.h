// Event appends inside a caller's transaction, and the ledger row reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "wire/spend.h"

namespace zk::store {

// now is the event's time.
Result<> appendEventOn(Querier& q, int64_t now, std::string_view kind, std::string_view task_id,
                       std::string_view worker_id, std::string_view data);
Result<wire::LedgerEntry> scanLedger(const Row& row);

// A stored ledger count or cost as every read takes it: within [0, its
// bound], NULL as 0. Rows booked before the bounds then neither overflow a
// sum nor serve a number JSON cannot carry.
std::string ledgerTokensSQL(std::string_view column);
std::string ledgerCostSQL(std::string_view column);

}  // namespace zk::store
