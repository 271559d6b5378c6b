// Rate limiting: token buckets per caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"

namespace zk::api {

// Password tries against one username, from however many addresses: a
// person who mistypes has ten at once, then one every thirty seconds, and so
// has a guesser.
inline constexpr double kLoginBurst = 10;
inline constexpr std::chrono::seconds kLoginRefill{30};
// Names tracked at once (as digests, a few hundred kilobytes); beyond them
// the least recently tried name gives way.
inline constexpr std::size_t kLoginMaxNames = 10000;
// New names one address may bring: a person tries their name and a
// misspelling or two, an office behind one address brings its people; a
// name every ten seconds after that keeps one address a day from filling
// the map, so that a name's drained tries cannot be pushed out cheaply.
inline constexpr double kLoginNewNamesPerAddress = 50;
inline constexpr std::chrono::seconds kLoginNewNameRefill{10};
// Addresses whose new names are counted apart; beyond them new addresses
// share one count.
inline constexpr std::size_t kLoginAddresses = 100000;

// The map of buckets is bounded: once it holds max_keys buckets, new keys
// share one overflow bucket, so a flood of invented credentials can neither
// grow memory nor push out a real caller's bucket.
class RateLimiter {
 public:
  static constexpr std::size_t kDefaultMaxKeys = 100000;
  static constexpr std::chrono::minutes kSweepInterval{10};
  static constexpr std::chrono::minutes kIdleLimit{15};

  // per_minute > 0.
  RateLimiter(int64_t per_minute, const base::Clock& clock, std::size_t max_keys = kDefaultMaxKeys);
  // burst tokens, one more every refill.
  RateLimiter(double burst, std::chrono::seconds refill, const base::Clock& clock, std::size_t max_keys);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  bool Allow(const std::string& key);
  // A credential's bucket counts only once the credential has authenticated:
  // Vouch marks it so (making it, full, when there is room), Unvouch takes
  // the mark away and keeps what the bucket holds. AllowVouched is Allow
  // for a marked bucket, nullopt (nothing taken) for any other key.
  std::optional<bool> AllowVouched(const std::string& key);
  void Vouch(const std::string& key);
  void Unvouch(const std::string& key);
  // Drops full buckets idle for more than fifteen minutes.
  void Sweep();
  // Sweeps every ten minutes until ctx ends; start-up runs it in the
  // process's group.
  void RunSweeps(const base::Context& ctx);

  double RatePerSec() const { return rate_per_sec_; }
  double Burst() const { return burst_; }
  std::size_t Size() const;

 private:
  struct tbucket {
    double tokens = 0;
    std::chrono::system_clock::time_point last;
    bool vouched = false;
  };
  double refilled(const tbucket& b, std::chrono::system_clock::time_point now) const;
  bool takeLocked(const std::string& key);

  mutable std::mutex mu_;  // guards buckets_, overflow_ and overflow_used_
  std::unordered_map<std::string, tbucket> buckets_;
  tbucket overflow_;
  bool overflow_used_ = false;
  double rate_per_sec_;
  double burst_;
  std::size_t max_keys_;
  const base::Clock& clock_;
};

// Password tries per username, keyed by tenant and name. A name it has not
// seen costs its address one of the new names the address may bring; when
// the map is full, the least recently tried name gives way, so that a flood
// of invented names never leaves a real name without its tries.
class LoginLimiter {
 public:
  enum class Verdict { Allowed, NameSpent, AddressSpent };

  LoginLimiter(std::size_t max_names, const base::Clock& clock);
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  Verdict Allow(const std::string& name_key, const std::string& address_key);
  // Drops full names idle for more than fifteen minutes, and the addresses'
  // full counts.
  void Sweep();
  void RunSweeps(const base::Context& ctx);
  std::size_t Size() const;

 private:
  struct name {
    double tokens = 0;
    std::chrono::system_clock::time_point last;
    std::list<std::string>::iterator recent;
  };
  double refilled(const name& n, std::chrono::system_clock::time_point now) const;

  mutable std::mutex mu_;  // guards names_ and recent_; new_names_ has its own
  std::unordered_map<std::string, name> names_;
  std::list<std::string> recent_;  // least recently tried first
  std::size_t max_names_;
  const base::Clock& clock_;
  RateLimiter new_names_;
};

// On the system clock.
std::unique_ptr<RateLimiter> NewRateLimiter(int64_t per_minute);
// The per-username limit of POST /login, on the system clock.
std::unique_ptr<LoginLimiter> NewLoginLimiter(std::size_t max_names = kLoginMaxNames);

}  // namespace zk::api
