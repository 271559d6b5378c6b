// Tenancy on a shared host: which tenant a request is for, and the open
// tenant stores.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

// The open tenant stores, at most max of them, least recently used evicted
// first. An evicted store is closed when the last request holding it is done.
// Each tenant's database is locked against other processes while any store
// of it is open here.
class StorePool {
 public:
  StorePool(std::string root, std::size_t max = 128);
  explicit StorePool(std::shared_ptr<zk::store::Store> single);

  base::Result<std::shared_ptr<zk::store::Store>> Get(const std::string& id);

  std::size_t Size() const;
  bool IsOpen(const std::string& id) const;

 private:
  void evictLocked();
  base::Result<std::shared_ptr<zk::store::DatabaseLock>> lockLocked(const std::string& id, const std::string& db_path);

  mutable std::mutex mu_;
  std::shared_ptr<zk::store::Store> single_;
  std::string root_;
  std::size_t max_;
  std::map<std::string, std::shared_ptr<zk::store::Store>> stores_;
  std::list<std::string> order_;  // least recently used first
  std::map<std::string, std::weak_ptr<zk::store::DatabaseLock>> locks_;
};

}  // namespace zk::api
