#include "api/tenant.h"

#include "api/tenant_internal.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "store/audit.h"
#include "store/dblock.h"
#include "store/store.h"

namespace zk::api {

std::string TenantResolver::Resolve(std::string_view host) const {
  if (!Multi) return "local";
  host = host.substr(0, host.find(':'));
  if (!Domain.empty()) {
    std::string suffix = "." + Domain;
    // ".<domain>" alone gives the empty id, which the pool then refuses.
    if (host.ends_with(suffix)) {
      return std::string(host.substr(0, host.size() - suffix.size()));
    }
  }
  return "local";
}

namespace {

bool dnsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The id becomes a directory name, so each label is held to a DNS label
// before anything touches the disk.
base::Error validTenantID(std::string_view id) {
  bool bad = id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
             id.find('\\') != std::string_view::npos;
  std::string_view rest = id;
  while (!bad) {
    std::size_t dot = rest.find('.');
    if (!dnsLabel(rest.substr(0, dot))) bad = true;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (bad) return base::Errorf("invalid tenant id %q", std::string(id));
  return {};
}

StorePool::StorePool(std::string root, std::size_t max) : root_(std::move(root)), max_(max) {}
StorePool::StorePool(std::shared_ptr<zk::store::Store> single) : single_(std::move(single)), max_(0) {}

std::size_t StorePool::Size() const {
  std::lock_guard lock(mu_);
  return stores_.size();
}

bool StorePool::IsOpen(const std::string& id) const {
  std::lock_guard lock(mu_);
  return stores_.contains(id);
}

base::Result<std::shared_ptr<zk::store::Store>> StorePool::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  if (single_) return single_;
  if (base::Error err = validTenantID(id)) return base::Fail(err);
  if (auto it = stores_.find(id); it != stores_.end()) {
    order_.remove(id);
    order_.push_back(id);
    return it->second;
  }
  const std::string dir = base::JoinPath({root_, id});
  // The tenant's database, blobs and key: its owner's alone.
  if (auto r = base::MkdirAll(dir, 0700); !r) return base::Fail(base::Errorf("tenant %q dir: %w", id, r.error()));
  const std::string db_path = base::JoinPath({dir, "zelto.db"});
  auto db_lock = lockLocked(id, db_path);
  if (!db_lock) return base::Fail(base::Errorf("open tenant %q: %w", id, db_lock.error()));
  auto opened = zk::store::Store::Open(db_path);
  if (!opened) return base::Fail(base::Errorf("open tenant %q: %w", id, opened.error()));
  // The lock goes with the last holder of the store, after it has closed.
  std::shared_ptr<zk::store::Store> st(opened->release(), [held = *db_lock](zk::store::Store* s) { delete s; });
  if (auto r = st->SetBlobDir(base::JoinPath({dir, "blobs"})); !r) {
    (void)st->Close();
    return base::Fail(r.error());
  }
  const std::string key_path = base::JoinPath({dir, "secret.key"});
  auto key = zk::store::LoadOrCreateKey(key_path);
  if (!key) {
    (void)st->Close();
    return base::Fail(key.error());
  }
  st->SetSecretKey(*key);
  if (auto r = zk::store::SealAuditChain(*st, base::Context{}, key_path); !r) {
    (void)st->Close();
    return base::Fail(r.error());
  }
  stores_.emplace(id, st);
  order_.push_back(id);
  evictLocked();
  return st;
}

// A store evicted while a request still holds it keeps its lock, which a
// reopening of the same tenant then shares.
base::Result<std::shared_ptr<zk::store::DatabaseLock>> StorePool::lockLocked(const std::string& id,
                                                                             const std::string& db_path) {
  std::erase_if(locks_, [](const auto& held) { return held.second.expired(); });
  if (auto it = locks_.find(id); it != locks_.end()) return it->second.lock();
  auto taken = zk::store::DatabaseLock::Acquire(db_path);
  if (!taken) return base::Fail(taken.error());
  std::shared_ptr<zk::store::DatabaseLock> lock = std::move(*taken);
  locks_[id] = lock;
  return lock;
}

// Requests still holding an evicted store keep it open; the store closes its
// database when the last of them lets go.
void StorePool::evictLocked() {
  while (stores_.size() > max_ && !order_.empty()) {
    std::string oldest = order_.front();
    order_.pop_front();
    stores_.erase(oldest);
  }
}

}  // namespace zk::api
