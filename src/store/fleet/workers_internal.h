// The worker registry as the rest of the store reads it: the gated keys,
// the recorded seat kind, and every worker with its presence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "wire/common.h"
#include "wire/tokens.h"

namespace zk::store {

Result<std::string> workerRecordedKind(Store& s, const base::Context& ctx, std::string_view id);

// A worker of the name, a worker of the role, and a worker of both (a seat's
// address): each by its index.
inline constexpr std::string_view kWorkerNamedSQL = "SELECT COUNT(*) FROM workers WHERE name = ? AND name <> ''";
inline constexpr std::string_view kWorkerOfRoleSQL =
    "SELECT COUNT(*) FROM workers WHERE CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.role') END = ?";
inline constexpr std::string_view kSeatAddressSQL =
    "SELECT COUNT(*) FROM workers WHERE name = ? AND name <> '' AND "
    "CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.role') END = ?";

// Another token's worker (?3, '' for none recorded) other than ?2 named ?1,
// and one holding role ?1: by the name and the role index.
inline constexpr std::string_view kOtherTokensWorkerNamedSQL =
    "SELECT COUNT(*) FROM workers WHERE name = ?1 AND name <> '' AND id <> ?2 AND COALESCE(registered_token, '') <> ?3";
inline constexpr std::string_view kOtherTokensRoleHolderSQL =
    "SELECT COUNT(*) FROM workers WHERE CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.role') END = ?1 "
    "AND id <> ?2 AND COALESCE(registered_token, '') <> ?3";

// The token the worker named ?1 was registered under and the role it bears,
// by the name index.
inline constexpr std::string_view kTokenAndRoleOfNameSQL =
    "SELECT COALESCE(registered_token, ''), COALESCE(CASE WHEN json_valid(metadata) THEN json_extract(metadata, "
    "'$.role') END, '') FROM workers WHERE name = ? AND name <> ''";
// The holder of role ?1: the newest heartbeat among the workers bearing it,
// the first name on a tie; by the role index, sorting only the role's own.
inline constexpr std::string_view kRoleHolderSQL =
    "SELECT name FROM workers WHERE CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.role') END = ? "
    "AND name <> '' ORDER BY COALESCE(last_heartbeat, 0) DESC, name LIMIT 1";

// The refusal of RoleDeclarationRefusal, read on q inside the writer's
// transaction; stored is the worker's metadata ({} for a new one).
Error roleDeclarationRefusalOn(Querier& q, const base::Context& ctx, std::string_view id, std::string_view name,
                               const wire::JSONMap& stored, const wire::JSONMap& proposed);

// ---- the token a worker is registered under (workers_tokens.cpp) ----

// The workers a token registered, served by idx_workers_registered_token.
inline constexpr const char* kWorkersByTokenSQL =
    "SELECT id, COALESCE(name, ''), metadata FROM workers WHERE registered_token = ?";

// A task's holder, and whether a worker of the token (?2) holds it or has
// a recorded claim of it: the task and each worker by their keys, the
// claims among the task's own events by idx_events_task.
inline constexpr const char* kTaskSpendBookerSQL =
    "SELECT COALESCE(t.assigned_worker, ''), "
    "EXISTS (SELECT 1 FROM workers w WHERE w.id = t.assigned_worker AND w.registered_token = ?2) "
    "OR EXISTS (SELECT 1 FROM events e INDEXED BY idx_events_task JOIN workers w ON w.id = e.worker_id "
    "WHERE e.task_id = t.id AND e.kind = 'task.assigned' AND w.registered_token = ?2) "
    "FROM tasks t WHERE t.id = ?1";
// An endpoint's worker, and whether the token (?2) registered it.
inline constexpr const char* kEndpointSpendBookerSQL =
    "SELECT COALESCE(e.worker_id, ''), "
    "EXISTS (SELECT 1 FROM workers w WHERE w.id = e.worker_id AND w.registered_token = ?2) "
    "FROM endpoints e WHERE e.id = ?1";

// Whether the token exists, is not revoked and has not expired at now.
Result<bool> tokenLiveOn(Querier& q, int64_t now, std::string_view token_id);
// A re-registration of the existing worker id by caller (none: no
// authentication): an admin or no caller leaves the record; a non-admin
// takes over a worker whose recorded token is empty or dead, and is refused
// while it lives under another token.
Result<> rebindWorkerOn(Querier& q, int64_t now, std::string_view id, std::string_view name,
                        const wire::Principal* caller);

// ---- presence (workers_presence.cpp) ----

struct workerPresence {
  std::string id;
  std::string name;
  std::string status;  // stored status, "offline" once stale
  int64_t last_heartbeat = 0;
  wire::JSONMap metadata;
};
// Every worker in name order, with its presence-derived status.
Result<std::vector<workerPresence>> listWorkersWithPresence(Store& s, const base::Context& ctx);

}  // namespace zk::store
