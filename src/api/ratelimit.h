// Rate limiting: token buckets per caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock.h"

namespace zk::api {

// The map of buckets is bounded: once it holds max_keys buckets, new keys
// share one overflow bucket, so a flood of invented credentials can neither
// grow memory nor push out a real caller's bucket.
class RateLimiter {
 public:
  static constexpr std::size_t kDefaultMaxKeys = 100000;
  static constexpr std::chrono::minutes kSweepInterval{10};
  static constexpr std::chrono::minutes kIdleLimit{15};

  // per_minute > 0. With start_sweep, a background thread sweeps every ten
  // minutes until the limiter is destroyed.
  RateLimiter(int64_t per_minute, const base::Clock& clock, bool start_sweep, std::size_t max_keys = kDefaultMaxKeys);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  bool Allow(const std::string& key);
  // Drops full buckets idle for more than fifteen minutes.
  void Sweep();

  double RatePerSec() const { return rate_per_sec_; }
  double Burst() const { return burst_; }
  std::size_t Size() const;

 private:
  struct tbucket {
    double tokens = 0;
    std::chrono::system_clock::time_point last;
  };
  double refilled(const tbucket& b, std::chrono::system_clock::time_point now) const;
  void sweepLoop();

  mutable std::mutex mu_;
  std::unordered_map<std::string, tbucket> buckets_;
  tbucket overflow_;
  bool overflow_used_ = false;
  double rate_per_sec_;
  double burst_;
  std::size_t max_keys_;
  const base::Clock& clock_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread sweeper_;
};

// On the system clock, sweeping in the background.
std::unique_ptr<RateLimiter> NewRateLimiter(int64_t per_minute);

}  // namespace zk::api
