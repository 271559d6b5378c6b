#include "base/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/group.h"
#include "base/log.h"

namespace zk::base {
namespace {

using namespace std::chrono_literals;

// Waits up to 30 s for count to reach n.
bool signalCountReaches(const std::atomic<int>& count, int n) {
  for (int i = 0; i < 3000 && count.load() < n; ++i) std::this_thread::sleep_for(10ms);
  return count.load() >= n;
}

// Waits up to 30 s until no stop signal waits to be read.
bool stopSignalsRead() {
  for (int i = 0; i < 3000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A seat's stop: the first signal cancels once, later ones change nothing
// and the process lives on; without a program name nothing is logged.
[[noreturn]] void ignoredSecondSignal() {
  BlockStopSignals();
  std::ostringstream log;
  SetLogOutput(&log);
  std::atomic<int> cancels{0};
  SignalStopper stopper([&] { ++cancels; }, SecondStopSignal::Ignore);
  bool ok = false;
  {
    Group g;
    g.GoUntilJoined([&](std::stop_token stop) { stopper.Watch(std::move(stop)); });
    kill(getpid(), SIGTERM);
    ok = signalCountReaches(cancels, 1);
    kill(getpid(), SIGINT);
    kill(getpid(), SIGTERM);
    // The watch has read them (an exit would have ended the child first).
    ok = stopSignalsRead() && ok;
    g.Stop();
  }
  SetLogOutput(nullptr);
  std::_Exit(ok && cancels.load() == 1 && stopper.Stopping() && log.str().empty() ? 0 : 3);
}

TEST(SignalStopperDeathTest, IgnoredSecondSignalLeavesTheStopToFinish) {
  EXPECT_EXIT(ignoredSecondSignal(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void exitingSecondSignal() {
  BlockStopSignals();
  std::atomic<int> cancels{0};
  SignalStopper stopper([&] { ++cancels; }, SecondStopSignal::ExitAtOnce, "prog");
  Group g;
  g.GoUntilJoined([&](std::stop_token stop) { stopper.Watch(std::move(stop)); });
  kill(getpid(), SIGINT);
  if (!signalCountReaches(cancels, 1)) std::_Exit(3);
  kill(getpid(), SIGINT);
  // Only a watch that ignored the signal lets this run out.
  std::this_thread::sleep_for(60s);
  std::_Exit(4);
}

TEST(SignalStopperDeathTest, SecondSignalCanEndTheProcess) {
  EXPECT_EXIT(exitingSecondSignal(), ::testing::ExitedWithCode(1), "prog: interrupt received; stopping");
}

}  // namespace
}  // namespace zk::base
