// Tenancy on a shared host: which tenant a request is for, and the open
// tenant stores.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/ratelimit.h"
#include "base/clock.h"
#include "base/error.h"

namespace zk::store {
class DatabaseLock;
class Store;
}  // namespace zk::store

namespace zk::api {

struct TenantResolver {
  bool Multi = false;
  std::string Domain;

  // The tenant id a Host header names: the subdomain part in front of
  // ".<domain>", else "local".
  std::string Resolve(std::string_view host) const;
};

// A tenant's folder, database and key cost about 0.6 MB of disk before it
// holds anything, so tenants made on request are bounded. One address: a
// person opening a tenant makes one, and three leave room for a mistyped
// name; after that one an hour.
inline constexpr double kTenantCreationsPerAddress = 3;
inline constexpr std::chrono::seconds kTenantCreationRefillPerAddress{3600};
// All addresses together: sign-ups come a few an hour on a busy host; twenty
// at once and then one a minute keep a flood from many addresses to under
// a gigabyte a day.
inline constexpr double kTenantCreationsAtOnce = 20;
inline constexpr std::chrono::seconds kTenantCreationRefill{60};
// Folders under the tenant root beyond which no request makes another
// (about 0.6 GB of empty tenants); the operator still adds tenants by hand.
inline constexpr std::size_t kMaxTenantFolders = 1000;
// Addresses whose creations are counted apart; beyond them new addresses
// share one count, which only makes creation scarcer.
inline constexpr std::size_t kTenantCreationAddresses = 10000;

// The tenant stage's refusals: no folder for the id (and none may be made),
// and a creation the bounds above refuse.
const base::Error& ErrUnknownTenant();      // "unknown tenant"
const base::Error& ErrTenantCreation();     // "too many new tenants"
const base::Error& ErrTenantFoldersFull();  // "no room for new tenants"

// The bounds on tenants made on request.
class TenantCreation {
 public:
  TenantCreation(const base::Clock& clock, std::size_t folders_at_start);
  // Whether client may make one more tenant now: nil, or one of the two
  // refusals above. Counts the creation when it allows it.
  base::Error Admit(const std::string& client);
  // A creation Admit allowed did not happen after all.
  void Undo();

 private:
  std::mutex mu_;  // guards per_address_, all_ and folders_
  RateLimiter per_address_;
  RateLimiter all_;
  std::size_t folders_;
};

// The open tenant stores, at most max of them, least recently used evicted
// first. An evicted store is closed when the last request holding it is done.
// Each tenant's database is locked against other processes while any store
// of it is open here. A tenant exists once its folder under root does; the
// pool makes folders only when told to create tenants on request.
//
// Opening a tenant (its database, migrations and key) holds only that
// tenant's requests: the pool's lock guards its maps alone.
class StorePool {
 public:
  StorePool(std::string root, std::size_t max = 128);
  explicit StorePool(std::shared_ptr<zk::store::Store> single);

  // Requests naming a tenant without a folder make it, within the bounds of
  // TenantCreation on clock. Set before serving.
  void CreateOnRequest(const base::Clock& clock = base::SystemClock());

  // The tenant's store; client is the requesting address, which creation
  // on request counts. ErrUnknownTenant when the tenant has no folder and
  // none is made.
  base::Result<std::shared_ptr<zk::store::Store>> Get(const std::string& id, const std::string& client = "");

  std::size_t Size() const;
  bool IsOpen(const std::string& id) const;

 private:
  base::Result<std::shared_ptr<zk::store::Store>> open(const std::string& id, const std::string& client);
  base::Result<std::shared_ptr<zk::store::DatabaseLock>> lock(const std::string& id, const std::string& db_path);
  std::vector<std::shared_ptr<zk::store::Store>> evictLocked();

  mutable std::mutex mu_;  // guards stores_, order_, locks_ and opening_
  std::shared_ptr<zk::store::Store> single_;
  std::string root_;
  std::size_t max_;
  std::unique_ptr<TenantCreation> creation_;
  std::map<std::string, std::shared_ptr<zk::store::Store>> stores_;
  std::list<std::string> order_;  // least recently used first
  std::map<std::string, std::weak_ptr<zk::store::DatabaseLock>> locks_;
  // One per tenant being opened: its later requests wait on it, no one else.
  std::map<std::string, std::shared_ptr<std::mutex>> opening_;
};

}  // namespace zk::api
