/*
 * Reads the time through one virtual call and turns it into Unix seconds, from either the system's
 * clock or a settable one whose stored time is read and changed under a mutex.
 */
#include "base/clock.h"

namespace zk::base {

// Floor, not a truncating cast: half a second before the epoch gives -1, not 0.
int64_t Clock::NowUnix() const { return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count(); }

std::chrono::system_clock::time_point RealClock::Now() const { return std::chrono::system_clock::now(); }

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(int64_t unix_seconds) : now_(std::chrono::seconds(unix_seconds)) {}
FakeClock::FakeClock(std::chrono::system_clock::time_point t) : now_(t) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::SetUnix(int64_t unix_seconds) {
  // Set takes the lock; mu_ is not recursive.
  Set(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace zk::base
