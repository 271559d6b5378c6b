// Audit appends inside a caller's transaction, and the row hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "store/wire_names.h"

namespace zk::store {

// Appends one chained row on q, at now when the entry has no time; the
// caller holds the store's audit lock (and, on a transaction, commits it).
Result<> appendAuditOn(Querier& q, int64_t now, AuditEntry e);
// The chain's tip: the hash of the row with the highest id, "" for an empty
// log or a legacy row. Read it under the audit lock.
Result<std::string> auditTipOn(Querier& q);
// appendAuditOn after a tip the caller read on q under the audit lock.
Result<> appendAuditAfterOn(Querier& q, int64_t now, AuditEntry e, std::string_view tip);
std::string auditRowHash(std::string_view prev_hash, const AuditEntry& e);

// QueryAudit's statement for a filter.
struct auditQuery {
  std::string sql;
  Params params;
};
auditQuery auditQueryFor(const AuditFilter& f);

}  // namespace zk::store
