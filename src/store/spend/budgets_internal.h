// Spend-pool internals: validators and the window arithmetic, kept out of
// the package's surface but reachable by its tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "wire/spend.h"

namespace zk::store {

Result<> validPool(std::string_view pool);
Result<> validEndpointPool(std::string_view pool);
Result<> validateBudgetPool(const wire::BudgetPool& p);
Result<wire::Budget> scanBudget(const Row& row);
Result<wire::BudgetPool> scanBudgetPool(const Row& row);

// ---- budget verdicts and pool reads (budgets.cpp) ----

Result<std::vector<std::string>> endpointsWithNoPool(Store& s, const base::Context& ctx);

}  // namespace zk::store
