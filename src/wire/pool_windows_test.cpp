/*
 * Checks the window arithmetic against fixed UTC instants, chosen at resets, clock changes and
 * month ends. Most cases go through PoolWindow, so the weekly ones need New York in the time-zone
 * database that the date library reads. The helpers are also tested directly, and a missing zone
 * is simulated by passing in a locator that throws. Times are compared as RFC 3339 text, which
 * keeps failures readable.
 */
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/format.h"
#include "wire/pool_windows_internal.h"
#include "wire/spend.h"

namespace zk::wire {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

sysSeconds At(std::string_view rfc3339) {
  // Bad text fails the test but still yields the epoch, since a function that returns a value
  // cannot use ASSERT_TRUE and an empty result must not be dereferenced.
  auto s = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(s.has_value()) << rfc3339;
  return sysSeconds{seconds{s ? *s : 0}};
}

std::string windowText(sysSeconds t) { return base::FormatRFC3339(t.time_since_epoch().count()); }

// The default anchor of 0 suits weekly pools, which ignore it; a billing cycle refuses it.
BudgetPool Pool(std::string kind, int64_t anchor = 0) {
  BudgetPool p;
  p.Pool = "api_credit";
  p.Unit = "usd";
  p.WindowKind = std::move(kind);
  p.Anchor = anchor;
  return p;
}

// Each boundary is tried from both sides, as a window includes its start and excludes its end. In
// spring the week runs from 01:00 EST (06:00Z) to 01:00 EDT (05:00Z), one hour short of 168; in
// autumn it runs from 05:00Z to 06:00Z, one hour over.
TEST(PoolWindowsTest, WeeklyWindowsAroundResetAndDaylightChanges) {
  struct Case {
    const char* now;
    const char* start;
    const char* end;
    int hours;
    // clang-format off
  } cases[] = {
      // Sunday 00:30 EST still belongs to the week before.
      {"2024-01-14T05:30:00Z", "2024-01-07T06:00:00Z", "2024-01-14T06:00:00Z", 168},
      // Sunday 01:00 EST exactly starts a new week.
      {"2024-01-14T06:00:00Z", "2024-01-14T06:00:00Z", "2024-01-21T06:00:00Z", 168},
      {"2024-01-17T12:00:00Z", "2024-01-14T06:00:00Z", "2024-01-21T06:00:00Z", 168},
      // The week that begins on the spring change.
      {"2024-03-10T06:00:00Z", "2024-03-10T06:00:00Z", "2024-03-17T05:00:00Z", 167},
      {"2024-03-10T05:59:59Z", "2024-03-03T06:00:00Z", "2024-03-10T06:00:00Z", 168},
      // The autumn change: the first 01:00 (daylight time) is the boundary.
      {"2024-11-03T05:00:00Z", "2024-11-03T05:00:00Z", "2024-11-10T06:00:00Z", 169},
      {"2024-11-03T06:30:00Z", "2024-11-03T05:00:00Z", "2024-11-10T06:00:00Z", 169},
      {"2024-11-03T04:59:59Z", "2024-10-27T05:00:00Z", "2024-11-03T05:00:00Z", 168},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto w = PoolWindow(Pool("weekly"), At(c.now));
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    EXPECT_EQ(windowText(w->first), c.start) << c.now;
    EXPECT_EQ(windowText(w->second), c.end) << c.now;
    // The length is stated separately so that a table row with a mistyped boundary does not pass
    // unnoticed.
    EXPECT_EQ(w->second - w->first, hours{c.hours}) << c.now;
  }
}

// Covers a reading that occurs twice, one that is skipped, and plain ones. On 2024-03-10 the
// readings 02:00 and 03:00 give the same instant, because the clock goes from 01:59:59 straight to
// 03:00.
TEST(PoolWindowsTest, FirstInstantAtWallClock) {
  const date::time_zone* ny = date::locate_zone("America/New_York");
  const date::time_zone* utc = date::locate_zone("Etc/UTC");
  struct Case {
    const date::time_zone* zone;
    civilDate day;
    int hour;
    const char* want;
    // clang-format off
  } cases[] = {
      {ny, {2024, 11, 3}, 1, "2024-11-03T05:00:00Z"},  // occurs twice: the first
      {ny, {2024, 3, 10}, 2, "2024-03-10T07:00:00Z"},  // skipped: the jump itself
      {ny, {2024, 3, 10}, 3, "2024-03-10T07:00:00Z"},
      {ny, {2024, 7, 1}, 0, "2024-07-01T04:00:00Z"},
      {utc, {2024, 2, 29}, 23, "2024-02-29T23:00:00Z"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(windowText(firstInstantAtWallClock(c.zone, c.day, c.hour)), c.want)
        << c.day.year << "-" << c.day.month << "-" << c.day.day << " " << c.hour;
  }
}

TEST(PoolWindowsTest, BillingCycles) {
  // Day 31 exercises the clamping to short months, in leap and common years; the 23:30 anchor
  // shows that the time of day does not shift the cycle.
  const int64_t jan31 = At("2023-01-31T12:00:00Z").time_since_epoch().count();
  const int64_t tenth_late = At("2024-05-10T23:30:00Z").time_since_epoch().count();
  struct Case {
    int64_t anchor;
    const char* now;
    const char* start;
    const char* end;
    // clang-format off
  } cases[] = {
      {jan31, "2023-03-15T00:00:00Z", "2023-02-28T00:00:00Z", "2023-03-31T00:00:00Z"},
      {jan31, "2024-03-15T00:00:00Z", "2024-02-29T00:00:00Z", "2024-03-31T00:00:00Z"},
      {jan31, "2023-02-28T00:00:00Z", "2023-02-28T00:00:00Z", "2023-03-31T00:00:00Z"},
      {jan31, "2023-02-27T23:59:59Z", "2023-01-31T00:00:00Z", "2023-02-28T00:00:00Z"},
      {jan31, "2023-01-05T00:00:00Z", "2022-12-31T00:00:00Z", "2023-01-31T00:00:00Z"},
      {tenth_late, "2024-06-09T23:59:59Z", "2024-05-10T00:00:00Z", "2024-06-10T00:00:00Z"},
      {tenth_late, "2024-06-10T00:00:00Z", "2024-06-10T00:00:00Z", "2024-07-10T00:00:00Z"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // On 15 March 2023 the March cycle, due on the 31st, has not begun, so the window starts on 28
    // February and ends on 31 March, back on the anchor day.
    auto w = PoolWindow(Pool("billing_cycle", c.anchor), At(c.now));
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    EXPECT_EQ(windowText(w->first), c.start) << c.now;
    EXPECT_EQ(windowText(w->second), c.end) << c.now;
  }
}

TEST(PoolWindowsTest, CalendarHelpers) {
  EXPECT_EQ(daysInMonth(2023, 2), 28);
  EXPECT_EQ(daysInMonth(2024, 2), 29);
  EXPECT_EQ(daysInMonth(2024, 12), 31);
  EXPECT_EQ(addMonth(2024, 1, -1), (std::pair{2023, 12}));
  EXPECT_EQ(addMonth(2023, 12, 1), (std::pair{2024, 1}));
  // A move of more than two years backwards checks that the year and the month carry together.
  EXPECT_EQ(addMonth(2024, 3, -27), (std::pair{2021, 12}));
  // Day 0 stands for the day before the first, so even adding no days must normalise it.
  EXPECT_EQ(civilAddDays({2023, 3, 0}, 0), (civilDate{2023, 2, 28}));
  EXPECT_EQ(civilAddDays({2024, 3, 1}, -1), (civilDate{2024, 2, 29}));
  EXPECT_EQ(civilAddDays({2024, 12, 29}, 7), (civilDate{2025, 1, 5}));
}

TEST(PoolWindowsTest, Refusals) {
  const auto now = At("2024-01-10T00:00:00Z");
  EXPECT_EQ(PoolWindow(Pool("billing_cycle", 0), now).error().Message(),
            "the pool has no anchor configured, so its billing cycle has no phase (anchor 0)");
  EXPECT_EQ(PoolWindow(Pool("monthly"), now).error().Message(),
            "unknown window kind \"monthly\" (want \"weekly\" or \"billing_cycle\")");
  // A name of white space counts as empty and is refused before any lookup, so the message carries
  // no cause.
  EXPECT_EQ(loadNamedZone(" ").error().Message(),
            "the weekly window has no zone name configured; refusing to continue, because an empty name loads as "
            "UTC and would silently move the reset");
}

// A weekly window must fail with the load's own error rather than fall back to another zone, while
// a billing cycle given the same failed zone still succeeds.
TEST(PoolWindowsTest, MissingZoneFailsEveryWeeklyWindow) {
  const std::string head =
      "the weekly pool resets at Sunday 01:00 America/New_York wall-clock time (#543 §4, OPEN 2) and this host has "
      "no zoneinfo for \"America/New_York\", so the window cannot be computed and must not be guessed: ";
  auto missing = loadNamedZone("America/New_York", [](std::string_view) -> const date::time_zone* {
    throw std::runtime_error("America/New_York not found in timezone database");
  });
  ASSERT_FALSE(missing.has_value());
  const std::string msg = missing.error().Message();
  // The fixed head is compared exactly; the cause and the advice that follow it are searched for
  // separately.
  EXPECT_EQ(msg.substr(0, head.size()), head);
  EXPECT_NE(msg.find("America/New_York not found in timezone database ⇒ install tzdata on the host, or build with"),
            std::string::npos)
      << msg;

  // The real lookup of a zone the host lacks fails the same way.
  auto unknown = loadNamedZone("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().Message().find("no zoneinfo for \"Mars/Olympus_Mons\""), std::string::npos);

  // The two instants lie on either side of the year's clock changes' effects on the window, yet
  // the error must be the same for both.
  for (const char* now : {"2024-01-14T05:30:00Z", "2024-11-03T05:00:00Z"}) {
    auto w = poolWindowWith(missing, Pool("weekly"), At(now));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(), msg);
  }
  // Three days after the epoch is 4 January 1970, so the anchor day is 4 and the cycle holding 14
  // January 2024 starts on the 4th.
  auto billing = poolWindowWith(missing, Pool("billing_cycle", 86400 * 3), At("2024-01-14T05:30:00Z"));
  ASSERT_TRUE(billing.has_value());
  EXPECT_EQ(windowText(billing->first), "2024-01-04T00:00:00Z");
}

}  // namespace
}  // namespace zk::wire
