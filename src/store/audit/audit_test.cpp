#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/filemode.h"
#include "store/audit/audit.h"
#include "store/audit/audit_internal.h"
#include "store/secrets.h"
#include "store/secrets_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;
using wire::AuditEntry;
using wire::AuditVerification;

class AuditTest : public StoreTest {
 protected:
  void Append(const std::string& actor, int64_t ts = 0) {
    AuditEntry e;
    e.TS = ts;
    e.Actor = actor;
    e.Action = "POST";
    e.Target = "/tasks";
    e.Status = 200;
    auto r = AppendAudit(*store_, ctx_, e);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  AuditVerification Verify() {
    auto [v, err] = VerifyAudit(*store_, ctx_);
    EXPECT_FALSE(err) << err.Message();
    return v;
  }
};

TEST_F(AuditTest, RowHashMatchesTheDocumentedLayout) {
  AuditEntry e{0, 1234, "admin", "POST", "/tasks", 200, "", "", ""};
  // sha256("\n1234\nadmin\nPOST\n/tasks\n200\n")
  EXPECT_EQ(auditRowHash("", e), "347f0df233d59564113d6edbe39015d39c11fc4d17b47514cb0b1e18843b88ff");
  EXPECT_NE(auditRowHash("x", e), auditRowHash("", e));
  e.Status = -1;
  EXPECT_NE(auditRowHash("", e), auditRowHash("", AuditEntry{0, 1234, "admin", "POST", "/tasks", 1, "", "", ""}));
}

TEST_F(AuditTest, ChainVerifiesAndStartsAfterLegacyRows) {
  AuditVerification empty = Verify();
  EXPECT_TRUE(empty.OK);
  EXPECT_EQ(empty.Entries, 0);
  EXPECT_EQ(*base::json::Marshal(empty), "{\"ok\":true,\"entries\":0}");

  Exec("INSERT INTO audit_log (ts, actor, action, target, status) VALUES (1, 'legacy', 'GET', '/', 200)");
  Append("a", 100);
  auto first = db().QueryRow("SELECT prev_hash, ts FROM audit_log ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(first->Text(0), "");
  EXPECT_EQ(first->Int(1), 100);
  Append("b");
  auto after = db().QueryRow("SELECT prev_hash, ts FROM audit_log ORDER BY id DESC LIMIT 1");
  EXPECT_NE(after->Text(0), "");
  EXPECT_GT(after->Int(1), 0);
  Append("c");
  AuditVerification v = Verify();
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Entries, 3);
  EXPECT_EQ(v.Legacy, 1);
}

TEST_F(AuditTest, TamperingWithAnyFieldOrDeletingAMiddleRowIsDetected) {
  // clang-format off
  const char* edits[] = {
      "UPDATE audit_log SET ts = ts + 1 WHERE id = 2",
      "UPDATE audit_log SET actor = 'mallory' WHERE id = 2",
      "UPDATE audit_log SET action = 'DELETE' WHERE id = 2",
      "UPDATE audit_log SET target = '/x' WHERE id = 2",
      "UPDATE audit_log SET status = 500 WHERE id = 2",
      "UPDATE audit_log SET project = 'p' WHERE id = 2",
      "UPDATE audit_log SET prev_hash = 'x' WHERE id = 2",
      "UPDATE audit_log SET hash = 'x' || substr(hash, 2) WHERE id = 2",
  };
  // clang-format on
  for (const char* edit : edits) {
    SCOPED_TRACE(edit);
    Exec("DELETE FROM audit_log");
    Exec("DELETE FROM sqlite_sequence WHERE name = 'audit_log'");
    Append("a");
    Append("b");
    Append("c");
    Exec(edit);
    AuditVerification v = Verify();
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.BrokenAt, 2);
    EXPECT_EQ(v.Entries, 2);
  }
  Exec("DELETE FROM audit_log");
  Exec("DELETE FROM sqlite_sequence WHERE name = 'audit_log'");
  Append("a");
  Append("b");
  Append("c");
  Exec("DELETE FROM audit_log WHERE id = 2");
  AuditVerification v = Verify();
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.BrokenAt, 3);
}

