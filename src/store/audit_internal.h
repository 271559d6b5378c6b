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
std::string auditRowHash(std::string_view prev_hash, const AuditEntry& e);

}  // namespace zk::store
