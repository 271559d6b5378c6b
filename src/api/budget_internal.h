// Budgets and spend pools: project budgets, account-wide pools with their
// current-window spend, the endpoint and model mappings, and the spend of
// a window split by pool.
#pragma once

#include <string_view>

#include "api/http.h"
#include "base/error.h"
#include "base/format.h"

namespace zk::api {

// POST, GET and DELETE /budget (project "default" when none is named).
void setBudget(Server& s, Request& r, Response& w);
void getBudget(Server& s, Request& r, Response& w);
void deleteBudget(Server& s, Request& r, Response& w);
// POST and GET /budget/pool.
void setBudgetPool(Server& s, Request& r, Response& w);
void getBudgetPool(Server& s, Request& r, Response& w);
// POST and DELETE /budget/endpoint-pool and /budget/model-pool.
void setEndpointPool(Server& s, Request& r, Response& w);
void clearEndpointPool(Server& s, Request& r, Response& w);
void setModelPool(Server& s, Request& r, Response& w);
void clearModelPool(Server& s, Request& r, Response& w);
// GET /budget/attribution?from=&to=.
void getPoolAttribution(Server& s, Request& r, Response& w);

// A window bound: a date (YYYY-MM-DD, 00:00 UTC), else an RFC 3339 instant
// with its offset kept.
zk::base::Result<zk::base::ZonedTime> parseWindowBound(std::string_view text);

}  // namespace zk::api