TEST_F(AuditTest, QueryFiltersNewestFirstWithDefaultLimit) {
  for (int i = 0; i < 105; ++i) Append(i % 2 ? "odd" : "even", 1000 + i);
  auto all = ListAudit(*store_, ctx_, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front().TS, 1104);
  wire::AuditFilter f;
  f.Actor = "odd";
  f.Since = 1100;
  f.Limit = 2;
  auto some = QueryAudit(*store_, ctx_, f);
  ASSERT_TRUE(some.has_value()) << some.error().Message();
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].TS, 1103);
  EXPECT_EQ((*some)[1].TS, 1101);
  // A time bound alone, looked up by its own index, still comes newest
  // first: rows whose time runs against their order are sorted by id.
  Append("late", 999);
  wire::AuditFilter since;
  since.Since = 1102;
  auto recent = QueryAudit(*store_, ctx_, since);
  ASSERT_TRUE(recent.has_value()) << recent.error().Message();
  std::vector<int64_t> ts;
  for (const AuditEntry& e : *recent) ts.push_back(e.TS);
  EXPECT_EQ(ts, (std::vector<int64_t>{1104, 1103, 1102}));
  since.Since = 1;
  auto every = QueryAudit(*store_, ctx_, since);
  ASSERT_TRUE(every.has_value()) << every.error().Message();
  ASSERT_EQ(every->size(), 100u);
  EXPECT_EQ(every->front().TS, 999);
}

// A log grown as an upgraded database grows it: two rows from before
// hashing, two plain-hashed rows from before the key, then three keyed rows
// (ids 1-2, 3-4 and 5-7).
class AuditChainTest : public AuditTest {
 protected:
  void SetUp() override {
    AuditTest::SetUp();
    Exec("INSERT INTO audit_log (ts, actor, action, target, status) VALUES (1, 'old', 'POST', '/x', 200)");
    Exec("INSERT INTO audit_log (ts, actor, action, target, status) VALUES (2, 'old', 'POST', '/y', 200)");
    Append("plain", 10);
    Append("plain", 11);
    store_->SetSecretKey(std::string(32, 'k'));
    for (int64_t ts : {20, 21, 22}) Append("keyed", ts);
  }
  // The row as stored, with its form.
  std::pair<AuditEntry, int64_t> Row(int64_t id) {
    auto r = db().QueryRow(
        "SELECT id, ts, actor, action, target, status, project, prev_hash, hash, keyed FROM audit_log WHERE id = ?",
        {id});
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {AuditEntry{r->Int(0), r->Int(1), r->Text(2), r->Text(3), r->Text(4), r->Int(5), r->Text(6), r->Text(7),
                       r->Text(8)},
            r->Int(9)};
  }
};

TEST_F(AuditChainTest, KeyedRowsAreNotPlainHashesAndRecordTheTip) {
  auto [plain, plain_form] = Row(4);
  auto [keyed, keyed_form] = Row(5);
  EXPECT_EQ(plain_form, 0);
  EXPECT_EQ(keyed_form, 1);
  EXPECT_EQ(plain.Hash, auditRowHash(plain.PrevHash, plain));
  // The keyed chain carries on from the last plain row.
  EXPECT_EQ(keyed.PrevHash, plain.Hash);
  EXPECT_NE(keyed.Hash, auditRowHash(keyed.PrevHash, keyed));
  EXPECT_EQ(keyed.Hash, auditKeyedRowHash(auditChainKey(*store_), keyed.PrevHash, keyed));
  auto tip = db().QueryRow("SELECT value FROM settings WHERE key = ?", {kAuditTipSetting});
  ASSERT_TRUE(tip.has_value());
  EXPECT_TRUE(tip->Text(0).starts_with("7 " + Row(7).first.Hash + " ")) << tip->Text(0);
}

