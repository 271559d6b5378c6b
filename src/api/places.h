// Places in what every caller of the process shares and each holds for a
// while (gateway calls, event streams): one caller, and on a shared host
// one tenant, holds only its share, and the last places wait for a tenant
// that holds none.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zk::api {

struct PlaceShares {
  int64_t Total = 0;
  int64_t PerCaller = 0;
  int64_t PerTenant = 0;
  // A tenant already holding a place takes no more while this many or
  // fewer are free.
  int64_t KeptForQuietTenants = 0;
};

class CallerPlaces {
 public:
  explicit CallerPlaces(PlaceShares shares) : shares_(shares) {}
  CallerPlaces(const CallerPlaces&) = delete;
  CallerPlaces& operator=(const CallerPlaces&) = delete;

  enum class Place { Taken, CallerFull, TenantFull, Full };
  // A place for caller in tenant. An empty caller has no share of its own
  // (no caller is told apart), an empty tenant none either (a single host).
  // Each Taken is matched by one Release of the same caller and tenant.
  Place Acquire(const std::string& caller, const std::string& tenant);
  void Release(const std::string& caller, const std::string& tenant);

 private:
  const PlaceShares shares_;
  std::mutex mu_;  // guards held_, callers_ and tenants_
  int64_t held_ = 0;
  std::unordered_map<std::string, int64_t> callers_;  // callers holding a place, and how many
  std::unordered_map<std::string, int64_t> tenants_;  // tenants holding a place, and how many
};

}  // namespace zk::api
