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
#include "store/wire_names.h"

namespace date {
class time_zone;
}

namespace zk::store {

Result<> validPool(std::string_view pool);
Result<> validEndpointPool(std::string_view pool);
Result<> validateBudgetPool(const BudgetPool& p);
Result<Budget> scanBudget(const Row& row);
Result<BudgetPool> scanBudgetPool(const Row& row);

// ---- windows (pool_windows.cpp) ----

using sysSeconds = std::chrono::sys_seconds;
using windowBounds = std::pair<sysSeconds, sysSeconds>;

struct civilDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  bool operator==(const civilDate&) const = default;
};

int daysInMonth(int year, int month);
// The month of the first day of (year, month) moved by n months.
std::pair<int, int> addMonth(int year, int month, int n);
sysSeconds billingCycleStart(int year, int month, int anchor_day);
Result<windowBounds> billingCycleWindow(int64_t anchor, std::chrono::system_clock::time_point now);
civilDate civilAddDays(civilDate d, int n);
sysSeconds firstInstantAtWallClock(const date::time_zone* zone, civilDate d, int hour);
windowBounds weeklyWindowIn(const date::time_zone* zone, std::chrono::system_clock::time_point now);

// Finds a zone by name and throws when it is missing, as date::locate_zone.
using zoneLocator = std::function<const date::time_zone*(std::string_view)>;
Result<const date::time_zone*> loadNamedZone(std::string_view name, const zoneLocator& locate);
Result<const date::time_zone*> loadNamedZone(std::string_view name);
// The weekly zone, loaded once per process; its first outcome is kept.
const Result<const date::time_zone*>& weeklyZone();
Result<windowBounds> weeklyWindow(std::chrono::system_clock::time_point now);
// PoolWindow with the weekly zone given.
Result<windowBounds> poolWindowWith(const Result<const date::time_zone*>& weekly, const BudgetPool& pool,
                                    std::chrono::system_clock::time_point now);

// ---- budget verdicts and pool reads (budgets.cpp) ----

Result<std::vector<std::string>> endpointsWithNoPool(Store& s, const Ctx& ctx);
// Whether the project's hard-stop "api_credit" budget is spent this month.
Result<bool> budgetVerdict(Store& s, const Ctx& ctx, std::string_view project);
// Tells the manager role once per outage episode; never fails.
void noteBudgetSpendOutage(Store& s, const Ctx& ctx, std::string_view project, const Error& cause);
void clearBudgetSpendOutage(Store& s, const Ctx& ctx, std::string_view project);

}  // namespace zk::store