TEST_F(AuditChainTest, VerifyFindsEveryRewriteTruncationAndWrongKey) {
  struct Case {
    const char* name;
    std::function<void()> tamper;
    bool ok;
    int64_t broken_at;
  };
  auto sql = [this](std::string text) { return [this, text] { Exec(text); }; };
  const std::string tip_key = std::string(kAuditTipSetting);
  // clang-format off
  std::vector<Case> cases = {
      {"untouched", [] {}, true, 0},
      {"edited keyed row", sql("UPDATE audit_log SET actor = 'mallory' WHERE id = 6"), false, 6},
      {"edited plain row", sql("UPDATE audit_log SET status = 500 WHERE id = 3"), false, 3},
      {"deleted middle row", sql("DELETE FROM audit_log WHERE id = 6"), false, 7},
      {"rewritten row with it and every later hash blanked",
       [this] {
         Exec("UPDATE audit_log SET actor = 'mallory' WHERE id = 5");
         Exec("UPDATE audit_log SET hash = '', prev_hash = '' WHERE id >= 5");
       }, false, 5},
      {"every hash blanked", sql("UPDATE audit_log SET hash = '', prev_hash = ''"), false, 7},
      {"hash-less row after hashed ones",
       sql("INSERT INTO audit_log (ts, actor, action, target, status) VALUES (30, 'x', 'POST', '/z', 200)"), false, 8},
      {"newest row deleted", sql("DELETE FROM audit_log WHERE id = 7"), false, 7},
      {"tail of two deleted", sql("DELETE FROM audit_log WHERE id >= 6"), false, 7},
      {"tail deleted and the tip moved back by hand",
       [this, tip_key] {
         const std::string hash6 = Row(6).first.Hash;
         Exec("DELETE FROM audit_log WHERE id = 7");
         Exec("UPDATE settings SET value = ? WHERE key = ?", {"6 " + hash6 + " " + std::string(64, '0'), tip_key});
       }, false, 6},
      {"tip record deleted", [this, tip_key] { Exec("DELETE FROM settings WHERE key = ?", {tip_key}); }, false, 7},
      {"keyed row rewritten as a plain one",
       [this] {
         auto [e, form] = Row(7);
         e.Actor = "mallory";
         Exec("UPDATE audit_log SET actor = ?, keyed = 0, hash = ? WHERE id = 7", {e.Actor, auditRowHash(e.PrevHash, e)});
       }, false, 7},
      {"plain row marked keyed", sql("UPDATE audit_log SET keyed = 1 WHERE id = 4"), false, 4},
      {"wrong key", [this] { store_->SetSecretKey(std::string(32, 'x')); }, false, 5},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.tamper();
    AuditVerification v = Verify();
    EXPECT_EQ(v.OK, c.ok);
    EXPECT_EQ(v.BrokenAt, c.broken_at);
    if (c.ok) {
      EXPECT_EQ(v.Entries, 5);
      EXPECT_EQ(v.Legacy, 2);
    }
  }
}

