// Token digests, the authentication read, and task-token revocation as
// the task and claim paths run it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

// Every authenticated request's read: the token by its digest, and its
// task's state when it is a task token.
inline constexpr std::string_view kAuthenticateSQL =
    "SELECT t.id, t.name, t.role, t.project, t.revoked, t.expires, t.account, COALESCE(t.caps, ''), "
    "COALESCE(t.session, 0), COALESCE(t.task_id, ''), COALESCE(t.task_worker, ''), "
    "k.id IS NOT NULL, COALESCE(k.status, ''), COALESCE(k.assigned_worker, '') "
    "FROM auth_tokens t LEFT JOIN tasks k ON COALESCE(t.task_id, '') <> '' AND k.id = t.task_id "
    "WHERE t.hash = ?";

// That read's columns.
struct AuthRow {
  std::string id, name, role, project;
  bool revoked = false;
  int64_t expires = 0;
  std::string account, caps;
  bool session = false;
  std::string task_id, task_worker;
  bool task_exists = false;
  std::string task_status, task_assignee;
};

// The authentication rows read while the database stood still. A row is
// taken from here only while the connection's change stamp, asked afresh on
// every request, is the one it was read under: any commit, by this
// connection or another, sends the next request back to the table.
struct AuthCache {
  // Far above a fleet's live tokens; beyond it the rows start over, so that
  // a stream of distinct valid tokens cannot grow it without end.
  static constexpr std::size_t kCap = 4096;
  // Guards stamp and rows; shared for the lookups every request makes, so
  // that they never queue behind one another.
  std::shared_mutex mu;
  Db::ChangeStamp stamp;
  // Shared, so that a hit copies no text under the lock.
  std::unordered_map<std::string, std::shared_ptr<const AuthRow>, TextHash, std::equal_to<>> rows;
};

}  // namespace zk::store
