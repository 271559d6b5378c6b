/*
 * Runs CadenceDuration over a table of accepted and refused cadences, comparing the duration on
 * success and the exact error text on refusal.
 */
#include <gtest/gtest.h>

#include "store/recurring.h"

namespace zk::store {
namespace {

// "every h" is 7 characters long, just enough for the hour branch, so its empty count is reported
// as an invalid hour count. "weekly" and "30m" match no branch and get the message that lists the
// accepted forms.
TEST(CadenceDurationTest, Grammar) {
  using std::chrono::hours;
  struct Case {
    std::string cadence;
    hours want;
    // Empty marks a row that must succeed; in the other rows the hours(0) in want is filler and is
    // not compared.
    std::string err;
  } cases[] = {
      {"@HOURLY", hours(1), ""},
      {"@daily", hours(24), ""},
      {"  09:30 Daily  ", hours(24), ""},
      {"every 6h", hours(6), ""},
      {"Every 12H", hours(12), ""},
      {"every 0h", hours(0), "cadence \"every 0h\": invalid hour count"},
      {"every h", hours(0), "cadence \"every h\": invalid hour count"},
      {"every six h", hours(0), "cadence \"every six h\": invalid hour count"},
      {"every -2h", hours(0), "cadence \"every -2h\": invalid hour count"},
      {"weekly", hours(0), "unparseable cadence \"weekly\": accepted: @hourly, @daily, HH:MM daily, every <N>h"},
      {"30m", hours(0), "unparseable cadence \"30m\": accepted: @hourly, @daily, HH:MM daily, every <N>h"},
  };
  for (const auto& c : cases) {
    auto got = CadenceDuration(c.cadence);
    if (c.err.empty()) {
      // The streamed operands are evaluated only when the assertion fails, so error() is not
      // called on a success.
      ASSERT_TRUE(got.has_value()) << c.cadence << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.cadence;
    } else {
      ASSERT_FALSE(got.has_value()) << c.cadence;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace zk::store
