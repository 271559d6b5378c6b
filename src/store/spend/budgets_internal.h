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
// Whether the project's hard-stop "api_credit" budget is spent this month.
Result<bool> budgetVerdict(Store& s, const base::Context& ctx, std::string_view project);
// Tells the manager role once per outage episode; never fails.
void noteBudgetSpendOutage(Store& s, const base::Context& ctx, std::string_view project, const Error& cause);
void clearBudgetSpendOutage(Store& s, const base::Context& ctx, std::string_view project);

}  // namespace zk::store
