// The audit log: append-only rows, each chained to the one before by its
// hash, and their CSV export.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "wire/audit.h"

namespace zk::store {

// Chained with the store's secret key when it holds one, recording the new
// tip beside the row; a store without the key does not extend a keyed chain.
Result<> AppendAudit(Store& s, const base::Context& ctx, wire::AuditEntry entry);
// Rows newest first.
Result<std::vector<wire::AuditEntry>> QueryAudit(Store& s, const base::Context& ctx, const wire::AuditFilter& filter);
Result<std::vector<wire::AuditEntry>> ListAudit(Store& s, const base::Context& ctx, int64_t limit);
// Rows with no hash pass as legacy only before the first hashed row, plain
// hashes only before the first keyed one; with the store's key, the recorded
// tip must name the newest row. The first row that fails is BrokenAt.
base::WithError<wire::AuditVerification> VerifyAudit(Store& s, const base::Context& ctx);

// Seals the chain under the store's key (the file at key_path): the first
// time, the chain as it stands (plain rows of an older database included)
// is recorded as the tip and the key file keeps a mark of it. From then on
// the store treats a missing tip as a break, so that keyed rows turned back
// into plain ones, the tip deleted, never pass for an older chain again. A
// key file that cannot take the mark is logged; the store is sealed anyway.
// The newest keyed row is also kept in a tip file beside the key, its
// records sealed with a key of their own (one of the older form, sealed as
// the database's tip is, is taken once and written anew), and the key file
// marked once it is: a tip file gone after that, or one another user owns
// or may write, reads as unverifiable until the operator puts it right or
// adds the re-anchor line to the key file.
Result<> SealAuditChain(Store& s, const base::Context& ctx, const std::string& key_path);

// The rows as CSV: a header line, then id, ts, actor, action, target,
// status, project and hash per row, each line ending in a line feed. A
// field holding a comma, a double quote, a line feed or a carriage return
// is quoted, its double quotes doubled.
std::string AuditCSV(const std::vector<wire::AuditEntry>& entries);

// ---- appends inside the transaction of a change in another area ----

// The chain's newest row as an append sees it: id 0 and hash "" for an
// empty log, hash "" after a legacy row.
struct AuditTip {
  int64_t ID = 0;
  std::string Hash;
  bool Keyed = false;
};

// The chain's tip; read it under the audit lock.
Result<AuditTip> AuditTipOn(Querier& q);
// The chain's append after a tip the caller read on q under the audit lock.
Result<int64_t> AppendAuditAfterOn(const Store& s, Querier& q, int64_t now, wire::AuditEntry e, const AuditTip& tip);
// A change's own audit row, appended on the change's transaction so that
// both commit or neither does; none (id 0) when row is null. The caller
// took the audit lock before it began the transaction, and once it has
// committed marks the row written with AuditRowCommitted.
Result<int64_t> AppendChangeAuditOn(const Store& s, Querier& tx, const wire::AuditEntry* row);
// Sets the row's id, once its change's transaction has committed, and
// records the tip its append left. Called under the audit lock.
void AuditRowCommitted(const Store& s, wire::AuditEntry* row, int64_t id);

// Runs change on one transaction that also writes the request's audit row
// when change reports that it changed something: the change and its row
// commit together or not at all, and the row's ID is set once they have.
// The audit lock is taken before the transaction begins, as every append
// takes them. Without a row, change runs on the connection as it would
// alone. change returns true when it changed something.
Result<bool> WithChangeAudit(Store& s, wire::AuditEntry* audit, const std::function<Result<bool>(Querier&)>& change);

}  // namespace zk::store
