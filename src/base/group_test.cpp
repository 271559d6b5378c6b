#include "base/group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk::base {
namespace {

using namespace std::chrono_literals;

// Where pieces write what happened, in order.
struct groupTrace {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

TEST(Group, StopEndsTheContextThenJoinsTheLastStartedFirst) {
  groupTrace trace;
  std::atomic<bool> worker_done{false};
  {
    Group g;
    auto watch = [&](std::string name) {
      return [&trace, name](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        trace.Add(name);
      };
    };
    ASSERT_TRUE(g.GoUntilJoined(watch("first")));
    ASSERT_TRUE(g.Go([&](const Context& ctx) {
      while (SleepFor(ctx, 1h)) {
      }
      std::this_thread::sleep_for(50ms);  // a slow end is still waited for
      worker_done = true;
    }));
    ASSERT_TRUE(g.GoUntilJoined(watch("second")));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(g.ctx().Err());
    g.Stop();
    EXPECT_TRUE(g.ctx().Err());
    EXPECT_TRUE(worker_done);
    EXPECT_EQ(g.Size(), 0u);
  }
  // The context's end does not stop a watch; its join does, in reverse.
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"second", "first"}));
}

TEST(Group, NothingStartsOnceCancelledAndAPieceMayCancelItsOwnGroup) {
  Group g;
  std::promise<void> cancelled;
  ASSERT_TRUE(g.Go([&](const Context&) {
    g.Cancel();
    cancelled.set_value();
  }));
  cancelled.get_future().wait();
  EXPECT_TRUE(g.ctx().Err());
  bool ran = false;
  EXPECT_FALSE(g.Go([&](const Context&) { ran = true; }));
  EXPECT_FALSE(g.GoUntilJoined([&](std::stop_token) { ran = true; }));
  g.Stop();
  EXPECT_FALSE(ran);
}

TEST(Group, EndsWithItsParentAndReapsFinishedPieces) {
  auto [parent, cancel] = WithCancel(Context());
  Group g(parent);
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(g.Go([&](const Context&) { ran.set_value(); }));
    ran.get_future().wait();
  }
  // A finished piece goes at the next Go; at most the last few remain. A
  // piece's thread may still be between its last step and its end at one
  // Go, so the count settles with further Gos, never with fifty pieces held.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (g.Size() >= 5 && std::chrono::steady_clock::now() < until) {
    std::promise<void> ran;
    ASSERT_TRUE(g.Go([&](const Context&) { ran.set_value(); }));
    ran.get_future().wait();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(g.Size(), 5u);
  std::promise<Error> seen;
  ASSERT_TRUE(g.Go([&](const Context& ctx) {
    while (SleepFor(ctx, 1h)) {
    }
    seen.set_value(ctx.Err());
  }));
  cancel();
  EXPECT_EQ(seen.get_future().get(), ErrCanceled());
}

}  // namespace
}  // namespace zk::base
