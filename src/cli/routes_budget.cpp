/*
 * Reads and changes project budgets, spend pools and the assignment of endpoints and models to
 * pools, each through one coordinator request. Values being set travel in a JSON body, while reads
 * and deletes name their subject in the query string. The functions share no state, and a failed
 * request comes back as the error of the Result.
 */
#include "cli/routes_budget.h"

#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

Result<BudgetInfo> GetBudget(const Client& c, const base::Context& ctx, const std::string& project) {
  return answerOf<BudgetInfo>(c, ctx, "GET", "/budget" + projectQuery(project), kNoBody, "get budget");
}

// There is no project argument, unlike in GetBudget and DeleteBudget: whatever tells the
// coordinator which budget is meant has to be in the record already.
Result<> SetBudget(const Client& c, const base::Context& ctx, const wire::Budget& budget) {
  return callOf(c, ctx, "POST", "/budget", &budget, "set budget", 200);
}

Result<> DeleteBudget(const Client& c, const base::Context& ctx, const std::string& project) {
  return callOf(c, ctx, "DELETE", "/budget" + projectQuery(project), kNoBody, "delete budget", 204);
}

Result<std::vector<wire::BudgetPool>> GetBudgetPools(const Client& c, const base::Context& ctx,
                                                     const std::string& pool) {
  base::Values q;
  // An empty pool leaves the key out instead of sending it blank, which is how a caller asks for
  // the whole list. Pool "main" adds pool=main.
  if (!pool.empty()) q.Set("pool", pool);
  auto got =
      answerOf<wire::BudgetPools>(c, ctx, "GET", "/budget/pool" + withQuery(q.Encode()), kNoBody, "get budget pools");
  // The error is wrapped anew because the answer's Result and this function's hold different
  // types.
  if (!got) return base::Fail(got.error());
  // The vector is moved out of the local answer, which is not used again, so the pools are not
  // copied.
  return std::move(got->Pools);
}

Result<> SetBudgetPool(const Client& c, const base::Context& ctx, const wire::BudgetPool& pool) {
  return callOf(c, ctx, "POST", "/budget/pool", &pool, "set budget pool", 200);
}

Result<> SetEndpointPool(const Client& c, const base::Context& ctx, const std::string& endpoint_id,
                         const std::string& pool) {
  const wire::EndpointPool body{endpoint_id, pool};
  return callOf(c, ctx, "POST", "/budget/endpoint-pool", &body, "set endpoint pool", 200);
}

Result<> SetModelPool(const Client& c, const base::Context& ctx, const std::string& model, const std::string& pool) {
  const wire::ModelPool body{model, pool};
  return callOf(c, ctx, "POST", "/budget/model-pool", &body, "set model pool", 200);
}

// The endpoint is named in the query, escaped so that characters such as & cannot split it. This
// DELETE passes 200, where DeleteBudget passes 204.
Result<> ClearEndpointPool(const Client& c, const base::Context& ctx, const std::string& endpoint_id) {
  return callOf(c, ctx, "DELETE", "/budget/endpoint-pool?endpointId=" + base::QueryEscape(endpoint_id), kNoBody,
                "clear endpoint pool", 200);
}

Result<> ClearModelPool(const Client& c, const base::Context& ctx, const std::string& model) {
  return callOf(c, ctx, "DELETE", "/budget/model-pool?model=" + base::QueryEscape(model), kNoBody, "clear model pool",
                200);
}

Result<wire::PoolAttributionReport> PoolAttribution(const Client& c, const base::Context& ctx, const std::string& from,
                                                    const std::string& to) {
  std::string path = "/budget/attribution";
  // Giving from as 2024-01-01 and leaving to empty yields ?from=2024-01-01&to=, so an open end is
  // sent as a blank value. With both empty the path has no query at all.
  if (!from.empty() || !to.empty()) path += "?from=" + base::QueryEscape(from) + "&to=" + base::QueryEscape(to);
  return answerOf<wire::PoolAttributionReport>(c, ctx, "GET", path, kNoBody, "pool attribution");
}

}  // namespace zk::cli
