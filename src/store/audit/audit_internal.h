// Audit appends inside a caller's transaction, and the row hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "wire/audit.h"

namespace zk::store {

// Appends one chained row on q, at now when the entry has no time. The
// caller holds the store's audit lock and commits q when it is a
// transaction; a store with a secret key chains the row with it and records
// the new tip in the same transaction. Answers the new row's id.
Result<int64_t> appendAuditOn(const Store& s, Querier& q, int64_t now, wire::AuditEntry e);
// The tip the last append recorded, once its transaction has committed,
// kept beside the key too. Called under the audit lock.
void auditCommitted(const Store& s);

// The unkeyed row hash of older rows: SHA-256 of the row's text.
std::string auditRowHash(std::string_view prev_hash, const wire::AuditEntry& e);
// The keyed row hash: HMAC-SHA256 of the same text under chain_key.
std::string auditKeyedRowHash(std::string_view chain_key, std::string_view prev_hash, const wire::AuditEntry& e);
// The key the chain is hashed with, derived from the store's secret key;
// "" when the store holds none.
std::string auditChainKey(const Store& s);

// HMAC-SHA256 of data under key, raw and as lower-case hex.
std::string hmacSha256(std::string_view key, std::string_view data);
std::string hmacHex(std::string_view key, std::string_view data);

// A tip as recorded, in the database or the tip file beside the key: the
// newest row's id and hash, and the seal over them.
struct recordedTip {
  int64_t id = 0;
  std::string hash;
  std::string mac;
};
// The recorded tip's seal under the chain key, so that it cannot be moved
// back by hand.
std::string tipMac(std::string_view chain_key, int64_t id, std::string_view hash);
// An empty log's tip (id 0) has no hash, written "-" to keep three fields.
std::string tipValue(std::string_view chain_key, int64_t id, std::string_view hash);
std::optional<recordedTip> parseTip(std::string_view v);

// QueryAudit's statement for a filter.
struct auditQuery {
  std::string sql;
  Params params;
};
auditQuery auditQueryFor(const wire::AuditFilter& f);

}  // namespace zk::store
