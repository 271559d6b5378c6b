// The worker registry as the rest of the store reads it: the gated keys,
// the recorded seat kind, and every worker with its presence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/wire_names.h"
#include "wire/fleet_internal.h"

namespace zk::store {

Result<std::string> workerRecordedKind(Store& s, const base::Context& ctx, std::string_view id);

// ---- the token a worker is registered under (worker_tokens.cpp) ----

// The workers a token registered, served by idx_workers_registered_token.
inline constexpr const char* kWorkersByTokenSQL =
    "SELECT id, COALESCE(name, ''), metadata FROM workers WHERE registered_token = ?";

// Whether the token exists, is not revoked and has not expired at now.
Result<bool> tokenLiveOn(Querier& q, int64_t now, std::string_view token_id);
// A re-registration of the existing worker id by caller (none: no
// authentication): an admin or no caller leaves the record; a non-admin
// takes over a worker whose recorded token is empty or dead, and is refused
// while it lives under another token.
Result<> rebindWorkerOn(Querier& q, int64_t now, std::string_view id, std::string_view name, const Principal* caller);

// ---- presence (presence.cpp) ----

struct workerPresence {
  std::string id;
  std::string name;
  std::string status;  // stored status, "offline" once stale
  int64_t last_heartbeat = 0;
  JSONMap metadata;
};
// Every worker in name order, with its presence-derived status.
Result<std::vector<workerPresence>> listWorkersWithPresence(Store& s, const base::Context& ctx);

}  // namespace zk::store
