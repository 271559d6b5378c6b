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
#include "store/access/secrets_internal.h"
#include "store/audit/anchor_internal.h"
#include "store/audit/audit_internal.h"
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

// The recorded tip's value: the newest row's id and hash, sealed with the
// chain key so that it cannot be moved back by hand.
std::string tipMac(std::string_view chain_key, int64_t id, std::string_view hash) {
  return hmacHex(chain_key, "audit tip\n" + std::to_string(id) + "\n" + std::string(hash));
}

// An empty log's tip (id 0) has no hash, written "-" to keep three fields.
std::string tipValue(std::string_view chain_key, int64_t id, std::string_view hash) {
  return std::to_string(id) + " " + (hash.empty() ? std::string("-") : std::string(hash)) + " " +
         tipMac(chain_key, id, hash);
}

struct recordedTip {
  int64_t id = 0;
  std::string hash;
  std::string mac;
};

std::optional<recordedTip> parseTip(std::string_view v) {
  auto parts = base::Fields(v);
  if (parts.size() != 3) return std::nullopt;
  auto id = base::Atoi(parts[0]);
  if (!id || *id < 0) return std::nullopt;
  return recordedTip{*id, parts[1] == "-" ? std::string() : std::string(parts[1]), std::string(parts[2])};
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
  if (!tip || tip->mac != tipMac(chain_key, tip->id, tip->hash) || tip->id != newest.id || tip->hash != newest.hash)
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

// ---- the tip kept beside the key ----
//
// A database writer can put an older recorded tip back, rows after it cut,
// since every tip it ever saw carries a valid seal. The newest keyed row is
// therefore also kept in a file beside the key, out of that writer's reach:
// the row it names must stay in the chain with its hash. The file's records
// are sealed with a key of their own, so that no tip the database holds or
// ever held is a record of it. The file holds two slots written in turn,
// one write each and no sync: a torn or lost write leaves the other, older
// slot, and an older anchor is never a false break (the database's own
// commit is durable before the anchor is written).

constexpr size_t kAnchorSlot = 256;  // a tip value is at most ~150 bytes
// More than a tip file of ours ever holds; the rest is not read.
constexpr size_t kAnchorReadLimit = 64 * kAnchorSlot;

std::string anchorPathFor(const std::string& key_path) { return key_path + ".audit-tip"; }

// The key the tip file's records are sealed with: derived from the secret
// key apart from the chain's, under a label of its own.
std::string auditAnchorKey(const Store& s) {
  const std::string& secret = secretKey(s);
  if (secret.empty()) return "";
  return hmacSha256(secret, "zelto audit tip file v1");
}

std::string anchorMac(std::string_view anchor_key, int64_t id, std::string_view hash) {
  return hmacHex(anchor_key, "audit tip file\n" + std::to_string(id) + "\n" + std::string(hash));
}

std::string anchorRecord(std::string_view anchor_key, int64_t id, std::string_view hash) {
  return std::to_string(id) + " " + (hash.empty() ? std::string("-") : std::string(hash)) + " " +
         anchorMac(anchor_key, id, hash);
}

// The tip file as a start finds it: its newest valid slot, or why it has
// none.
struct anchorRead {
  enum class kind { tip, missing, blank, unreadable, distrusted } state = kind::missing;
  recordedTip tip;
  bool older_form = false;  // the tip is a record sealed as the database's own tip is
  std::string why;          // for unreadable: what was wrong; for distrusted: the whole text
};

// With legacy_key, a record of the older form (sealed as the database's
// tip is) is taken when no record of the file's own form is valid.
anchorRead readAnchor(const std::string& path, const std::string& key_path, std::string_view anchor_key,
                      std::string_view legacy_key) {
  anchorRead a;
  // Never through a link, never waiting on a pipe; what is judged is what
  // was opened.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return a;
    a.state = anchorRead::kind::unreadable;
    a.why = base::MakePathError("open", path, errno).Message();
    return a;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    a.state = anchorRead::kind::unreadable;
    a.why = base::MakePathError("stat", path, errno).Message();
    return a;
  }
  if (std::string why = tipFileDistrust(path, st, key_path); !why.empty()) {
    a.state = anchorRead::kind::distrusted;
    a.why = std::move(why);
    return a;
  }
  if (!S_ISREG(st.st_mode)) {
    a.state = anchorRead::kind::unreadable;
    a.why = "not a regular file";
    return a;
  }
  std::string data(kAnchorReadLimit, '\0');
  ssize_t got;
  do {
    got = ::pread(fd.Get(), data.data(), data.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    a.state = anchorRead::kind::unreadable;
    a.why = base::MakePathError("read", path, errno).Message();
    return a;
  }
  data.resize(static_cast<size_t>(got));
  if (data.find_first_not_of(std::string_view("\0 \n", 3)) == std::string::npos) {
    a.state = anchorRead::kind::blank;
    return a;
  }
  std::optional<recordedTip> best, older;
  for (size_t off = 0; off < data.size(); off += kAnchorSlot) {
    auto tip = parseTip(std::string_view(data).substr(off, kAnchorSlot));
    if (!tip) continue;
    if (tip->mac == anchorMac(anchor_key, tip->id, tip->hash)) {
      if (!best || tip->id > best->id) best = std::move(tip);
    } else if (!legacy_key.empty() && tip->mac == tipMac(legacy_key, tip->id, tip->hash)) {
      if (!older || tip->id > older->id) older = std::move(tip);
    }
  }
  if (!best && older) {
    best = std::move(older);
    a.older_form = true;
  }
  if (!best) {
    a.state = anchorRead::kind::unreadable;
    a.why = "no record in it is sealed with this key";
    return a;
  }
  a.state = anchorRead::kind::tip;
  a.tip = std::move(*best);
  return a;
}

// fresh: the file is made anew, so that nothing older stays in the other
// slot and nobody else's file is written into. Otherwise only a file of the
// coordinator's own that no other user may write is written.
Result<> writeAnchorSlot(const std::string& path, size_t slot, std::string_view anchor_key, int64_t id,
                         std::string_view hash, bool fresh = false) {
  std::string record = anchorRecord(anchor_key, id, hash);
  record.resize(kAnchorSlot - 1, ' ');
  record += '\n';
  if (fresh && ::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::MakePathError("remove", path, errno));
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (fresh ? O_EXCL : 0), 0600));
  if (fd.Get() < 0) return Fail(base::MakePathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::MakePathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || base::OthersMayWrite(st))
    return Fail(base::MakePathError("write", path, EPERM));
  const off_t at = static_cast<off_t>(slot * kAnchorSlot);
  ssize_t n;
  do {
    n = ::pwrite(fd.Get(), record.data(), record.size(), at);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(base::MakePathError("write", path, errno));
  if (static_cast<size_t>(n) != record.size()) return Fail(base::MakePathError("write", path, EIO));
  return {};
}

