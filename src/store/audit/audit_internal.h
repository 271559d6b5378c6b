// Audit appends inside a caller's transaction, and the row hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "wire/audit.h"

namespace zk::store {

// The chain's newest row as an append sees it: id 0 and hash "" for an
// empty log, hash "" after a legacy row.
struct AuditTip {
  int64_t id = 0;
  std::string hash;
  bool keyed = false;
};

// Appends one chained row on q, at now when the entry has no time. The
// caller holds the store's audit lock and commits q when it is a
// transaction; a store with a secret key chains the row with it and records
// the new tip in the same transaction. Answers the new row's id.
Result<int64_t> appendAuditOn(const Store& s, Querier& q, int64_t now, wire::AuditEntry e);
// The chain's tip; read it under the audit lock.
Result<AuditTip> auditTipOn(Querier& q);
// appendAuditOn after a tip the caller read on q under the audit lock.
Result<int64_t> appendAuditAfterOn(const Store& s, Querier& q, int64_t now, wire::AuditEntry e, const AuditTip& tip);
// A change's own audit row, appended on the change's transaction so that
// both commit or neither does; none (id 0) when row is null. The caller
// took the audit lock before it began the transaction, and once it has
// committed marks the row written with auditRowCommitted.
Result<int64_t> appendChangeAuditOn(const Store& s, Querier& tx, const wire::AuditEntry* row);
// The tip the last append recorded, once its transaction has committed,
// kept beside the key too. Called under the audit lock.
void auditCommitted(const Store& s);
inline void auditRowCommitted(const Store& s, wire::AuditEntry* row, int64_t id) {
  if (row) row->ID = id;
  auditCommitted(s);
}

// Runs change on one transaction that also writes the request's audit row
// when change reports that it changed something: the change and its row
// commit together or not at all, and the row's ID is set once they have.
// The audit lock is taken before the transaction begins, as every append
// takes them. Without a row, change runs on the connection as it would
// alone. change takes a Querier& and returns Result<bool>, true when it
// changed something.
template <class F>
Result<bool> withChangeAudit(Store& s, wire::AuditEntry* audit, F&& change) {
  if (!audit) return change(static_cast<Querier&>(db(s)));
  std::lock_guard<std::mutex> lk(auditMu(s));
  auto tx = db(s).Begin(true);
  if (!tx) return base::Fail(tx.error());
  auto changed = change(static_cast<Querier&>(**tx));
  if (!changed || !*changed) return changed;
  auto id = appendChangeAuditOn(s, **tx, audit);
  if (!id) return base::Fail(id.error());
  if (auto c = (*tx)->Commit(); !c) return base::Fail(c.error());
  auditRowCommitted(s, audit, *id);
  return true;
}

// The unkeyed row hash of older rows: SHA-256 of the row's text.
std::string auditRowHash(std::string_view prev_hash, const wire::AuditEntry& e);
// The keyed row hash: HMAC-SHA256 of the same text under chain_key.
std::string auditKeyedRowHash(std::string_view chain_key, std::string_view prev_hash, const wire::AuditEntry& e);
// The key the chain is hashed with, derived from the store's secret key;
// "" when the store holds none.
std::string auditChainKey(const Store& s);

// Where the newest keyed row is recorded, beside the rows themselves.
inline constexpr std::string_view kAuditTipSetting = "audit_chain_tip";

// QueryAudit's statement for a filter.
struct auditQuery {
  std::string sql;
  Params params;
};
auditQuery auditQueryFor(const wire::AuditFilter& f);

}  // namespace zk::store
