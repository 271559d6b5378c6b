/*
 * Checks dispatch windows from text to decision. One table runs window texts against local moments
 * through ScheduleAllows, a second pins the exact message of each refused text, and the last test
 * looks at the parsed fields themselves. The split matters because ScheduleAllows answers true
 * both for a blank window and for one that does not parse, so only the direct ParseSchedule tests
 * can tell the two apart.
 */
#include "wire/schedule.h"

#include <gtest/gtest.h>

namespace zk::wire {
namespace {

// The values run from 0 for Sunday to 6 for Saturday, matching both tm_wday and the numbers in
// ScheduleWindow::Days, so the names serve for either.
enum Day { Sun, Mon, Tue, Wed, Thu, Fri, Sat };

std::tm at(int wday, int hour, int minute) {
  std::tm tm{};
  tm.tm_wday = wday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 59;  // seconds never matter
  return tm;
}

// The moments are given as broken-down local times, so the results do not depend on the host's
// time zone. The cases sit at the edges: 08:59 and 09:00 for the inclusive start, 16:59 and 17:00
// for the exclusive end, and both sides of midnight for overnight windows.
TEST(ScheduleTest, AllowsInstants) {
  struct Case {
    const char* window;
    int wday, hour, minute;
    bool allowed;
    // clang-format off
  } cases[] = {
      {"", Mon, 3, 0, true},
      {"   ", Sat, 23, 59, true},
      {"09:00-17:00", Tue, 8, 59, false},
      {"09:00-17:00", Tue, 9, 0, true},
      {"09:00-17:00", Sun, 16, 59, true},
      {"09:00-17:00", Tue, 17, 0, false},
      {"22:00-06:00 mon-fri", Fri, 23, 0, true},
      {"22:00-06:00 mon-fri", Sat, 2, 0, true},    // the morning after Friday evening
      {"22:00-06:00 mon-fri", Mon, 2, 0, false},   // belongs to Sunday evening
      {"22:00-06:00 mon-fri", Mon, 12, 0, false},  // outside the hours
      {"22:00-06:00 mon-fri", Mon, 22, 0, true},
      {"22:00-00:00", Wed, 23, 59, true},
      {"22:00-00:00", Wed, 0, 0, false},
      {"9:5-17:00", Wed, 9, 4, false},
      {"9:5-17:00", Wed, 9, 5, true},
      {"09:00-17:00 Sat,SUN", Sat, 10, 0, true},
      {"09:00-17:00 Sat,SUN", Sun, 10, 0, true},
      {"09:00-17:00 Sat,SUN", Mon, 10, 0, false},
      {"09:00-17:00 fri-mon", Sun, 10, 0, true},
      {"09:00-17:00 fri-mon", Mon, 10, 0, true},
      {"09:00-17:00 fri-mon", Tue, 10, 0, false},
      {"09:00-17:00 fri-mon", Thu, 10, 0, false},
      {"09:00-17:00 mon-mon", Mon, 10, 0, true},
      {"09:00-17:00 mon-mon", Tue, 10, 0, false},
      {"09:00-17:00 mon,wed fri", Fri, 10, 0, true},
      {"09:00-17:00 mon wed,,fri,", Wed, 10, 0, true},
      {"09:00-17:00 mon wed,,fri,", Thu, 10, 0, false},
      // A window that does not parse is no window.
      {"09:00-09:00", Thu, 3, 0, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(ScheduleAllows(c.window, at(c.wday, c.hour, c.minute)), c.allowed)
        << c.window << " day " << c.wday << " " << c.hour << ":" << c.minute;
  }
}

// Messages are compared whole, including which part is quoted: the schedule appears trimmed, the
// failing side or weekday after it.
TEST(ScheduleTest, ParseRefusals) {
  struct Case {
    const char* window;
    const char* error;
    // clang-format off
  } cases[] = {
      {"09:00-09:00", "schedule \"09:00-09:00\": start and end are equal \u2014 a zero-length window would never dispatch"},
      {"09:00 - 17:00", "schedule \"09:00 - 17:00\": want HH:MM-HH:MM"},
      {"9-17", "schedule \"9-17\": \"9\" is not HH:MM"},
      {"24:00-01:00", "schedule \"24:00-01:00\": \"24:00\": hour must be 00-23"},
      {"09:60-10:00", "schedule \"09:60-10:00\": \"09:60\": minute must be 00-59"},
      {"09:00-1x:00", "schedule \"09:00-1x:00\": \"1x:00\": hour must be 00-23"},
      {" 09:00-17:00 mon-xyz ", "schedule \"09:00-17:00 mon-xyz\": unknown weekday range \"mon-xyz\""},
      {"09:00-17:00 monday", "schedule \"09:00-17:00 monday\": unknown weekday \"monday\""},
      {"09:00-17:00 ,", "schedule \"09:00-17:00 ,\": weekday list is empty"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto w = ParseSchedule(c.window);
    // Stops the test if the text parsed after all, since the next line reads an error that would
    // not be there.
    ASSERT_FALSE(w.has_value()) << c.window;
    EXPECT_EQ(w.error().Message(), c.error);
  }
}

TEST(ScheduleTest, ParsedFields) {
  // Blank text succeeds with Defined false; it is not an error, unlike the refusals above.
  auto blank = ParseSchedule(" \t");
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->Defined);

  auto w = ParseSchedule("22:00-06:00 FRI-mon");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_TRUE(w->Defined);
  EXPECT_EQ(w->Start, 22 * 60);
  EXPECT_EQ(w->End, 6 * 60);
  EXPECT_TRUE(w->Wraps());
  // The range wraps around the end of the week, and the upper-case FRI shows that names are
  // lowered before lookup.
  EXPECT_EQ(w->Days, (std::set<int>{Fri, Sat, Sun, Mon}));

  // Signs and leading zeros read as decimal integers.
  auto signed_ = ParseSchedule("+09:05-017:00");
  ASSERT_TRUE(signed_.has_value()) << signed_.error().Message();
  // "+09" reads as 9, giving 545 minutes; "017" is 17 and not the octal 15, giving 1020.
  EXPECT_EQ(signed_->Start, 9 * 60 + 5);
  EXPECT_EQ(signed_->End, 17 * 60);
}

}  // namespace
}  // namespace zk::wire
