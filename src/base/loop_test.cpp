#include "base/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace zk::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

constexpr auto kInterval = 20ms;

TEST(RunLoop, NonPositiveIntervalReturnsAtOnce) {
  for (auto interval : {Clock::duration::zero(), -Clock::duration(kInterval)}) {
    int ticks = 0;
    Result<> r = RunLoop(Context(), interval, "t", [&](const Context&) {
      ++ticks;
      return Result<>();
    });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(ticks, 0);
  }
}

TEST(RunLoop, FirstTickComesOneIntervalAfterStart) {
  auto [ctx, cancel] = WithCancel(Context());
  const auto start = Clock::now();
  Clock::time_point first{};
  Result<> r = RunLoop(ctx, kInterval, "t", [&, &cancel = cancel](const Context&) {
    first = Clock::now();
    cancel();
    return Result<>();
  });
  EXPECT_TRUE(!r && Is(r.error(), ErrCanceled()));
  EXPECT_GE(first - start, kInterval);
}

// A tick that overruns three grid points: the next one starts right after
// it, and the ones missed meanwhile are not made up.
TEST(RunLoop, AnOverrunRunsOnePendingTickAndDropsTheRest) {
  // The overrun ends just past a grid point, so that "at once" and "at the
  // next grid point" lie most of an interval apart, and the interval is
  // long enough that a loaded machine's wake-ups stay well inside that.
  constexpr std::chrono::milliseconds interval = 1s;
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<Clock::time_point> starts, ends;
  const auto begin = Clock::now();  // the grid starts no earlier than this
  Result<> r = RunLoop(ctx, interval, "t", [&, &cancel = cancel](const Context&) {
    starts.push_back(Clock::now());
    if (starts.size() == 1) std::this_thread::sleep_until(starts[0] + interval * 3 + interval / 20);
    ends.push_back(Clock::now());
    if (starts.size() == 3) cancel();
    return Result<>();
  });
  EXPECT_TRUE(!r && Is(r.error(), ErrCanceled()));
  ASSERT_EQ(starts.size(), 3u);
  // The pending tick runs at once after the overrun, before the next grid
  // point (4 intervals from the first tick)...
  EXPECT_LT(starts[1] - starts[0], interval * 4);
  // ...and the next waits for that grid point (the fifth from the loop's
  // start) instead of catching up.
  EXPECT_GE(starts[2] - begin, interval * 5);
}

TEST(RunLoop, AFailedTickIsLoggedAndTheLoopGoesOn) {
  std::ostringstream out;
  SetLogOutput(&out);
  SetLogTimestamps(false);
  auto [ctx, cancel] = WithCancel(Context());
  int ticks = 0;
  Result<> r = RunLoop(ctx, kInterval, "reactor tick", [&, &cancel = cancel](const Context&) {
    if (++ticks == 2) cancel();
    return Fail(NewError("boom"));
  });
  SetLogOutput(nullptr);
  SetLogTimestamps(true);
  EXPECT_TRUE(!r && Is(r.error(), ErrCanceled()));
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(out.str(), "reactor tick: boom\nreactor tick: boom\n");
}

// The stop landing inside a tick makes the tick's reads fail with the
// context's error: that is the stop, not a failure, and nothing is logged.
TEST(RunLoop, ATickCutShortByTheStopLogsNothing) {
  const std::vector<LoopTick> cut_short = {
      [](const Context& c) -> Result<> { return Fail(c.Err()); },
      [](const Context& c) -> Result<> { return Fail(Errorf("list queued tasks: %w", c.Err())); },
  };
  for (size_t i = 0; i < cut_short.size(); ++i) {
    SCOPED_TRACE(i);
    std::ostringstream out;
    SetLogOutput(&out);
    SetLogTimestamps(false);
    auto [ctx, cancel] = WithCancel(Context());
    Result<> r = RunLoop(ctx, kInterval, "reactor tick", [&, &cancel = cancel](const Context& c) {
      cancel();
      return cut_short[i](c);
    });
    SetLogOutput(nullptr);
    SetLogTimestamps(true);
    EXPECT_TRUE(!r && Is(r.error(), ErrCanceled()));
    EXPECT_EQ(out.str(), "");
  }
}

TEST(RunLoop, ACancelReturnsWithoutWaitingForTheNextTick) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<Clock::time_point> returned{};
  std::jthread loop([&, ctx = ctx] {
    Result<> r = RunLoop(ctx, 1h, "t", [](const Context&) { return Result<>(); });
    EXPECT_TRUE(!r && Is(r.error(), ErrCanceled()));
    returned = Clock::now();
  });
  // Most likely the loop waits for its first tick by now; a cancel before
  // it got there must end it as promptly.
  std::this_thread::sleep_for(kInterval);
  const auto cancelled = Clock::now();
  cancel();
  loop.join();
  // Far below the hour the next tick is away, far above a loaded wake-up.
  EXPECT_LT(returned.load() - cancelled, 10s);
}

}  // namespace
}  // namespace zk::base
