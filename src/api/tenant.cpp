#include "api/tenant.h"

#include <filesystem>

#include "api/tenant_internal.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "store/audit/audit.h"
#include "store/dblock.h"
#include "store/secrets.h"
#include "store/store.h"

namespace zk::api {

// Host names are names in the DNS, which ignores letter case and reads a
// trailing dot as the same name: ACME.zk.test, acme.zk.test. and
// acme.zk.test are one tenant, whose folder is lower-case.
std::string TenantResolver::Resolve(std::string_view host) const {
  if (!Multi) return "local";
  auto canonical = [](std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return base::ToLower(name);
  };
  const std::string name = canonical(host.substr(0, host.find(':')));
  const std::string domain = canonical(Domain);
  if (!domain.empty()) {
    std::string suffix = "." + domain;
    // ".<domain>" alone gives the empty id, which the pool then refuses.
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return "local";
}

namespace {

bool dnsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    // Lower-case only: a host names its tenant in any case, so a folder
    // with a capital would be a second tenant no host could name.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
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

ZK_FIXED_ERROR(ErrUnknownTenant, "unknown tenant")
ZK_FIXED_ERROR(ErrTenantCreation, "too many new tenants")
ZK_FIXED_ERROR(ErrTenantFoldersFull, "no room for new tenants")

TenantCreation::TenantCreation(const base::Clock& clock, std::size_t folders_at_start)
    : per_address_(kTenantCreationsPerAddress, kTenantCreationRefillPerAddress, clock, kTenantCreationAddresses),
      all_(kTenantCreationsAtOnce, kTenantCreationRefill, clock, 1),
      folders_(folders_at_start) {}

// The address pays before the total, so one address's flood spends nothing
// of what other addresses share.
base::Error TenantCreation::Admit(const std::string& client) {
  std::lock_guard lock(mu_);
  if (folders_ >= kMaxTenantFolders) return ErrTenantFoldersFull();
  // Addresses whose count has long refilled make room before new ones share.
  if (per_address_.Size() >= kTenantCreationAddresses) per_address_.Sweep();
  if (!per_address_.Allow(client) || !all_.Allow("all")) return ErrTenantCreation();
  ++folders_;
  return {};
}

void TenantCreation::Undo() {
  std::lock_guard lock(mu_);
  if (folders_ > 0) --folders_;
}

StorePool::StorePool(std::string root, std::size_t max) : root_(std::move(root)), max_(max) {}
StorePool::StorePool(std::shared_ptr<zk::store::Store> single) : single_(std::move(single)), max_(0) {}

void StorePool::CreateOnRequest(const base::Clock& clock) {
  std::size_t folders = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
    if (entry.is_directory(ec)) ++folders;
  }
  creation_ = std::make_unique<TenantCreation>(clock, folders);
}

std::size_t StorePool::Size() const {
  std::lock_guard lock(mu_);
  return stores_.size();
}

bool StorePool::IsOpen(const std::string& id) const {
  std::lock_guard lock(mu_);
  return stores_.contains(id);
}

base::Result<std::shared_ptr<zk::store::Store>> StorePool::Get(const std::string& id, const std::string& client) {
  if (single_) return single_;
  if (base::Error err = validTenantID(id)) return base::Fail(err);
  auto touchLocked = [&]() -> std::shared_ptr<zk::store::Store> {
    auto it = stores_.find(id);
    if (it == stores_.end()) return nullptr;
    order_.remove(id);
    order_.push_back(id);
    return it->second;
  };
  std::shared_ptr<std::mutex> slot;
  {
    std::lock_guard lock(mu_);
    if (auto st = touchLocked()) return st;
    std::erase_if(opening_, [](const auto& o) { return o.second.use_count() == 1; });
    auto& s = opening_[id];
    if (!s) s = std::make_shared<std::mutex>();
    slot = s;
  }
  std::lock_guard one(*slot);
  {
    std::lock_guard lock(mu_);
    if (auto st = touchLocked()) return st;  // opened while this request waited
  }
  auto opened = open(id, client);
  if (!opened) return opened;
  std::vector<std::shared_ptr<zk::store::Store>> evicted;
  {
    std::lock_guard lock(mu_);
    stores_.emplace(id, *opened);
    order_.push_back(id);
    evicted = evictLocked();
  }
  return opened;  // an evicted store the pool held last closes here, outside the lock
}

base::Result<std::shared_ptr<zk::store::Store>> StorePool::open(const std::string& id, const std::string& client) {
  const std::string dir = base::JoinPath({root_, id});
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    if (!creation_) return base::Fail(ErrUnknownTenant());
    if (base::Error refused = creation_->Admit(client)) return base::Fail(refused);
    // The tenant's database, blobs and key: its owner's alone.
    if (auto r = base::MkdirAll(dir, 0700); !r) {
      creation_->Undo();
      return base::Fail(base::Errorf("tenant %q dir: %w", id, r.error()));
    }
  }
  const std::string db_path = base::JoinPath({dir, "zelto.db"});
  auto db_lock = lock(id, db_path);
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
  if (auto key = zk::store::LoadStoreKey(*st, key_path); !key) {
    (void)st->Close();
    return base::Fail(key.error());
  }
  if (auto r = zk::store::SealAuditChain(*st, base::Context{}, key_path); !r) {
    (void)st->Close();
    return base::Fail(r.error());
  }
  return st;
}

// A store evicted while a request still holds it keeps its lock, which a
// reopening of the same tenant then shares. Taking the lock is the open's
// own work; the pool's lock covers only the map.
base::Result<std::shared_ptr<zk::store::DatabaseLock>> StorePool::lock(const std::string& id,
                                                                       const std::string& db_path) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(locks_, [](const auto& held) { return held.second.expired(); });
    if (auto it = locks_.find(id); it != locks_.end()) return it->second.lock();
  }
  auto taken = zk::store::DatabaseLock::Acquire(db_path);
  if (!taken) return base::Fail(taken.error());
  std::shared_ptr<zk::store::DatabaseLock> held = std::move(*taken);
  std::lock_guard lock(mu_);
  locks_[id] = held;
  return held;
}

// Requests still holding an evicted store keep it open; the store closes its
// database when the last of them lets go. The pool's own references come
// back to the caller, to be let go once the pool's lock is free.
std::vector<std::shared_ptr<zk::store::Store>> StorePool::evictLocked() {
  std::vector<std::shared_ptr<zk::store::Store>> out;
  while (stores_.size() > max_ && !order_.empty()) {
    std::string oldest = order_.front();
    order_.pop_front();
    auto it = stores_.find(oldest);
    out.push_back(std::move(it->second));
    stores_.erase(it);
  }
  return out;
}

}  // namespace zk::api
