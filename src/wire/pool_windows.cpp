// The windows of the spend pools: a week that resets on Sunday at 01:00 New
// York wall-clock time, and a UTC billing cycle phased by an anchor day.
#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "wire/pool_windows_internal.h"
#include "wire/spend.h"

namespace zk::wire {

using base::Errorf;
using base::Fail;
using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

constexpr std::string_view kWeeklyZone = "America/New_York";
constexpr int kWeeklyResetHour = 1;

// A reading carries no zone, so in a given zone it may match one instant, two or none;
// firstInstantAtWallClock settles which.
date::local_seconds localReading(civilDate d, int hour) {
  date::year_month_day ymd{date::year{d.year}, date::month{static_cast<unsigned>(d.month)},
                           date::day{static_cast<unsigned>(d.day)}};
  return date::local_days{ymd} + hours{hour};
}

civilDate civilOf(date::year_month_day ymd) {
  return civilDate{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

}  // namespace

int daysInMonth(int year, int month) {
  auto last =
      date::year_month_day_last{date::year{year}, date::month_day_last{date::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

// Counts months from year 0, so year ends need no special case: (2024, 3) moved by -27 is 24288 +
// 2 - 27 = 24263, which is year 2021 with 11 left over, hence December.
std::pair<int, int> addMonth(int year, int month, int n) {
  int index = year * 12 + (month - 1) + n;
  // Integer division rounds towards zero, so a negative index is rounded down by hand: -1 gives
  // year -1, month 12.
  int y = index >= 0 ? index / 12 : -((-index + 11) / 12);
  return {y, index - y * 12 + 1};
}

sysSeconds billingCycleStart(int year, int month, int anchor_day) {
  // A month too short for the anchor day starts its cycle on its last day. Callers pass the
  // unclamped day each time, so a cycle from 28 February is still followed by one from 31 March.
  int day = std::min(anchor_day, daysInMonth(year, month));
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  return sysSeconds{date::sys_days{ymd}.time_since_epoch()};
}

Result<windowBounds> billingCycleWindow(int64_t anchor, std::chrono::system_clock::time_point now) {
  if (anchor <= 0)
    return Fail(Errorf("the pool has no anchor configured, so its billing cycle has no phase (anchor %d)", anchor));
  // Only the anchor's UTC day of the month is used; its time of day is dropped, so cycles start at
  // midnight UTC.
  auto anchor_ymd = date::year_month_day{floor<days>(date::sys_seconds{seconds{anchor}})};
  int anchor_day = static_cast<int>(static_cast<unsigned>(anchor_ymd.day()));
  auto now_ymd = date::year_month_day{floor<days>(now)};
  int year = static_cast<int>(now_ymd.year());
  int month = static_cast<int>(static_cast<unsigned>(now_ymd.month()));
  sysSeconds start = billingCycleStart(year, month, anchor_day);
  // This month's cycle has not begun, so now lies in the previous one: with anchor day 31, 27
  // February 2023 falls in the cycle from 31 January to 28 February.
  if (now < start) {
    std::tie(year, month) = addMonth(year, month, -1);
    start = billingCycleStart(year, month, anchor_day);
  }
  // The end is computed just as the next cycle's start will be, so adjacent windows meet without
  // gap or overlap.
  auto [ny, nm] = addMonth(year, month, 1);
  return windowBounds{start, billingCycleStart(ny, nm, anchor_day)};
}

civilDate civilAddDays(civilDate d, int n) {
  // Normalise overflowed dates first (March 0 is the last day of February).
  date::sys_days base =
      date::sys_days{date::year{d.year} / date::month{static_cast<unsigned>(d.month)} / 1} + days{d.day - 1};
  return civilOf(date::year_month_day{base + days{n}});
}

// Guesses the instant from the UTC offsets in force around the reading, then keeps the earliest
// guess that really shows it on the zone's clock.
sysSeconds firstInstantAtWallClock(const date::time_zone* zone, civilDate d, int hour) {
  const date::local_seconds target = localReading(d, hour);
  const sysSeconds as_utc{target.time_since_epoch()};
  auto wall = [zone](sysSeconds t) { return zone->to_local(t); };

  std::vector<sysSeconds> candidates;
  // Probing 26 hours to either side finds the offsets before and after a nearby clock change. For
  // 01:00 in New York on 2024-11-03 they are -4h and -5h, giving 05:00Z and 06:00Z; both show
  // 01:00, and the earlier is returned.
  for (hours probe : {hours{-26}, hours{0}, hours{26}}) {
    seconds offset = zone->get_info(as_utc + probe).offset;
    sysSeconds c = as_utc - offset;
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
  }
  // Ascending order makes the first match the earliest one, and lets the front and back bracket a
  // skipped reading below.
  std::sort(candidates.begin(), candidates.end());
  for (sysSeconds c : candidates) {
    if (wall(c) == target) return c;
  }
  // The clock jumps over the reading: find the first second at or past it.
  sysSeconds lo = candidates.front(), hi = candidates.back();
  // The search keeps wall(lo) before the target and wall(hi) at or past it. For the skipped 02:00
  // on 2024-03-10, lo is 06:00Z (01:00) and hi is 07:00Z (03:00), and it closes on 07:00Z.
  if (wall(lo) < target && !(wall(hi) < target)) {
    while (hi - lo > seconds{1}) {
      sysSeconds mid = lo + (hi - lo) / 2;
      if (wall(mid) < target) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
  }
  return hi;
}

windowBounds weeklyWindowIn(const date::time_zone* zone, std::chrono::system_clock::time_point now) {
  auto local = zone->to_local(floor<seconds>(now));
  // The day is the zone's, not UTC's: 04:00Z on a winter Sunday is still Saturday in New York.
  auto local_day = floor<days>(local);
  unsigned weekday = date::weekday{local_day}.c_encoding();  // Sunday 0
  civilDate sunday = civilAddDays(civilOf(date::year_month_day{local_day}), -static_cast<int>(weekday));
  sysSeconds start = firstInstantAtWallClock(zone, sunday, kWeeklyResetHour);
  // Between midnight and the reset on a Sunday, the running week is the one that began seven days
  // earlier.
  if (now < start) {
    sunday = civilAddDays(sunday, -7);
    start = firstInstantAtWallClock(zone, sunday, kWeeklyResetHour);
  }
  // The end is resolved from the wall clock rather than by adding 168 hours, because a week with a
  // clock change lasts 167 or 169.
  return {start, firstInstantAtWallClock(zone, civilAddDays(sunday, 7), kWeeklyResetHour)};
}

Result<const date::time_zone*> loadNamedZone(std::string_view name, const zoneLocator& locate) {
  if (base::TrimSpace(name).empty()) {
    return Fail(base::NewError(
        "the weekly window has no zone name configured; refusing to continue, because an empty name loads as UTC "
        "and would silently move the reset"));
  }
  Error cause;
  try {
    // A locator that returns null is treated like one that throws: both become the cause wrapped
    // in the error below.
    if (const date::time_zone* z = locate(name)) return z;
    cause = base::NewError(base::Sprintf("unknown time zone %s", name));
  } catch (const std::exception& e) {
    cause = base::NewError(e.what());
  }
  return Fail(Errorf(
      "the weekly pool resets at %s %02d:00 %s wall-clock time (#543 §4, OPEN 2) and this host has no zoneinfo for "
      "%q, so the window cannot be computed and must not be guessed: %w ⇒ install tzdata on the host, or build with "
      "USE_OS_TZDB=0 so that the date library reads its own copy of the IANA time-zone database",
      "Sunday", kWeeklyResetHour, name, name, cause));
}

Result<const date::time_zone*> loadNamedZone(std::string_view name) {
  return loadNamedZone(name, [](std::string_view n) { return date::locate_zone(std::string(n)); });
}

// A failed load is kept too, because loadNamedZone returns the failure as a value; an initialiser
// that threw would run again on the next call.
const Result<const date::time_zone*>& weeklyZone() {
  // A function-local static: concurrent first callers wait for one load.
  static const Result<const date::time_zone*> zone = loadNamedZone(kWeeklyZone);
  return zone;
}

Result<windowBounds> weeklyWindow(std::chrono::system_clock::time_point now) {
  const auto& zone = weeklyZone();
  if (!zone) return Fail(zone.error());
  return weeklyWindowIn(*zone, now);
}

// The zone's error matters only in the weekly branch, so billing cycles still work on a host
// without zone data.
Result<windowBounds> poolWindowWith(const Result<const date::time_zone*>& weekly, const BudgetPool& pool,
                                    std::chrono::system_clock::time_point now) {
  if (pool.WindowKind == "weekly") {
    if (!weekly) return Fail(weekly.error());
    return weeklyWindowIn(*weekly, now);
  }
  if (pool.WindowKind == "billing_cycle") return billingCycleWindow(pool.Anchor, now);
  return Fail(Errorf("unknown window kind %q (want %q or %q)", pool.WindowKind, "weekly", "billing_cycle"));
}

Result<std::pair<std::chrono::sys_seconds, std::chrono::sys_seconds>> PoolWindow(
    const BudgetPool& pool, std::chrono::system_clock::time_point now) {
  if (pool.WindowKind == "weekly") return weeklyWindow(now);
  return poolWindowWith(weeklyZone(), pool, now);
}

}  // namespace zk::wire
