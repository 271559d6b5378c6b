/*
 * Counts the places held per caller, per tenant and in total under one mutex. Acquire makes all
 * its checks before it moves a count, so a refusal leaves nothing to undo.
 */
#include "api/places.h"

namespace zk::api {

namespace {

int64_t holds(const std::unordered_map<std::string, int64_t>& held, const std::string& who) {
  auto it = held.find(who);
  return it == held.end() ? 0 : it->second;
}

// Dropping an entry at zero keeps the maps from growing with callers long gone.
void release(std::unordered_map<std::string, int64_t>& held, const std::string& who) {
  if (auto it = held.find(who); it != held.end() && --it->second <= 0) held.erase(it);
}

}  // namespace

CallerPlaces::Place CallerPlaces::Acquire(const std::string& caller, const std::string& tenant) {
  std::lock_guard lock(mu_);
  if (!caller.empty() && holds(callers_, caller) >= shares_.PerCaller) return Place::CallerFull;
  // An empty tenant counts as holding 0 and so passes the reserve check below. With Total 10 and 2
  // kept, a tenant holding one is refused once held_ reaches 8.
  const int64_t tenant_holds = tenant.empty() ? 0 : holds(tenants_, tenant);
  if (!tenant.empty() && tenant_holds >= shares_.PerTenant) return Place::TenantFull;
  if (held_ >= shares_.Total) return Place::Full;
  // The last free places wait for a tenant that holds none.
  if (tenant_holds > 0 && shares_.Total - held_ <= shares_.KeptForQuietTenants) return Place::TenantFull;
  if (!caller.empty()) ++callers_[caller];
  if (!tenant.empty()) ++tenants_[tenant];
  ++held_;
  return Place::Taken;
}

void CallerPlaces::Release(const std::string& caller, const std::string& tenant) {
  std::lock_guard lock(mu_);
  --held_;
  if (!caller.empty()) release(callers_, caller);
  if (!tenant.empty()) release(tenants_, tenant);
}

}  // namespace zk::api
