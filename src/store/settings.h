// Fleet-wide settings: the key/value table's typed readers and writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netaddr.h"
#include "store/store.h"
#include "wire/common.h"
#include "wire/fleet.h"

namespace zk::store {

// The held-claim cap; 3 when absent, unreadable or not a number.
int64_t MaxHeldClaims(Store& s, const base::Context& ctx);
// "off", "on" or "auto"; a read failure comes back beside "auto".
base::WithError<std::string> FrontierMode(Store& s, const base::Context& ctx);
Result<> SetFrontierMode(Store& s, const base::Context& ctx, std::string_view mode);
Result<std::chrono::seconds> WorkerStaleTTL(Store& s, const base::Context& ctx);
Result<> SetWorkerStaleTTL(Store& s, const base::Context& ctx, int64_t seconds);
Result<std::string> LandTaskCapability(Store& s, const base::Context& ctx);
Result<> SetLandTaskCapability(Store& s, const base::Context& ctx, std::string_view capability);
Result<wire::EnrollProfile> GetEnrollProfile(Store& s, const base::Context& ctx);
Result<> SetEnrollProfile(Store& s, const base::Context& ctx, const wire::EnrollProfile& profile);

// The fleet's own networks as parsed prefixes and the stored text.
struct LocalNetworkList {
  std::vector<base::IPPrefix> Prefixes;
  std::string Text;
};
Result<LocalNetworkList> LocalNetworks(Store& s, const base::Context& ctx);
Result<> SetLocalNetworks(Store& s, const base::Context& ctx, std::string_view text);

}  // namespace zk::store
