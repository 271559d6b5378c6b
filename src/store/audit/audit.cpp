// The audit log: append-only rows, each hashed with the one before it.
#include "store/audit/audit.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/file.h"
#include "base/filemode.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/audit/anchor_internal.h"
#include "store/audit/audit_internal.h"
#include "store/secrets_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::AuditEntry;
using wire::AuditFilter;
using wire::AuditVerification;

namespace {

const char* kAuditColumns =
    "id, COALESCE(ts, 0), COALESCE(actor, ''), COALESCE(action, ''), COALESCE(target, ''), "
    "COALESCE(status, 0), COALESCE(project, ''), COALESCE(prev_hash, ''), COALESCE(hash, '')";

// A row of kAuditColumns; with form, also the hash form column after them.
Result<AuditEntry> scanAudit(const Row& row, int64_t* form = nullptr) {
  RowReader r(row);
  AuditEntry e{r.Int(), r.Int(), r.Text(), r.Text(), r.Text(), r.Int(), r.Text(), r.Text(), r.Text()};
  if (form) *form = r.Int();
  return r.Done(std::move(e));
}

// The text a row's hash covers: previous hash, ts, actor, action, target,
// status and project, one per line.
std::string auditRowText(std::string_view prev_hash, const AuditEntry& e) {
  std::string text;
  text.append(prev_hash).append("\n");
  text.append(std::to_string(e.TS)).append("\n");
  text.append(e.Actor).append("\n");
  text.append(e.Action).append("\n");
  text.append(e.Target).append("\n");
  text.append(std::to_string(e.Status)).append("\n");
  text.append(e.Project);
  return text;
}

// The recorded tip as an append finds it: none, naming the chain's newest
// row under the key, or anything else (forged, stale, moved back).
enum class tipRecord { absent, current, broken };

Result<tipRecord> recordedTipOn(Querier& q, std::string_view chain_key, const AuditTip& newest) {
  auto row = q.QueryRow("SELECT COALESCE(value, '') FROM settings WHERE key = ?", {kAuditTipSetting});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return tipRecord::absent;
    return Fail(row.error());
  }
  auto tip = parseTip(row->Text(0));
  if (!tip || tip->mac != tipMac(chain_key, tip->id, tip->hash) || tip->id != newest.ID || tip->hash != newest.Hash)
    return tipRecord::broken;
  return tipRecord::current;
}

