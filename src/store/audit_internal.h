// Audit appends inside a caller's transaction, and the row hash.
#pragma once

#include <string>
#include <string_view>

#include "store/wire_names.h"
#include "store/sqlite.h"

namespace zk::store {

// Appends one chained row on q; the caller holds the store's audit lock
// (and, on a transaction, commits it).
Result<> appendAuditOn(Querier& q, AuditEntry e);
// The chain's tip: the hash of the row with the highest id, "" for an empty
// log or a legacy row. Read it under the audit lock.
Result<std::string> auditTipOn(Querier& q);
// appendAuditOn after a tip the caller read on q under the audit lock.
Result<> appendAuditAfterOn(Querier& q, AuditEntry e, std::string_view tip);
std::string auditRowHash(std::string_view prev_hash, const AuditEntry& e);

}  // namespace zk::store
