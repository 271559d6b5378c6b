// The window arithmetic of the spend pools, kept out of the package's
// surface but reachable by its tests.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "wire/spend.h"

namespace date {
class time_zone;
}

namespace zk::wire {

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

}  // namespace zk::wire
