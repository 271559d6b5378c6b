// Project budgets, account-wide spend pools and their windows, pool
// attribution of the ledger, and the claim-time budget verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "wire/spend.h"

namespace zk::store {

Result<> SetBudget(Store& s, const base::Context& ctx, const wire::Budget& b);
// The project's "api_credit" row; nullopt (and no error) when none.
Result<std::optional<wire::Budget>> GetBudget(Store& s, const base::Context& ctx, std::string_view project);
Result<std::vector<wire::Budget>> AllBudgets(Store& s, const base::Context& ctx);
// Every pool's row of the project.
Result<> DeleteBudget(Store& s, const base::Context& ctx, std::string_view project);
Result<> SetBudgetPool(Store& s, const base::Context& ctx, const wire::BudgetPool& p);
// nullopt (and no error) when the pool has no row.
Result<std::optional<wire::BudgetPool>> GetBudgetPool(Store& s, const base::Context& ctx, std::string_view pool);
// By pool name.
Result<std::vector<wire::BudgetPool>> AllBudgetPools(Store& s, const base::Context& ctx);
Result<> SetEndpointPool(Store& s, const base::Context& ctx, std::string_view endpoint_id, std::string_view pool);
Result<> ClearEndpointPool(Store& s, const base::Context& ctx, std::string_view endpoint_id);
// The model is matched byte for byte, never trimmed or folded.
Result<> SetModelPool(Store& s, const base::Context& ctx, std::string_view model, std::string_view pool);
Result<> ClearModelPool(Store& s, const base::Context& ctx, std::string_view model);
Result<std::map<std::string, std::string>> ModelPools(Store& s, const base::Context& ctx);
// The pool a ledger row bills to; "unattributed" when it bills to none.
struct ResolvedPool {
  std::string Pool;
  bool Attributed = false;
};
Result<ResolvedPool> ResolvePool(Store& s, const base::Context& ctx, int64_t ledger_id);
// Whole seconds [from, to).
Result<wire::PoolAttributionReport> PoolAttribution(Store& s, const base::Context& ctx,
                                                    std::chrono::system_clock::time_point from,
                                                    std::chrono::system_clock::time_point to);
// This UTC calendar month by the database's clock; rows whose task is
// gone never count.
Result<double> SpendForProjectMTD(Store& s, const base::Context& ctx, std::string_view project);
// project "" counts every row, also rows without a task.
Result<wire::PoolSpendSummary> PoolSpendForWindow(Store& s, const base::Context& ctx, std::string_view pool,
                                                  std::string_view project, int64_t from, int64_t to);
Result<double> SpendForPoolWindow(Store& s, const base::Context& ctx, std::string_view pool, std::string_view project,
                                  int64_t from, int64_t to);
// Whether the project's hard-stop "api_credit" budget is spent this month,
// failing closed.
bool BudgetBlocked(Store& s, const base::Context& ctx, std::string_view project);

// ---- the claim's budget stop ----

// Whether the project's hard-stop "api_credit" budget is spent this month.
Result<bool> BudgetVerdict(Store& s, const base::Context& ctx, std::string_view project);
// Tells the manager role once per outage episode; never fails.
void NoteBudgetSpendOutage(Store& s, const base::Context& ctx, std::string_view project, const Error& cause);
void ClearBudgetSpendOutage(Store& s, const base::Context& ctx, std::string_view project);

}  // namespace zk::store
