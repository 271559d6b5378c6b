// The audit chain's anchor: its newest keyed row kept in a file beside the
// key, how a start judges that file and the key file's marks, and how the
// verdict is carried out.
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/file.h"
#include "base/filemode.h"
#include "base/format.h"
#include "base/log.h"
#include "store/audit/anchor_internal.h"
#include "store/audit/audit.h"
#include "store/audit/audit_internal.h"
#include "store/secrets_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Fail;

namespace {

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

// The tip beside the key written afresh at the chain's newest row, as the
// operator asked by the line in the key file; the line is removed first, so
// that it anchors once. Says so at start either way.
bool reanchorAtNewestRow(Store& s, const std::string& key_path, const std::string& path) {
  auto& o = StoreAccess::AuditOutside(s);
  auto newest = AuditTipOn(db(s));
  if (!newest) {
    base::Logf("audit chain: the chain cannot be re-anchored as %s asks: %v", key_path, newest.error());
    return false;
  }
  if (auto r = removeReanchorLine(key_path); !r) {
    base::Logf("audit chain: the chain was not re-anchored: %v", r.error());
    return false;
  }
  if (auto w = writeAnchorSlot(path, 0, auditAnchorKey(s), newest->ID, newest->Hash, true); !w) {
    base::Logf(
        "audit chain: the chain was not re-anchored as %s asked (its line is removed; add it again once %s "
        "can be written): %v",
        key_path, path, w.error());
    return false;
  }
  o.anchor_path = path;
  o.next_slot = 1;
  o.anchor_id = newest->ID;
  o.anchor_hash = newest->Hash;
  markTipKept(s);
  base::Logf(
      "audit chain: RE-ANCHORED: the tip beside the key (%s) was written afresh at row %d, the newest row the database "
      "holds, as the line in %s asked (the line is removed); rows cut from the end before this start cannot be told "
      "from a whole chain",
      path, newest->ID, key_path);
  return true;
}

}  // namespace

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

anchorVerdict judgeAnchor(const anchorRead& kept, bool tip_kept, bool reanchor_asked, const std::string& path) {
  using kind = anchorRead::kind;
  anchorVerdict v;
  const bool lost =
      kept.state == kind::unreadable || kept.state == kind::distrusted || (kept.state != kind::tip && tip_kept);
  if (reanchor_asked) {
    if (lost) {
      v.kind = anchorVerdict::outcome::reanchor;
      return v;
    }
    v.line_unused = true;
  }
  if (kept.state == kind::distrusted) {
    v.kind = anchorVerdict::outcome::distrusted;
    v.text = kept.why;
    return v;
  }
  if (lost) {
    const std::string why = kept.state == kind::missing ? "the file is missing"
                            : kept.state == kind::blank ? "the file is empty"
                                                        : "the file is unreadable: " + kept.why;
    v.kind = anchorVerdict::outcome::lost;
    v.why = why;
    v.text = base::Sprintf(
        "the chain's tip kept beside the key is gone: %s (%s); rows cut from the end cannot be told from a whole "
        "chain until it is put back or an operator re-anchors the chain",
        path, why);
    return v;
  }
  v.kind = kept.state == kind::tip ? anchorVerdict::outcome::kept : anchorVerdict::outcome::first;
  return v;
}

namespace {

// Carries out what judgeAnchor decided: the writes, the marks and the lines
// a start logs. Called under the audit lock.
void applyAnchorVerdict(Store& s, const anchorVerdict& v, const anchorRead& kept, const std::string& key_path,
                        const std::string& path, const std::string& chain_key) {
  auto& o = StoreAccess::AuditOutside(s);
  const std::string anchor_key = auditAnchorKey(s);
  using verdict = anchorVerdict::outcome;
  switch (v.kind) {
    case verdict::reanchor:
      // judgeAnchor never answers reanchor without the line; the caller
      // judges again without it when re-anchoring fails.
      return;
    case verdict::distrusted:
      o.tip_lost = v.text;
      base::Logf(
          "audit chain: UNVERIFIABLE: %s; GET /audit/verify reports the chain unverifiable and nothing is kept "
          "beside the key meanwhile",
          v.text);
      return;
    case verdict::lost:
      o.tip_lost = v.text;
      base::Logf(
          "audit chain: UNVERIFIABLE: %s, which keeps the chain's newest row beside the key, is gone (%s), so rows "
          "cut from the end of the database with an earlier tip put back would go unseen; GET /audit/verify reports "
          "the chain unverifiable and nothing is kept beside the key until an operator acts: put the file back and "
          "restart, or, if it was removed on purpose, add the line \"%s\" at the end of %s and restart to anchor the "
          "chain at its newest row as it stands",
          path, v.why, kReanchorLine, key_path);
      return;
    case verdict::kept:
      break;
    case verdict::first: {
      o.anchor_path = path;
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
      return;
    }
  }
  o.anchor_path = path;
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
}

}  // namespace

void anchorBesideTheKey(Store& s, const std::string& key_path, const std::string& chain_key) {
  auto& o = StoreAccess::AuditOutside(s);
  const std::string path = anchorPathFor(key_path);
  // A key file that cannot be read for its marks says that a tip was kept,
  // and that only the file's own form counts.
  auto apart_mark = keyFileSealsTipApart(key_path);
  const bool tip_apart = !apart_mark || *apart_mark;
  const anchorRead kept = readAnchor(path, key_path, auditAnchorKey(s), tip_apart ? std::string_view() : chain_key);
  auto kept_mark = keyFileKeepsAuditTip(key_path);
  const bool tip_kept = !kept_mark || *kept_mark;
  auto asked = keyFileAsksReanchor(key_path);
  std::lock_guard<std::mutex> lk(auditMu(s));
  o.key_path = key_path;
  o.tip_kept = tip_kept;
  o.tip_apart = tip_apart;
  anchorVerdict v = judgeAnchor(kept, tip_kept, asked && *asked, path);
  if (v.kind == anchorVerdict::outcome::reanchor) {
    if (reanchorAtNewestRow(s, key_path, path)) return;
    v = judgeAnchor(kept, tip_kept, false, path);
  } else if (v.line_unused) {
    if (auto r = removeReanchorLine(key_path); r) {
      base::Logf("audit chain: the re-anchor line in %s was removed unused: no tip kept beside the key is missing",
                 key_path);
    }
  }
  applyAnchorVerdict(s, v, kept, key_path, path, chain_key);
}

}  // namespace zk::store