// The chain once sealed under a key file: turning its keyed rows back into
// plain ones and deleting the tip is a break, whatever follows it; so is an
// earlier tip put back over a cut tail, which the tip kept beside the key
// shows.
class SealedAuditTest : public AuditChainTest {
 protected:
  void SetUp() override {
    AuditChainTest::SetUp();
    std::ofstream(Path("secret.key"), std::ios::binary) << std::string(32, 'k');
    Seal();
    tips_[7] = TipValue();
  }
  void Seal() {
    auto r = SealAuditChain(*store_, ctx_, Path("secret.key"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void Reopen() {
    store_.reset();
    auto s = Store::Open(DbPath());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    store_->SetSecretKey(std::string(32, 'k'));
    Seal();
  }
  // Every keyed row rewritten as a plain one chained as a keyless store
  // would have chained it, and the tip deleted.
  void Downgrade() {
    std::string prev = Row(4).first.Hash;
    for (int64_t id = 5; id <= 7; ++id) {
      AuditEntry e = Row(id).first;
      const std::string hash = auditRowHash(prev, e);
      Exec("UPDATE audit_log SET keyed = 0, prev_hash = ?, hash = ? WHERE id = ?", {prev, hash, id});
      prev = hash;
    }
    Exec("DELETE FROM settings WHERE key = ?", {std::string(kAuditTipSetting)});
  }
  std::string TipValue() {
    auto row = db().QueryRow("SELECT value FROM settings WHERE key = ?", {std::string(kAuditTipSetting)});
    EXPECT_TRUE(row.has_value());
    return row ? row->Text(0) : "";
  }
  // Rows 8 and 9, each tip the store recorded kept.
  void Grow() {
    Append("eighth", 30);
    tips_[8] = TipValue();
    Append("ninth", 31);
    tips_[9] = TipValue();
  }
  // Rows after id cut, and the tip the store recorded when id was newest
  // written back.
  void CutTo(int64_t id) {
    Exec("DELETE FROM audit_log WHERE id > ?", {id});
    Exec("UPDATE settings SET value = ? WHERE key = ?", {tips_.at(id), std::string(kAuditTipSetting)});
  }
  // The slot the newest anchor went to, half written: sealing kept row 7
  // in the first slot, row 8 went to the second.
  void TearAnchorSlot() {
    Append("eighth", 30);
    std::fstream f(Path("secret.key.audit-tip"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(256);
    f << std::string(40, 'x');
  }
  std::map<int64_t, std::string> tips_;
};

TEST_F(SealedAuditTest, KeyedRowsTurnedPlainWithTheTipDeletedStayABreak) {
  struct Case {
    const char* name;
    std::function<void()> after;
    bool ok;
    int64_t broken_at;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"untouched", [] {}, true, 0},
      {"untouched, reopened", [this] { Reopen(); }, true, 0},
      {"downgraded", [this] { Downgrade(); }, false, 7},
      // The newest row the key's side kept is rewritten: the break is there.
      {"downgraded, then a row appended", [this] { Downgrade(); Append("next"); }, false, 7},
      {"downgraded, then reopened and sealed again", [this] { Downgrade(); Reopen(); }, false, 7},
      {"downgraded, reopened, then a row appended", [this] { Downgrade(); Reopen(); Append("next"); }, false, 7},
      // An earlier tip, sealed and genuine, put back over a cut tail; the
      // anchor beside the key still names row 9, whatever follows.
      {"tail cut and an earlier tip put back", [this] { Grow(); CutTo(7); }, false, 9},
      {"tail cut, an earlier tip put back, the counter wound back, two rows appended",
       [this] { Grow(); CutTo(7); Exec("UPDATE sqlite_sequence SET seq = 7 WHERE name = 'audit_log'"); Append("a"); Append("b"); },
       false, 9},
      {"tail cut, an earlier tip put back, reopened, a row appended",
       [this] { Grow(); CutTo(7); Reopen(); Append("next"); }, false, 9},
      {"the anchor's newest slot torn", [this] { TearAnchorSlot(); }, true, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.after();
    AuditVerification v = Verify();
    EXPECT_EQ(v.OK, c.ok);
    EXPECT_EQ(v.BrokenAt, c.broken_at);
  }
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A tip file of records, each padded to its slot, written anew with mode.
void writeTipFile(const std::string& path, const std::vector<std::string>& records, mode_t mode) {
  std::filesystem::remove(path);
  std::string text;
  for (std::string r : records) {
    r.resize(255, ' ');
    text += r + "\n";
  }
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Once the key file says the tip is kept beside it, a tip file that is
// deleted, emptied or unreadable after a cut and an earlier tip put back
// leaves the chain unverifiable, never intact, however often it restarts
// and whatever is appended; nothing is written beside the key meanwhile. A
// row that is itself rewritten is still the break it is.
TEST_F(SealedAuditTest, ATipFileGoneOnceKeptLeavesTheChainUnverifiable) {
  std::string tip_path;  // in the folder of the case's own SetUp
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string why;
    int64_t broken_at;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"deleted", [&] { std::filesystem::remove(tip_path); }, "(the file is missing)", 0},
      {"emptied", [&] { std::ofstream(tip_path, std::ios::trunc); }, "(the file is empty)", 0},
      {"overwritten", [&] { std::ofstream(tip_path, std::ios::trunc) << std::string(512, 'x'); },
       "(the file is unreadable: no record in it is sealed with this key)", 0},
      {"a folder in its place", [&] { std::filesystem::remove(tip_path); std::filesystem::create_directory(tip_path); },
       "(the file is unreadable: ", 0},
      // Sealed as the database's tip is: no tip the database holds or held
      // is a record of the tip file.
      {"the database's earlier tip written in", [&] { writeTipFile(tip_path, {tips_.at(7)}, 0600); },
       "(the file is unreadable: no record in it is sealed with this key)", 0},
      {"deleted, and a row rewritten", [&] { std::filesystem::remove(tip_path); Exec("UPDATE audit_log SET actor = 'x' WHERE id = 6"); },
       "", 6},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    tip_path = Path("secret.key.audit-tip");
    // The database from before tip files got its tip kept at the seal.
    ASSERT_TRUE(std::filesystem::is_regular_file(tip_path));
    ASSERT_NE(fileText(Path("secret.key")).find("zelto audit tip kept beside this key"), std::string::npos);
    Grow();
    CutTo(7);
    c.damage();
    for (int run = 0; run < 2; ++run) {
      Reopen();
      AuditVerification v = Verify();
      EXPECT_FALSE(v.OK);
      EXPECT_EQ(v.BrokenAt, c.broken_at);
      if (c.broken_at == 0) {
        EXPECT_NE(v.Unverifiable.find("the chain's tip kept beside the key is gone: " + tip_path + " " + c.why),
                  std::string::npos)
            << v.Unverifiable;
      }
      Append("after", 40 + run);
    }
    if (std::string(c.name) == "deleted") {
      EXPECT_FALSE(std::filesystem::exists(tip_path));
    } else if (std::string(c.name) == "emptied") {
      EXPECT_EQ(std::filesystem::file_size(tip_path), 0u);
    }
  }
}

// The operator who removed the tip file on purpose adds the line to the key
// file: the next start anchors the chain at its newest row, once, and the
// line is gone; later cuts are seen again. A line no loss calls for is
// removed unused.
TEST_F(SealedAuditTest, TheOperatorsLineAnchorsTheChainAfreshOnce) {
  const std::string key_path = Path("secret.key"), tip_path = Path("secret.key.audit-tip");
  std::filesystem::remove(tip_path);
  Reopen();
  EXPECT_FALSE(Verify().Unverifiable.empty());
  Append("while unanchored", 30);
  const std::string marks = fileText(key_path);
  std::ofstream(key_path, std::ios::app) << std::string(kReanchorLine) << "\n";
  Reopen();
  AuditVerification v = Verify();
  EXPECT_TRUE(v.OK);
  EXPECT_TRUE(v.Unverifiable.empty());
  EXPECT_EQ(fileText(key_path), marks);
  EXPECT_TRUE(std::filesystem::is_regular_file(tip_path));
  Append("ninth", 31);
  Reopen();
  EXPECT_TRUE(Verify().OK);
  // Anchored again: a cut with an earlier tip put back is a break again.
  tips_[9] = TipValue();
  Append("tenth", 32);
  CutTo(9);
  Reopen();
  EXPECT_EQ(Verify().BrokenAt, 10);
  // Not needed: removed, and nothing else changes.
  std::ofstream(key_path, std::ios::app) << std::string(kReanchorLine);
  Reopen();
  EXPECT_EQ(Verify().BrokenAt, 10);
  EXPECT_EQ(fileText(key_path), marks);
}

// A tip file of the older form, its records sealed as the database's tip
// is, is taken once while the key file does not say otherwise: written
// anew in its own form, the key file marked, and from then on a record of
// the older form anchors nothing.
TEST_F(SealedAuditTest, ATipFileOfTheOlderFormIsTakenOnceAndWrittenAnew) {
  const std::string key_path = Path("secret.key"), tip_path = Path("secret.key.audit-tip");
  const std::string apart = "zelto audit tip file sealed with its own key";
  Grow();
  std::ofstream(key_path, std::ios::binary | std::ios::trunc)
      << std::string(32, 'k') << "\nzelto audit chain sealed\n\nzelto audit tip kept beside this key\n";
  writeTipFile(tip_path, {tips_.at(9), tips_.at(8)}, 0600);
  Reopen();
  AuditVerification v = Verify();
  EXPECT_TRUE(v.OK) << v.Unverifiable;
  EXPECT_EQ(v.Entries, 7);
  const std::string rewritten = fileText(tip_path);
  EXPECT_EQ(rewritten.find(tips_.at(9)), std::string::npos);
  EXPECT_EQ(rewritten.substr(0, 2), "9 ");
  EXPECT_NE(fileText(key_path).find(apart), std::string::npos);
  // It anchors as the older one did: a cut with an earlier tip put back
  // is a break.
  CutTo(8);
  Reopen();
  EXPECT_EQ(Verify().BrokenAt, 9);
  // The older form again, now that the key file says otherwise.
  writeTipFile(tip_path, {tips_.at(8)}, 0600);
  Reopen();
  v = Verify();
  EXPECT_FALSE(v.OK);
  EXPECT_NE(v.Unverifiable.find("no record in it is sealed with this key"), std::string::npos) << v.Unverifiable;
}

// A tip file another user owns or may write anchors nothing, whatever it
// holds: the chain reads unverifiable with what to do, and nothing is
// written into the file.
TEST_F(SealedAuditTest, ATipFileAnotherUserMayHaveWrittenAnchorsNothing) {
  std::string tip_path;  // in the folder of the case's own SetUp
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> make;
    std::string why;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"others may write it", false, [&] { ::chmod(tip_path.c_str(), 0606); },
       "(owner " + base::UserName(::geteuid()) + ", mode 0606) may be written by other users"},
      {"another user's", true, [&] { ASSERT_EQ(::chown(tip_path.c_str(), 4242, 4242), 0); },
       "(owner uid 4242, mode 0600) belongs to another user than root"},
      {"others may read it, as it holds no secret", false, [&] { ::chmod(tip_path.c_str(), 0644); }, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TearDown();
    SetUp();
    tip_path = Path("secret.key.audit-tip");
    Append("eighth", 30);
    c.make();
    const std::string before = fileText(tip_path);
    Reopen();
    Append("ninth", 31);
    AuditVerification v = Verify();
    if (c.why.empty()) {
      EXPECT_TRUE(v.OK) << v.Unverifiable;
      continue;
    }
    EXPECT_FALSE(v.OK);
    EXPECT_NE(v.Unverifiable.find("the chain's tip kept beside the key cannot be trusted: " + tip_path + " " + c.why),
              std::string::npos)
        << v.Unverifiable;
    EXPECT_EQ(fileText(tip_path), before);
  }
}

// A first start keeps no tip until the first keyed row, then keeps it and
// says so in the key file.
TEST_F(AuditTest, AFirstStartKeepsItsTipFromTheFirstKeyedRow) {
  std::ofstream(Path("secret.key"), std::ios::binary) << std::string(32, 'k');
  store_->SetSecretKey(std::string(32, 'k'));
  ASSERT_TRUE(SealAuditChain(*store_, ctx_, Path("secret.key")).has_value());
  EXPECT_TRUE(Verify().OK);
  EXPECT_FALSE(std::filesystem::exists(Path("secret.key.audit-tip")));
  Append("first", 1);
  AuditVerification v = Verify();
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Entries, 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(Path("secret.key.audit-tip")));
  EXPECT_NE(fileText(Path("secret.key")).find("zelto audit tip kept beside this key"), std::string::npos);
}

// A key file missing beside a database is a first start only when the
// database holds nothing the lost key vouched for: otherwise the key made
// then never seals the chain, which reads as unverifiable (never as intact),
// appends record no tip under it, and a sealed secret stays as it was.
TEST_F(AuditTest, AKeyMadeForADatabaseWithHistoryNeverSealsItsChain) {
  struct Case {
    const char* name;
    std::function<void()> history;
    bool lost;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"an empty database", [] {}, false},
      {"audit rows", [this] { Append("plain", 10); }, true},
      {"only the recorded tip", [this] { Exec("INSERT INTO settings (key, value) VALUES ('audit_chain_tip', '1 - x')"); },
       true},
      {"a sealed secret", [this] { Exec("INSERT INTO forge_config (project, token) VALUES ('p', 'enc:v1:AAAA')"); },
       true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.history();
    const std::string key_path = Path("secret.key");
    ASSERT_TRUE(LoadStoreKey(*store_, key_path).has_value());
    ASSERT_TRUE(SealAuditChain(*store_, ctx_, key_path).has_value());
    Append("after", 20);
    AuditVerification v = Verify();
    if (!c.lost) {
      EXPECT_TRUE(v.OK);
      EXPECT_TRUE(v.Unverifiable.empty());
      continue;
    }
    EXPECT_FALSE(v.OK);
    EXPECT_NE(v.Unverifiable.find("is lost"), std::string::npos) << v.Unverifiable;
    // The mark persists in the key file: a second start is no different.
    Exec("DELETE FROM settings WHERE key = 'audit_chain_tip' AND value = '1 - x'");
    EXPECT_EQ(db().QueryRow("SELECT COUNT(*) FROM settings WHERE key = 'audit_chain_tip'")->Int(0), 0);
    store_.reset();
    auto reopened = Store::Open(DbPath());
    ASSERT_TRUE(reopened.has_value());
    store_ = std::move(*reopened);
    ASSERT_TRUE(LoadStoreKey(*store_, key_path).has_value());
    ASSERT_TRUE(SealAuditChain(*store_, ctx_, key_path).has_value());
    EXPECT_FALSE(Verify().OK);
    EXPECT_FALSE(Verify().Unverifiable.empty());
    auto token = db().QueryRow("SELECT COALESCE((SELECT token FROM forge_config WHERE project = 'p'), '')");
    ASSERT_TRUE(token.has_value());
    if (!token->Text(0).empty()) {
      EXPECT_EQ(token->Text(0), "enc:v1:AAAA");
    }
  }
}

// A database with only plain rows verifies as it did once sealed, and its
// seal is what a later rewrite of those rows runs into.
TEST_F(AuditTest, APlainChainSealedUnderTheKeyVerifiesAsBefore) {
  Exec("INSERT INTO audit_log (ts, actor, action, target, status) VALUES (1, 'old', 'POST', '/x', 200)");
  Append("plain", 10);
  Append("plain", 11);
  std::ofstream(Path("secret.key"), std::ios::binary) << std::string(32, 'k');
  store_->SetSecretKey(std::string(32, 'k'));
  ASSERT_TRUE(SealAuditChain(*store_, ctx_, Path("secret.key")).has_value());
  AuditVerification v = Verify();
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Entries, 2);
  EXPECT_EQ(v.Legacy, 1);
  Append("keyed", 12);
  EXPECT_TRUE(Verify().OK);
  // The rows rewritten as plain ones from the newest plain row on.
  auto plain = db().QueryRow("SELECT hash FROM audit_log WHERE id = 3");
  ASSERT_TRUE(plain.has_value());
  AuditEntry e{4, 12, "keyed", "POST", "/tasks", 200, "", plain->Text(0), ""};
  Exec("UPDATE audit_log SET keyed = 0, hash = ? WHERE id = 4", {auditRowHash(e.PrevHash, e)});
  Exec("DELETE FROM settings WHERE key = ?", {std::string(kAuditTipSetting)});
  v = Verify();
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.BrokenAt, 4);
}

// A new database beside a key that sealed another starts a chain of its own.
TEST_F(AuditTest, AnEmptyChainIsSealedAfreshBesideAMarkedKey) {
  std::ofstream(Path("secret.key"), std::ios::binary) << std::string(32, 'k') << "\nzelto audit chain sealed\n";
  store_->SetSecretKey(std::string(32, 'k'));
  ASSERT_TRUE(SealAuditChain(*store_, ctx_, Path("secret.key")).has_value());
  EXPECT_TRUE(Verify().OK);
  Append("first", 1);
  AuditVerification v = Verify();
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Entries, 1);
}

