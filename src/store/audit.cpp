// The audit log: append-only rows, each hashed with the one before it.
#include "store/audit.h"
#include "base/format.h"
#include "store/audit_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

namespace {

// The order here is the order in which scanAudit reads the columns, so the two must change
// together. COALESCE turns a NULL into 0 or an empty text; a NULL hash thus comes out empty, which
// VerifyAudit counts as a legacy row.
const char* kAuditColumns =
    "id, COALESCE(ts, 0), COALESCE(actor, ''), COALESCE(action, ''), COALESCE(target, ''), "
    "COALESCE(status, 0), COALESCE(project, ''), COALESCE(prev_hash, ''), COALESCE(hash, '')";

Result<AuditEntry> scanAudit(const Row& row) {
  RowReader r(row);
  // Braced initialisers run left to right, so each read takes the next column of kAuditColumns.
  AuditEntry e{r.Int(), r.Int(), r.Text(), r.Text(), r.Text(), r.Int(), r.Text(), r.Text(), r.Text()};
  return r.Done(std::move(e));
}

}  // namespace

// The hash covers the previous row's hash and this row's fields, one per line: an empty previous
// hash, time 5, ann, login, t, 200 and p give "\n5\nann\nlogin\nt\n200\np". The id is left out,
// since the insert assigns it only after the hash is made. Changing the order or the separators
// would make VerifyAudit report rows already stored as broken.
std::string auditRowHash(std::string_view prev_hash, const AuditEntry& e) {
  std::string text;
  text.append(prev_hash).append("\n");
  text.append(std::to_string(e.TS)).append("\n");
  text.append(e.Actor).append("\n");
  text.append(e.Action).append("\n");
  text.append(e.Target).append("\n");
  text.append(std::to_string(e.Status)).append("\n");
  text.append(e.Project);
  return Sha256Hex(text);
}

// An empty log and a newest row without a hash both give an empty tip, so the next row starts a
// chain with an empty prev_hash, just as VerifyAudit expects at those places.
Result<std::string> auditTipOn(Querier& q) {
  auto row = q.QueryRow("SELECT COALESCE(hash, '') FROM audit_log ORDER BY id DESC LIMIT 1");
  if (row) {
    RowReader c(*row);
    std::string tip = c.Text();
    return c.Done(std::move(tip));
  }
  if (base::Is(row.error(), base::ErrNoRows())) return std::string();
  return Fail(row.error());
}

// Reading the tip and inserting are two statements, so the caller must keep other writers out
// between them, as AppendAudit does; otherwise two rows could name the same predecessor.
Result<> appendAuditOn(Querier& q, int64_t now, AuditEntry e) {
  auto tip = auditTipOn(q);
  if (!tip) return Fail(Errorf("append audit: %w", tip.error()));
  return appendAuditAfterOn(q, now, std::move(e), *tip);
}

// Trusts the caller that prev is the hash of the newest row; nothing here reads it back.
Result<> appendAuditAfterOn(Querier& q, int64_t now, AuditEntry e, std::string_view prev) {
  // Filled in before hashing, because the hash covers the time that is stored.
  if (e.TS == 0) e.TS = now;
  std::string hash = auditRowHash(prev, e);
  auto r = q.Exec(
      "INSERT INTO audit_log (ts, actor, action, target, status, project, prev_hash, hash) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.TS, e.Actor, e.Action, e.Target, e.Status, e.Project, prev, hash});
  if (!r) return Fail(Errorf("append audit: %w", r.error()));
  return {};
}

Result<> AppendAudit(Store& s, const Ctx& ctx, AuditEntry e) {
  // Taken before waiting for the lock, so the row carries the time of the call rather than of the
  // insert.
  if (e.TS == 0) e.TS = unixNow(s);
  if (Error err = ctx.Err()) return Fail(Errorf("append audit: %w", err));
  std::lock_guard<std::mutex> lk(auditMu(s));
  // The newest hash and the insert see the same chain end even when another
  // process shares the file.
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("append audit: %w", tx.error()));
  // Returned as it is: the error already carries the "append audit" prefix.
  if (auto r = appendAuditOn(**tx, unixNow(s), e); !r) return r;
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("append audit: %w", c.error()));
  return {};
}

