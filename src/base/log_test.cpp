/*
 * Checks the logger's line format, its behaviour under concurrent callers and its fatal exit,
 * along with the clocks it reads. The fixture points the process-wide logger at a string stream
 * and a fake clock, so whole lines can be compared exactly. The death test does without the
 * fixture because it matches what reaches standard error.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <thread>

namespace zk::base {
namespace {

// Restores the process-wide logger after a test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogOutput(&out_);
    SetLogClock(&clock_);
  }
  // Runs before out_ and clock_ are destroyed, so the logger is never left pointing at dead
  // members.
  void TearDown() override {
    SetLogOutput(nullptr);
    SetLogClock(nullptr);
    SetLogTimestamps(true);
  }
  std::ostringstream out_;
  FakeClock clock_{1746100800};
};

// The expected prefix, computed independently with the C library.
std::string localPrefix(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST_F(LogTest, LinesCarryLocalTimeAndOneNewline) {
  struct Case {
    std::string message;
    std::string body;
  };
  // clang-format off
  const Case cases[] = {
      {"reactor tick: 3 tasks", "reactor tick: 3 tasks\n"},
      {"already ends\n", "already ends\n"},
      {"two\nlines", "two\nlines\n"},
      {"", "\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    out_.str("");
    Log(c.message);
    EXPECT_EQ(out_.str(), localPrefix(1746100800) + c.body) << c.message;
  }
  // 61 seconds moves both the minute and the second: 12:00:00 becomes 12:01:01 in UTC.
  clock_.Advance(std::chrono::seconds(61));
  out_.str("");
  Logf("warn: %s failed %d times", "notify", 2);
  EXPECT_EQ(out_.str(), localPrefix(1746100861) + "warn: notify failed 2 times\n");
}

TEST_F(LogTest, PrefixMatchesReferenceInUTC) {
  // Reference vectors for the prefix format, read in UTC.
  // clang-format off
  const std::pair<int64_t, std::string> cases[] = {
      {0, "1970/01/01 00:00:00"},
      {1746100800, "2025/05/01 12:00:00"},
      {1767225599, "2025/12/31 23:59:59"},
      {2000000000, "2033/05/18 03:33:20"},
  };
  // clang-format on
  for (const auto& [unix, want] : cases) {
    // Passing true selects UTC, which keeps these vectors independent of the machine's zone.
    EXPECT_EQ(FormatLogTime(std::chrono::system_clock::time_point(std::chrono::seconds(unix)), true), want);
  }
}

TEST_F(LogTest, WithoutTimestamps) {
  SetLogTimestamps(false);
  Logf("✓ task %s done", "ab12");
  EXPECT_EQ(out_.str(), "✓ task ab12 done\n");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  SetLogTimestamps(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("thread %d line %d", t, i);
    });
  }
  // All writers must finish before out_ is read, since str() does not take the logger's mutex.
  for (auto& th : threads) th.join();
  std::istringstream in(out_.str());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    // Checks only the shape of each line, because the order between threads is not fixed.
    EXPECT_TRUE(line.starts_with("thread ") && line.find(" line ") != std::string::npos) << line;
    ++lines;
  }
  // 4 threads times 200 lines; a lost or split line would change the count.
  EXPECT_EQ(lines, 800);
}

TEST(LogDeathTest, FatalLogsAndExitsWithStatusOne) {
  // The pattern is anchored at both ends, so any extra output on standard error fails the test.
  EXPECT_EXIT(Fatalf("open store: %s", "locked"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open store: locked\n$");
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock c(100);
  EXPECT_EQ(c.NowUnix(), 100);
  c.Advance(std::chrono::milliseconds(1500));
  // 100 plus 1.5 seconds is 101.5, read as 101.
  EXPECT_EQ(c.NowUnix(), 101);
  c.SetUnix(-1);
  // -1 plus 0.5 is -0.5; truncation would give 0.
  c.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(c.NowUnix(), -1);  // rounded down, not towards zero
  const Clock& real = SystemClock();
  EXPECT_GT(real.NowUnix(), 1700000000);
}

}  // namespace
}  // namespace zk::base