TEST_F(AuditChainTest, AStoreWithoutTheKeyNeitherExtendsNorPassesAKeyedChain) {
  store_->SetSecretKey("");
  AuditEntry e;
  e.Actor = "keyless";
  auto appended = AppendAudit(*store_, ctx_, e);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 7);
  auto [v, err] = VerifyAudit(*store_, ctx_);
  EXPECT_TRUE(err);
}

// Appends while a verification reads: the rows and the recorded tip come
// from one snapshot, so no append in between reads as a cut tail.
TEST_F(AuditChainTest, VerifyingBesideAppendsNeverReportsACut) {
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (int i = 0; i < 300; ++i) {
      AuditEntry e;
      e.Actor = "busy";
      if (!AppendAudit(*store_, ctx_, e)) break;
    }
    done = true;
  });
  int verified = 0;
  while (!done || verified == 0) {
    AuditVerification v = Verify();
    ASSERT_TRUE(v.OK) << "broken at " << v.BrokenAt;
    ++verified;
  }
  appender.join();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE actor = 'busy'"), 300);
}

TEST_F(AuditTest, UpgradingADatabaseKeepsItsRowsAndTheirPlainHashes) {
  Append("a", 1);
  Append("b", 2);
  store_.reset();
  {
    // The table as an older coordinator left it.
    Db old(DbPath());
    ASSERT_TRUE(old.Exec("ALTER TABLE audit_log DROP COLUMN keyed").has_value());
  }
  auto reopened = Store::Open(DbPath());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  store_ = std::move(*reopened);
  store_->SetSecretKey(std::string(32, 'k'));
  Append("c", 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE keyed = 0"), 2);
  AuditVerification v = Verify();
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Entries, 3);
}