// Newest first. Actor and action each have an index that also gives the
// order; a time bound alone is looked up by its index and the rows it
// finds are sorted, since the planner would rather walk the whole log
// backwards, which reads every row when fewer than the limit match.
auditQuery auditQueryFor(const AuditFilter& f) {
  // An actor or action filter rules the forced time index out, even when a time bound is given as
  // well.
  const bool by_time_only = f.Since > 0 && f.Actor.empty() && f.Action.empty();
  auditQuery q;
  // "WHERE 1=1" lets each filter below add its own " AND ...". The parameters are pushed in the
  // order of their question marks. INDEXED BY makes the statement fail if that index does not
  // exist, so the schema must keep it.
  q.sql = std::string("SELECT ") + kAuditColumns + " FROM audit_log" +
          (by_time_only ? " INDEXED BY idx_audit_log_ts" : "") + " WHERE 1=1";
  if (!f.Actor.empty()) {
    q.sql += " AND actor = ?";
    q.params.emplace_back(f.Actor);
  }
  if (!f.Action.empty()) {
    q.sql += " AND action = ?";
    q.params.emplace_back(f.Action);
  }
  if (f.Since > 0) {
    q.sql += " AND ts >= ?";
    q.params.emplace_back(f.Since);
  }
  q.sql += " ORDER BY id DESC LIMIT ?";
  // A zero or negative limit becomes 100, so no filter reads the log without a bound.
  q.params.emplace_back(f.Limit > 0 ? f.Limit : 100);
  return q;
}

std::pair<std::vector<AuditEntry>, Error> QueryAudit(Store& s, const Ctx& ctx, const AuditFilter& f) {
  if (Error e = ctx.Err()) return {{}, Errorf("query audit: %w", e)};
  const auditQuery q = auditQueryFor(f);
  auto rows = db(s).Query(q.sql, q.params);
  if (!rows) return {{}, Errorf("query audit: %w", rows.error())};
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto e = scanAudit(r);
    // The rows read before the bad one are returned along with the error, so a caller must look at
    // the error before taking the list as complete.
    if (!e) return {std::move(out), Errorf("query audit: %w", e.error())};
    out.push_back(std::move(*e));
  }
  return {std::move(out), Error()};
}

std::pair<std::vector<AuditEntry>, Error> ListAudit(Store& s, const Ctx& ctx, int64_t limit) {
  AuditFilter f;
  f.Limit = limit;
  return QueryAudit(s, ctx, f);
}

std::pair<AuditVerification, Error> VerifyAudit(Store& s, const Ctx& ctx) {
  AuditVerification v;
  if (Error e = ctx.Err()) return {v, Errorf("verify audit: %w", e)};
  auto rows = db(s).Query(std::string("SELECT ") + kAuditColumns + " FROM audit_log ORDER BY id");
  if (!rows) return {v, Errorf("verify audit: %w", rows.error())};
  std::string prev;
  for (const Row& r : *rows) {
    auto scanned = scanAudit(r);
    if (!scanned) return {v, Errorf("verify audit: %w", scanned.error())};
    const AuditEntry& e = *scanned;
    if (e.Hash.empty()) {
      ++v.Legacy;
      // The row after one without a hash must have an empty prev_hash, which is what auditTipOn
      // gave when it was appended.
      prev.clear();
      continue;
    }
    ++v.Entries;
    // The first test checks the link, the second the row's own content. With row 3 deleted, row 4
    // still names row 3's hash while prev holds row 2's, so BrokenAt is 4.
    if (e.PrevHash != prev || auditRowHash(prev, e) != e.Hash) {
      v.OK = false;
      v.BrokenAt = e.ID;
      // A broken chain is a result, not an error; the error is kept for a log that could not be
      // read.
      return {v, Error()};
    }
    prev = e.Hash;
  }
  v.OK = true;
  return {v, Error()};
}

std::string AuditCSV(const std::vector<AuditEntry>& entries) {
  auto field = [](const std::string& s) {
    // A bare CR ends a row for many CSV readers, so it is quoted too.
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
      // A quote inside a quoted field is doubled: a"b,c becomes "a""b,c".
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  std::string out = "id,ts,actor,action,target,status,project,hash\n";
  for (const AuditEntry& e : entries) {
    out += std::to_string(e.ID) + "," + std::to_string(e.TS) + "," + field(e.Actor) + "," + field(e.Action) + "," +
           field(e.Target) + "," + std::to_string(e.Status) + "," + field(e.Project) + "," + field(e.Hash) + "\n";
  }
  return out;
}

}  // namespace zk::store