// Whether the row the anchor names is still in the chain with its hash.
Result<bool> anchorHoldsOn(Querier& q, const Store& s) {
  const auto& o = StoreAccess::AuditOutside(s);
  if (o.anchor_path.empty() || o.anchor_id == 0) return true;
  auto row = q.QueryRow("SELECT COALESCE(hash, '') FROM audit_log WHERE id = ?", {o.anchor_id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return false;
    return Fail(row.error());
  }
  return row->Text(0) == o.anchor_hash;
}

// Once a tip is kept beside the key, the key file says so: a tip file that
// is gone later is a loss, never a first start; and that the tip file's
// records are sealed with their own key, so that one of the older form is
// never taken again.
// Without seal_apart only the first mark is made: the file still holds a
// record of the older form alone.
void markTipKept(const Store& s, bool seal_apart = true) {
  auto& o = StoreAccess::AuditOutside(s);
  if (o.key_path.empty()) return;
  if (!o.tip_kept) {
    if (auto m = markKeyFileKeepsAuditTip(o.key_path); !m) {
      base::Logf(
          "audit chain: the key file cannot record that the chain's tip is kept beside it (%v); should %s be "
          "deleted, the next start would take it for a first start",
          m.error(), o.anchor_path);
    } else {
      o.tip_kept = true;
    }
  }
  if (!o.tip_apart && seal_apart) {
    if (auto m = markKeyFileSealsTipApart(o.key_path); !m) {
      base::Logf(
          "audit chain: the key file cannot record that the tip file's records are sealed with their own key (%v); "
          "the next start would still take a record of the older form from %s",
          m.error(), o.anchor_path);
    } else {
      o.tip_apart = true;
    }
  }
}

}  // namespace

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

