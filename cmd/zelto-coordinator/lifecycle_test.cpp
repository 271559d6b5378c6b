#include "lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/group.h"

namespace zk::coordinator {
namespace {

using namespace std::chrono_literals;

TEST(Lifecycle, StopSignalNames) {
  EXPECT_EQ(StopSignalName(SIGTERM), "terminated");
  EXPECT_EQ(StopSignalName(SIGINT), "interrupt");
}

// Waits up to 30 s for flag.
bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 3000 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

// The first signal cancels; the watch goes on until its group joins it,
// and the process lives on for main to finish its stop.
[[noreturn]] void firstSignal() {
  BlockStopSignals();
  std::atomic<bool> cancelled{false};
  SignalStopper stopper([&] { cancelled = true; });
  bool ok = false;
  {
    base::Group g;
    g.GoUntilJoined([&](std::stop_token stop) { stopper.Watch(std::move(stop)); });
    kill(getpid(), SIGINT);
    ok = eventually(cancelled) && stopper.Stopping();
    g.Stop();
  }
  std::_Exit(ok ? 0 : 3);
}

TEST(LifecycleDeathTest, FirstSignalCancelsAndTheWatchEndsWhenJoined) {
  EXPECT_EXIT(firstSignal(), ::testing::ExitedWithCode(0), "zelto-coordinator: interrupt received; stopping");
}

[[noreturn]] void secondSignal() {
  BlockStopSignals();
  std::atomic<bool> cancelled{false};
  SignalStopper stopper([&] { cancelled = true; });
  base::Group g;
  g.GoUntilJoined([&](std::stop_token stop) { stopper.Watch(std::move(stop)); });
  kill(getpid(), SIGTERM);
  if (!eventually(cancelled)) std::_Exit(3);
  kill(getpid(), SIGTERM);
  // Only a watch that ignored the signal lets this run out.
  std::this_thread::sleep_for(60s);
  std::_Exit(4);
}

TEST(LifecycleDeathTest, SecondSignalExitsAtOnce) {
  EXPECT_EXIT(secondSignal(), ::testing::ExitedWithCode(1), "zelto-coordinator: terminated received; stopping");
}

TEST(Lifecycle, AWatchThatSawNoSignalEndsWhenJoined) {
  bool cancelled = false;
  SignalStopper stopper([&] { cancelled = true; });
  base::Group g;
  g.GoUntilJoined([&](std::stop_token stop) { stopper.Watch(std::move(stop)); });
  std::this_thread::sleep_for(20ms);
  g.Stop();
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(stopper.Stopping());
}

}  // namespace
}  // namespace zk::coordinator
