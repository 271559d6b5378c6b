#include "lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zk::coordinator {
namespace {

using namespace std::chrono_literals;

TEST(Lifecycle, StopSignalNames) {
  EXPECT_EQ(StopSignalName(SIGTERM), "terminated");
  EXPECT_EQ(StopSignalName(SIGINT), "interrupt");
}

// Waits up to 2 s for flag.
bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 200 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

// The first signal cancels and keeps asking the server to stop until it
// has; the process lives on for main to finish its stop.
[[noreturn]] void firstSignal() {
  BlockStopSignals();
  std::atomic<bool> cancelled{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> asks{0};
  SignalStopper stopper([&] { cancelled = true; },
                        [&] {
                          // Serving begins only on the third ask.
                          if (++asks < 3) return false;
                          stopped = true;
                          return true;
                        });
  kill(getpid(), SIGINT);
  const bool ok = eventually(cancelled) && eventually(stopped) && stopper.Stopping();
  std::_Exit(ok ? 0 : 3);
}

TEST(LifecycleDeathTest, FirstSignalCancelsAndStopsServing) {
  EXPECT_EXIT(firstSignal(), ::testing::ExitedWithCode(0), "zelto-coordinator: interrupt received; stopping");
}

[[noreturn]] void secondSignal() {
  BlockStopSignals();
  std::atomic<bool> cancelled{false};
  SignalStopper stopper([&] { cancelled = true; }, [] { return false; });  // never stops serving
  kill(getpid(), SIGTERM);
  if (!eventually(cancelled)) std::_Exit(3);
  kill(getpid(), SIGTERM);
  std::this_thread::sleep_for(5s);
  std::_Exit(4);
}

TEST(LifecycleDeathTest, SecondSignalExitsAtOnce) {
  EXPECT_EXIT(secondSignal(), ::testing::ExitedWithCode(1), "zelto-coordinator: terminated received; stopping");
}

}  // namespace
}  // namespace zk::coordinator