Result<AuditTip> auditTipOn(Querier& q) {
  auto row = q.QueryRow("SELECT id, COALESCE(hash, ''), COALESCE(keyed, 0) FROM audit_log ORDER BY id DESC LIMIT 1");
  if (row) {
    RowReader c(*row);
    AuditTip tip;
    tip.id = c.Int();
    tip.hash = c.Text();
    tip.keyed = c.Int() != 0;
    return c.Done(std::move(tip));
  }
  if (base::Is(row.error(), base::ErrNoRows())) return AuditTip{};
  return Fail(row.error());
}

Result<int64_t> appendAuditOn(const Store& s, Querier& q, int64_t now, AuditEntry e) {
  auto tip = auditTipOn(q);
  if (!tip) return Fail(Errorf("append audit: %w", tip.error()));
  return appendAuditAfterOn(s, q, now, std::move(e), *tip);
}

Result<int64_t> appendAuditAfterOn(const Store& s, Querier& q, int64_t now, AuditEntry e, const AuditTip& tip) {
  if (e.TS == 0) e.TS = now;
  // A tip left from an append whose transaction never committed is no row.
  StoreAccess::AuditOutside(s).pending_id = 0;
  const std::string key = auditChainKey(s);
  // An unkeyed row after keyed ones would break the chain for good.
  if (key.empty() && tip.keyed)
    return Fail(base::NewError("append audit: the audit chain is keyed and this store holds no secret key"));
  const std::string hash = key.empty() ? auditRowHash(tip.hash, e) : auditKeyedRowHash(key, tip.hash, e);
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
      {e.TS, e.Actor, e.Action, e.Target, e.Status, e.Project, tip.hash, hash, key.empty() ? 0 : 1});
  if (!r) return Fail(Errorf("append audit: %w", r.error()));
  if (key.empty()) return r->LastInsertID;
  auto& outside = StoreAccess::AuditOutside(s);
  // A chain this key cannot vouch for gets no tip under it.
  if (!outside.unverifiable.empty()) return r->LastInsertID;
  const bool first_keyed = recorded == tipRecord::absent && !auditSealed(s) && !tip.keyed;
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

void auditCommitted(const Store& s) {
  auto& o = StoreAccess::AuditOutside(s);
  if (o.pending_id == 0) return;
  const int64_t id = std::exchange(o.pending_id, 0);
  std::string hash = std::move(o.pending_hash);
  o.pending_hash.clear();
  if (o.anchor_path.empty()) return;
  if (auto w = writeAnchorSlot(o.anchor_path, o.next_slot, auditAnchorKey(s), id, hash); !w) {
    base::Logf("audit chain: the tip beside the key could not be written (%v); verify still checks the last one kept",
               w.error());
    return;
  }
  o.next_slot ^= 1;
  o.anchor_id = id;
  o.anchor_hash = std::move(hash);
  if (!o.tip_kept || !o.tip_apart) markTipKept(s);
}

