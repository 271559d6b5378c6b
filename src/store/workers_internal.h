// The worker registry as the rest of the store reads it: the gated keys,
// the recorded seat kind, and every worker with its presence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/wire_names.h"
#include "wire/fleet_internal.h"
#include "store/store.h"

namespace zk::store {

Result<std::string> workerRecordedKind(Store& s, const Ctx& ctx, std::string_view id);

// ---- presence (presence.cpp) ----

struct workerPresence {
  std::string id;
  std::string name;
  std::string status;  // stored status, "offline" once stale
  int64_t last_heartbeat = 0;
  JSONMap metadata;
};
// Every worker in name order, with its presence-derived status.
Result<std::vector<workerPresence>> listWorkersWithPresence(Store& s, const Ctx& ctx);

}  // namespace zk::store
