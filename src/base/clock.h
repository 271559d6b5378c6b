// An injectable clock so that code reading the time can be tested with a
// clock the test moves. Times are Unix seconds wherever they are stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zk::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Whole seconds since the Unix epoch (rounded down).
  int64_t NowUnix() const;
};

// The system's wall clock.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
};

// The process-wide real clock.
const Clock& SystemClock();

// A clock that stands still until the test sets or advances it. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_seconds = 0);
  explicit FakeClock(std::chrono::system_clock::time_point t);

  std::chrono::system_clock::time_point Now() const override;
  void Set(std::chrono::system_clock::time_point t);
  void SetUnix(int64_t unix_seconds);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;  // guards now_
  std::chrono::system_clock::time_point now_;
};

}  // namespace zk::base