Result<int64_t> appendChangeAuditOn(const Store& s, Querier& tx, const AuditEntry* row) {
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

// The tip beside the key written afresh at the chain's newest row, as the
// operator asked by the line in the key file; the line is removed first, so
// that it anchors once. Says so at start either way.
bool reanchorAtNewestRow(Store& s, const std::string& key_path, const std::string& path) {
  auto& o = StoreAccess::AuditOutside(s);
  auto newest = auditTipOn(db(s));
  if (!newest) {
    base::Logf("audit chain: the chain cannot be re-anchored as %s asks: %v", key_path, newest.error());
    return false;
  }
  if (auto r = removeReanchorLine(key_path); !r) {
    base::Logf("audit chain: the chain was not re-anchored: %v", r.error());
    return false;
  }
  if (auto w = writeAnchorSlot(path, 0, auditAnchorKey(s), newest->id, newest->hash, true); !w) {
    base::Logf(
        "audit chain: the chain was not re-anchored as %s asked (its line is removed; add it again once %s "
        "can be written): %v",
        key_path, path, w.error());
    return false;
  }
  o.anchor_path = path;
  o.next_slot = 1;
  o.anchor_id = newest->id;
  o.anchor_hash = newest->hash;
  markTipKept(s);
  base::Logf(
      "audit chain: RE-ANCHORED: the tip beside the key (%s) was written afresh at row %d, the newest row the database "
      "holds, as the line in %s asked (the line is removed); rows cut from the end before this start cannot be told "
      "from a whole chain",
      path, newest->id, key_path);
  return true;
}

// Keeps the chain's tip beside the key from now on: the anchor already
// there, or, the first time, the tip the database records (sealed just
// before). Says so at start when the database no longer holds the row the
// anchor names, and when the anchor is gone although the key file says one
// was kept, or is a file another user made or may write: then nothing is
// anchored until an operator acts. A tip file of the older form is taken
// once, until the key file says the file's records are sealed apart, and
// written again in its own form.
void anchorBesideTheKey(Store& s, const std::string& key_path, const std::string& chain_key) {
  auto& o = StoreAccess::AuditOutside(s);
  const std::string path = anchorPathFor(key_path);
  const std::string anchor_key = auditAnchorKey(s);
  // A key file that cannot be read for its marks says that a tip was kept,
  // and that only the file's own form counts.
  auto apart_mark = keyFileSealsTipApart(key_path);
  const bool tip_apart = !apart_mark || *apart_mark;
  const anchorRead kept = readAnchor(path, key_path, anchor_key, tip_apart ? std::string_view() : chain_key);
  auto kept_mark = keyFileKeepsAuditTip(key_path);
  const bool tip_kept = !kept_mark || *kept_mark;
  auto asked = keyFileAsksReanchor(key_path);
  std::lock_guard<std::mutex> lk(auditMu(s));
  o.key_path = key_path;
  o.tip_kept = tip_kept;
  o.tip_apart = tip_apart;
  using kind = anchorRead::kind;
  const bool lost =
      kept.state == kind::unreadable || kept.state == kind::distrusted || (kept.state != kind::tip && tip_kept);
  if (asked && *asked) {
    if (lost) {
      if (reanchorAtNewestRow(s, key_path, path)) return;
    } else if (auto r = removeReanchorLine(key_path); r) {
      base::Logf("audit chain: the re-anchor line in %s was removed unused: no tip kept beside the key is missing",
                 key_path);
    }
  }
  if (kept.state == kind::distrusted) {
    o.tip_lost = kept.why;
    base::Logf(
        "audit chain: UNVERIFIABLE: %s; GET /audit/verify reports the chain unverifiable and nothing is kept "
        "beside the key meanwhile",
        kept.why);
    return;
  }
  if (lost) {
    const std::string why = kept.state == kind::missing ? "the file is missing"
                            : kept.state == kind::blank ? "the file is empty"
                                                        : "the file is unreadable: " + kept.why;
    o.tip_lost = base::Sprintf(
        "the chain's tip kept beside the key is gone: %s (%s); rows cut from the end cannot be told from a whole "
        "chain until it is put back or an operator re-anchors the chain",
        path, why);
    base::Logf(
        "audit chain: UNVERIFIABLE: %s, which keeps the chain's newest row beside the key, is gone (%s), so rows cut "
        "from the end of the database with an earlier tip put back would go unseen; GET /audit/verify reports the "
        "chain unverifiable and nothing is kept beside the key until an operator acts: put the file back and restart, "
        "or, if it was removed on purpose, add the line \"%s\" at the end of %s and restart to anchor the chain at "
        "its newest row as it stands",
        path, why, kReanchorLine, key_path);
    return;
  }
  o.anchor_path = path;
  if (kept.state == kind::tip) {
    o.anchor_id = kept.tip.id;
    o.anchor_hash = kept.tip.hash;
    bool rewritten = true;
    if (kept.older_form) {
      // Written anew in the file's own form before the key file says that
      // only that form counts: a start between the two takes it either way.
      if (auto w = writeAnchorSlot(path, 0, anchor_key, kept.tip.id, kept.tip.hash, true); !w) {
        base::Logf(
            "audit chain: the tip file %s could not be written in its own form (%v); its older form is taken again "
            "at the next start",
            path, w.error());
        rewritten = false;
      } else {
        o.next_slot = 1;
        base::Logf(
            "audit chain: the tip file %s (row %d) was written anew with a key of its own; a record sealed as the "
            "database's own tip is no longer taken from it",
            path, kept.tip.id);
      }
    }
    // A tip file from before the key file took the marks.
    if (!o.tip_kept || !o.tip_apart) markTipKept(s, rewritten);
    if (kept.tip.id == 0) return;
    auto holds = anchorHoldsOn(db(s), s);
    if (holds && !*holds) {
      base::Logf(
          "audit chain: BROKEN: row %d, the newest kept beside the key (%s), is gone from the database or "
          "rewritten (rows cut from the end and an earlier tip put back, or the chain rewritten); GET /audit/verify "
          "reports the chain broken",
          kept.tip.id, path);
    }
    return;
  }
  // No tip kept yet: a first start, or a database from before tip files
  // were kept, whose recorded tip is the one to keep.
  auto row = db(s).QueryRow("SELECT COALESCE(value, '') FROM settings WHERE key = ?", {kAuditTipSetting});
  if (!row) return;  // no tip recorded: the first keyed row writes one
  auto tip = parseTip(row->Text(0));
  if (!tip || tip->mac != tipMac(chain_key, tip->id, tip->hash) || tip->id == 0) return;
  if (auto w = writeAnchorSlot(path, o.next_slot, anchor_key, tip->id, tip->hash); !w) {
    base::Logf(
        "audit chain: the tip cannot be kept beside the key (%v); an earlier tip put back in the database "
        "would go unseen",
        w.error());
    o.anchor_path.clear();
    return;
  }
  o.next_slot ^= 1;
  o.anchor_id = tip->id;
  o.anchor_hash = tip->hash;
  markTipKept(s);
  base::Logf(
      "audit chain: the chain's tip (row %d, as the database records it) is kept beside the key in %s from now on",
      tip->id, path);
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
    auto newest = auditTipOn(**tx);
    if (!newest) return Fail(Errorf("seal audit chain: %w", newest.error()));
    auto recorded = recordedTipOn(**tx, key, *newest);
    if (!recorded) return Fail(Errorf("seal audit chain: read the chain's tip: %w", recorded.error()));
    // Once the key file is marked only an empty log may start afresh (a new
    // database beside the key); rows without a tip are left for verify.
    if (*recorded == tipRecord::absent && !newest->keyed && (!*marked || newest->id == 0)) {
      if (auto w = writeTipOn(**tx, key, newest->id, newest->hash); !w)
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

}  // namespace zk::store
