// Budgets and account-wide spend pools.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "wire/spend.h"

namespace zk::cli {

// The answer's spend figures are optional, so test each one before use.
Result<BudgetInfo> GetBudget(const Client& c, const base::Context& ctx, const std::string& project);
// Sends the record as it stands; nothing is checked or filled in on this side.
Result<> SetBudget(const Client& c, const base::Context& ctx, const wire::Budget& budget);
Result<> DeleteBudget(const Client& c, const base::Context& ctx, const std::string& project);
// Every pool, or only the named one.
Result<std::vector<wire::BudgetPool>> GetBudgetPools(const Client& c, const base::Context& ctx,
                                                     const std::string& pool);
// One pool per call; a list read with GetBudgetPools has to be written back pool by pool.
Result<> SetBudgetPool(const Client& c, const base::Context& ctx, const wire::BudgetPool& pool);
// Both arguments are strings, so swapping them compiles. ClearEndpointPool is the call that undoes
// this.
Result<> SetEndpointPool(const Client& c, const base::Context& ctx, const std::string& endpoint_id,
                         const std::string& pool);
Result<> SetModelPool(const Client& c, const base::Context& ctx, const std::string& model, const std::string& pool);
// Needs only the endpoint's id, not the pool it was put in.
Result<> ClearEndpointPool(const Client& c, const base::Context& ctx, const std::string& endpoint_id);
Result<> ClearModelPool(const Client& c, const base::Context& ctx, const std::string& model);
// from and to are sent (both) when either is given.
Result<wire::PoolAttributionReport> PoolAttribution(const Client& c, const base::Context& ctx, const std::string& from,
                                                    const std::string& to);

}  // namespace zk::cli