// The task and the request's audit row share one transaction: a refused
// audit insert leaves no task either.
TEST_F(AuditTest, ATaskAndItsAuditRowCommitTogether) {
  store_->SetSecretKey(std::string(32, 'k'));
  AuditEntry row;
  row.Actor = "amy";
  row.Action = "POST";
  row.Target = "/tasks";
  row.Status = 200;
  wire::Task t;
  t.Brief = "kept";
  auto kept = CreateTask(*store_, ctx_, t, &row);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE actor = 'amy' AND status = 200"), 1);
  // Marked written, with the id it was given.
  EXPECT_EQ(row.ID, Count("SELECT MAX(id) FROM audit_log"));
  row.ID = 0;

  Exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  t.Brief = "lost";
  auto lost = CreateTask(*store_, ctx_, t, &row);
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(lost.error().Message().find("audit refused"), std::string::npos) << lost.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE brief = 'lost'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.created'"), 1);
  EXPECT_EQ(row.ID, 0);
  Exec("DROP TRIGGER refuse_audit");
  EXPECT_TRUE(Verify().OK);
}

TEST(AuditCSVTest, QuotesOnlyCommaQuoteLineFeedAndCarriageReturn) {
  // clang-format off
  std::vector<AuditEntry> rows = {
      {1, 10, "a,b", "say \"hi\"", "line\nbreak", 200, "\r", "prev", "h1"},
      {2, 11, "plain", "GET", "/x", -1, "", "", ""},
  };
  // clang-format on
  EXPECT_EQ(AuditCSV(rows),
            "id,ts,actor,action,target,status,project,hash\n"
            "1,10,\"a,b\",\"say \"\"hi\"\"\",\"line\nbreak\",200,\"\r\",h1\n"
            "2,11,plain,GET,/x,-1,,\n");
}

}  // namespace
}  // namespace zk::store