Result<> writeTipOn(Querier& q, std::string_view chain_key, int64_t id, std::string_view hash) {
  auto t =
      q.Exec("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             {kAuditTipSetting, tipValue(chain_key, id, hash)});
  if (!t) return Fail(t.error());
  return {};
}

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A keyed hash that cannot be computed must never stand in as a fixed
  // value that every row would then match.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &n))
    std::abort();
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string hmacHex(std::string_view key, std::string_view data) {
  std::string mac = hmacSha256(key, data);
  return LowerHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string tipMac(std::string_view chain_key, int64_t id, std::string_view hash) {
  return hmacHex(chain_key, "audit tip\n" + std::to_string(id) + "\n" + std::string(hash));
}

std::string tipValue(std::string_view chain_key, int64_t id, std::string_view hash) {
  return std::to_string(id) + " " + (hash.empty() ? std::string("-") : std::string(hash)) + " " +
         tipMac(chain_key, id, hash);
}

std::optional<recordedTip> parseTip(std::string_view v) {
  auto parts = base::Fields(v);
  if (parts.size() != 3) return std::nullopt;
  auto id = base::Atoi(parts[0]);
  if (!id || *id < 0) return std::nullopt;
  return recordedTip{*id, parts[1] == "-" ? std::string() : std::string(parts[1]), std::string(parts[2])};
}

std::string auditRowHash(std::string_view prev_hash, const AuditEntry& e) {
  return Sha256Hex(auditRowText(prev_hash, e));
}

std::string auditKeyedRowHash(std::string_view chain_key, std::string_view prev_hash, const AuditEntry& e) {
  return hmacHex(chain_key, auditRowText(prev_hash, e));
}

std::string auditChainKey(const Store& s) {
  const std::string& secret = secretKey(s);
  if (secret.empty()) return "";
  return hmacSha256(secret, "zelto audit chain v1");
}

Result<AuditTip> AuditTipOn(Querier& q) {
  auto row = q.QueryRow("SELECT id, COALESCE(hash, ''), COALESCE(keyed, 0) FROM audit_log ORDER BY id DESC LIMIT 1");
  if (row) {
    RowReader c(*row);
    AuditTip tip;
    tip.ID = c.Int();
    tip.Hash = c.Text();
    tip.Keyed = c.Int() != 0;
    return c.Done(std::move(tip));
  }
  if (base::Is(row.error(), base::ErrNoRows())) return AuditTip{};
  return Fail(row.error());
}

Result<int64_t> appendAuditOn(const Store& s, Querier& q, int64_t now, AuditEntry e) {
  auto tip = AuditTipOn(q);
  if (!tip) return Fail(Errorf("append audit: %w", tip.error()));
  return AppendAuditAfterOn(s, q, now, std::move(e), *tip);
}

Result<int64_t> AppendAuditAfterOn(const Store& s, Querier& q, int64_t now, AuditEntry e, const AuditTip& tip) {
  if (e.TS == 0) e.TS = now;
  // A tip left from an append whose transaction never committed is no row.
  StoreAccess::AuditOutside(s).pending_id = 0;
  const std::string key = auditChainKey(s);
  // An unkeyed row after keyed ones would break the chain for good.
  if (key.empty() && tip.Keyed)
    return Fail(base::NewError("append audit: the audit chain is keyed and this store holds no secret key"));
  const std::string hash = key.empty() ? auditRowHash(tip.Hash, e) : auditKeyedRowHash(key, tip.Hash, e);
  // Only a tip that names the newest row moves on: one that is missing from
  // a sealed chain, forged or left behind stays as it is, so that a row
  // appended after a rewrite does not cover it.
  tipRecord recorded = tipRecord::absent;
  if (!key.empty()) {
    auto found = recordedTipOn(q, key, tip);
    if (!found) return Fail(Errorf("append audit: read the chain's tip: %w", found.error()));
    recorded = *found;
  }
  auto r = q.Exec(
      "INSERT INTO audit_log (ts, actor, action, target, status, project, prev_hash, hash, keyed) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {e.TS, e.Actor, e.Action, e.Target, e.Status, e.Project, tip.Hash, hash, key.empty() ? 0 : 1});
  if (!r) return Fail(Errorf("append audit: %w", r.error()));
  if (key.empty()) return r->LastInsertID;
  auto& outside = StoreAccess::AuditOutside(s);
  // A chain this key cannot vouch for gets no tip under it.
  if (!outside.unverifiable.empty()) return r->LastInsertID;
  const bool first_keyed = recorded == tipRecord::absent && !auditSealed(s) && !tip.Keyed;
  if (recorded != tipRecord::current && !first_keyed) return r->LastInsertID;
  // A tip put back from before the anchor stays as it is, so verify still
  // sees the cut.
  auto holds = anchorHoldsOn(q, s);
  if (!holds) return Fail(Errorf("append audit: read the anchored row: %w", holds.error()));
  if (!*holds) return r->LastInsertID;
  if (auto t = writeTipOn(q, key, r->LastInsertID, hash); !t)
    return Fail(Errorf("append audit: record the chain's tip: %w", t.error()));
  outside.pending_id = r->LastInsertID;
  outside.pending_hash = hash;
  return r->LastInsertID;
}

Result<int64_t> AppendChangeAuditOn(const Store& s, Querier& tx, const AuditEntry* row) {
  if (!row) return 0;
  return appendAuditOn(s, tx, unixNow(s), *row);
}

Result<> AppendAudit(Store& s, const base::Context& ctx, AuditEntry e) {
  if (e.TS == 0) e.TS = unixNow(s);
  if (Error err = ctx.Err()) return Fail(Errorf("append audit: %w", err));
  std::lock_guard<std::mutex> lk(auditMu(s));
  // The newest hash and the insert see the same chain end even when another
  // process shares the file.
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("append audit: %w", tx.error()));
  if (auto r = appendAuditOn(s, **tx, unixNow(s), e); !r) return Fail(r.error());
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("append audit: %w", c.error()));
  auditCommitted(s);
  return {};
}

// Newest first. Actor and action each have an index that also gives the
// order; a time bound alone is looked up by its index and the rows it
// finds are sorted, since the planner would rather walk the whole log
// backwards, which reads every row when fewer than the limit match.
auditQuery auditQueryFor(const AuditFilter& f) {
  const bool by_time_only = f.Since > 0 && f.Actor.empty() && f.Action.empty();
  auditQuery q;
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
  q.params.emplace_back(f.Limit > 0 ? f.Limit : 100);
  return q;
}

Result<std::vector<AuditEntry>> QueryAudit(Store& s, const base::Context& ctx, const AuditFilter& f) {
  if (Error e = ctx.Err()) return base::Fail(Errorf("query audit: %w", e));
  const auditQuery q = auditQueryFor(f);
  auto rows = db(s).Query(q.sql, q.params);
  if (!rows) return base::Fail(Errorf("query audit: %w", rows.error()));
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto e = scanAudit(r);
    if (!e) return base::Fail(Errorf("query audit: %w", e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<AuditEntry>> ListAudit(Store& s, const base::Context& ctx, int64_t limit) {
  AuditFilter f;
  f.Limit = limit;
  return QueryAudit(s, ctx, f);
}

// Rows without a hash are legacy only before the first hashed row, and
// unkeyed rows only before the first keyed one: a row that falls back to an
// older form is where someone rewrote the chain. With a key, the recorded
// tip must name the newest row, so that rows cut from the end show too.
base::WithError<AuditVerification> VerifyAudit(Store& s, const base::Context& ctx) {
  AuditVerification v;
  if (Error e = ctx.Err()) return {v, Errorf("verify audit: %w", e)};
  // The anchor before the rows: the rows seen then are at least those it
  // names.
  int64_t anchor_id = 0;
  std::string anchor_hash, tip_lost;
  {
    std::lock_guard<std::mutex> lk(auditMu(s));
    const auto& o = StoreAccess::AuditOutside(s);
    if (!o.unverifiable.empty()) {
      v.Unverifiable = o.unverifiable;
      return {v, Error()};
    }
    tip_lost = o.tip_lost;
    if (!o.anchor_path.empty()) {
      anchor_id = o.anchor_id;
      anchor_hash = o.anchor_hash;
    }
  }
  // The rows and the recorded tip from one snapshot, so that an append
  // between the two reads is not taken for a cut.
  auto snapshot = db(s).Begin(false);
  if (!snapshot) return {v, Errorf("verify audit: %w", snapshot.error())};
  Tx& tx = **snapshot;
  auto rows = tx.Query(std::string("SELECT ") + kAuditColumns + ", COALESCE(keyed, 0) FROM audit_log ORDER BY id");
  if (!rows) return {v, Errorf("verify audit: %w", rows.error())};
  auto tip_row = tx.QueryRow("SELECT COALESCE(value, '') FROM settings WHERE key = ?", {kAuditTipSetting});
  if (!tip_row && !base::Is(tip_row.error(), base::ErrNoRows()))
    return {v, Errorf("verify audit: read the chain's tip: %w", tip_row.error())};
  // The hashes are checked with the connection handed back.
  (void)tx.Rollback();
  auto broken = [&](int64_t id) {
    v.OK = false;
    v.BrokenAt = id;
    return base::WithError<AuditVerification>{v, Error()};
  };
  // Rows that check out pass only while the tip beside the key vouches that
  // none were cut from the end.
  auto passed = [&] {
    v.OK = tip_lost.empty();
    v.Unverifiable = tip_lost;
    return base::WithError<AuditVerification>{v, Error()};
  };
  const std::string key = auditChainKey(s);
  std::string prev;
  bool hashed = false, keyed = false, anchor_seen = false;
  int64_t last_id = 0;
  for (const Row& r : *rows) {
    int64_t form = 0;
    auto scanned = scanAudit(r, &form);
    if (!scanned) return {v, Errorf("verify audit: %w", scanned.error())};
    const AuditEntry& e = *scanned;
    last_id = e.ID;
    if (e.Hash.empty() && !hashed) {
      ++v.Legacy;
      continue;
    }
    ++v.Entries;
    if (e.Hash.empty() || (form == 0 && keyed) || (form != 0 && form != 1)) return broken(e.ID);
    if (form == 1 && key.empty())
      return {v, Errorf("verify audit: row %d is keyed and this store holds no secret key", e.ID)};
    const std::string want = form == 1 ? auditKeyedRowHash(key, prev, e) : auditRowHash(prev, e);
    if (e.PrevHash != prev || want != e.Hash) return broken(e.ID);
    hashed = true;
    keyed = keyed || form == 1;
    prev = e.Hash;
    if (e.ID == anchor_id) {
      anchor_seen = true;
      if (e.Hash != anchor_hash) return broken(e.ID);
    }
  }
  // The newest row the key's side kept must still be there: a tip put back
  // from before it hides rows cut from the end.
  if (anchor_id > 0 && !anchor_seen) return broken(anchor_id);
  if (!tip_row) {
    // Keyed rows always come with a recorded tip, and so does every chain
    // once it has been sealed under the key: without one, rows turned back
    // into plain ones would pass for a chain from before the key.
    if (keyed || (!key.empty() && auditSealed(s))) return broken(last_id > 0 ? last_id : 1);
    return passed();
  }
  if (key.empty())
    return {v, base::NewError("verify audit: the chain's tip is keyed and this store holds no secret key")};
  auto tip = parseTip(tip_row->Text(0));
  if (!tip || tip->mac != tipMac(key, tip->id, tip->hash)) return broken(last_id > 0 ? last_id : 1);
  // Rows cut from the end: the recorded newest row is gone.
  if (tip->id > last_id) return broken(tip->id);
  // A row past the recorded newest one was not written by an append.
  if (tip->id < last_id) return broken(tip->id + 1);
  if (tip->hash != prev) return broken(last_id);
  return passed();
}

namespace {

// The chain under a key made when the database's own was missing: never
// sealed, reported as unverifiable until an operator acts.
Result<> refuseToSealUnderALostKey(Store& s, const std::string& key_path) {
  auto held = sealedHistory(s);
  if (!held) return Fail(Errorf("seal audit chain: %w", held.error()));
  std::lock_guard<std::mutex> lk(auditMu(s));
  StoreAccess::AuditOutside(s).unverifiable = base::Sprintf(
      "the key the audit chain was made with is lost: %s was made afresh beside a database that already held "
      "audit rows or sealed secrets",
      key_path);
  base::Logf(
      "audit chain: UNVERIFIABLE: %s is not the key this database's audit rows and secrets were sealed with (it was "
      "missing and was made afresh), so the chain is not sealed under it, GET /audit/verify reports it unverifiable, "
      "and %d secret(s) sealed with the lost key cannot be opened (set them again); put the original key file back "
      "and restart, or, to go on with this key, cut the file to its first 32 bytes",
      key_path, held->sealed_values);
  return {};
}

}  // namespace

Result<> SealAuditChain(Store& s, const base::Context& ctx, const std::string& key_path) {
  if (secretKey(s).empty()) return {};
  if (Error e = ctx.Err()) return Fail(Errorf("seal audit chain: %w", e));
  auto lost = keyFileReplacesLostKey(key_path);
  if (!lost) return Fail(Errorf("seal audit chain: %w", lost.error()));
  if (*lost) return refuseToSealUnderALostKey(s, key_path);
  auto marked = keyFileSealsAudit(key_path);
  if (!marked) return Fail(Errorf("seal audit chain: %w", marked.error()));
  const std::string key = auditChainKey(s);
  {
    std::lock_guard<std::mutex> lk(auditMu(s));
    auto tx = db(s).Begin(true);
    if (!tx) return Fail(Errorf("seal audit chain: %w", tx.error()));
    auto newest = AuditTipOn(**tx);
    if (!newest) return Fail(Errorf("seal audit chain: %w", newest.error()));
    auto recorded = recordedTipOn(**tx, key, *newest);
    if (!recorded) return Fail(Errorf("seal audit chain: read the chain's tip: %w", recorded.error()));
    // Once the key file is marked only an empty log may start afresh (a new
    // database beside the key); rows without a tip are left for verify.
    if (*recorded == tipRecord::absent && !newest->Keyed && (!*marked || newest->ID == 0)) {
      if (auto w = writeTipOn(**tx, key, newest->ID, newest->Hash); !w)
        return Fail(Errorf("seal audit chain: record the chain's tip: %w", w.error()));
      if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("seal audit chain: %w", c.error()));
    }
  }
  if (!*marked) {
    if (auto m = markKeyFileSealsAudit(key_path); !m)
      base::Logf("audit chain: sealed for this run only: %v", m.error());
  }
  StoreAccess::AuditSealed(s) = true;
  anchorBesideTheKey(s, key_path, key);
  return {};
}

std::string AuditCSV(const std::vector<AuditEntry>& entries) {
  auto field = [](const std::string& s) {
    // A bare CR ends a row for many CSV readers, so it is quoted too.
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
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

void AuditRowCommitted(const Store& s, wire::AuditEntry* row, int64_t id) {
  if (row) row->ID = id;
  auditCommitted(s);
}

Result<bool> WithChangeAudit(Store& s, wire::AuditEntry* audit, const std::function<Result<bool>(Querier&)>& change) {
  if (!audit) return change(static_cast<Querier&>(db(s)));
  std::lock_guard<std::mutex> lk(auditMu(s));
  auto tx = db(s).Begin(true);
  if (!tx) return base::Fail(tx.error());
  auto changed = change(static_cast<Querier&>(**tx));
  if (!changed || !*changed) return changed;
  auto id = AppendChangeAuditOn(s, **tx, audit);
  if (!id) return base::Fail(id.error());
  if (auto c = (*tx)->Commit(); !c) return base::Fail(c.error());
  AuditRowCommitted(s, audit, *id);
  return true;
}

}  // namespace zk::store
