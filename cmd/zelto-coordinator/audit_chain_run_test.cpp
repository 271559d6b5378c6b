// The audit chain of a real zelto-coordinator, its database file edited
// between runs as someone covering their tracks would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "coordinator_run_test.h"
#include "nlohmann/json.hpp"

namespace {

using namespace std::chrono_literals;
using zk::coordinator::testing::CoordinatorRun;

// The chain's rows but row skip, each hashed anew by hash_of over the
// previous hash and its ts, actor, action, target, status and project, one
// per line: the UPDATEs that write them, the last row's id and its hash.
struct rechained {
  std::vector<std::string> edit;
  int64_t last = 0;
  std::string tip;
};
rechained rechain(sqlite3* conn, int64_t skip, int keyed,
                  const std::function<std::string(const std::string&)>& hash_of) {
  rechained out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn,
                               "SELECT id, ts, actor, action, target, status, COALESCE(project, '') FROM audit_log "
                               "WHERE id <> ? ORDER BY id",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(stmt, 1, skip);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string text = out.tip;
    for (int col = 1; col <= 6; ++col) {
      text += "\n";
      text += reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    }
    const std::string hash = hash_of(text);
    out.last = sqlite3_column_int64(stmt, 0);
    out.edit.push_back("UPDATE audit_log SET keyed = " + std::to_string(keyed) + ", prev_hash = '" + out.tip +
                       "', hash = '" + hash + "' WHERE id = " + std::to_string(out.last));
    out.tip = hash;
  }
  sqlite3_finalize(stmt);
  return out;
}

class AuditChainRun : public CoordinatorRun {
 protected:
  std::string Verify() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10s);
    auto res = client.Get("/audit/verify");
    if (!res) return "<no answer>";
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }
  // A task added as an unauthenticated caller: one more audit row.
  void AddTask(const std::string& brief) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10s);
    auto made = client.Post("/tasks", "{\"brief\":\"" + brief + "\"}", "application/json");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
  }
  void Stop() {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    ASSERT_EQ(WaitExit(10s), 0) << Log();
    sqlite3_close(raw_);
    raw_ = nullptr;
  }
  // What zelto writes for args, run against this coordinator.
  std::string Zelto(const std::string& args) { return ZeltoIn(dir_ + "/cli", args); }
  static std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The database as the first run left it, in place of the current one.
  void Restore(const std::string& pristine) {
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(db_ + side);
    std::filesystem::copy_file(pristine, db_, std::filesystem::copy_options::overwrite_existing);
  }
  void Edit(const std::vector<std::string>& statements) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &conn), SQLITE_OK);
    for (const std::string& sql : statements) {
      char* err = nullptr;
      EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
      sqlite3_free(err);
    }
    sqlite3_close(conn);
  }
  // What someone holding the database but not the key would write: every
  // row re-hashed as a keyless store hashes it (SHA-256 of previous hash,
  // ts, actor, action, target, status and project, one per line), marked
  // plain, and the recorded tip deleted.
  std::vector<std::string> PlainRewrite() {
    std::vector<std::string> edit =
        rechain(raw_, 0, 0, [](const std::string& t) { return zk::base::Sha256Hex(t); }).edit;
    edit.push_back("DELETE FROM settings WHERE key = 'audit_chain_tip'");
    return edit;
  }
};

TEST_F(AuditChainRun, VerifyNamesTheRowWhereTheFileWasEditedBetweenRuns) {
  Launch();
  for (int i = 0; i < 5; ++i) AddTask("task " + std::to_string(i));
  EXPECT_EQ(Verify(), "{\"ok\":true,\"entries\":5}\n");
  // Every created task has its row, hashed with the key beside the database.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE target = '/tasks' AND keyed = 1"), "5");
  EXPECT_EQ(Scalar("SELECT substr(value, 1, 2) FROM settings WHERE key = 'audit_chain_tip'"), "5 ");
  const std::vector<std::string> plain = PlainRewrite();
  Stop();
  const std::string pristine = dir_ + "/pristine.db";
  Edit({"VACUUM INTO '" + pristine + "'"});

  struct Case {
    const char* name;
    std::vector<std::string> edit;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"untouched", {}, R"({"ok":true,"entries":5})"},
      {"edited row",
       {"UPDATE audit_log SET actor = 'mallory' WHERE id = 3"},
       R"({"ok":false,"entries":3,"brokenAt":3})"},
      {"deleted middle row", {"DELETE FROM audit_log WHERE id = 2"}, R"({"ok":false,"entries":2,"brokenAt":3})"},
      {"rewritten row with it and every later hash blanked",
       {"UPDATE audit_log SET actor = 'mallory' WHERE id = 3",
        "UPDATE audit_log SET hash = '', prev_hash = '' WHERE id >= 3"},
       R"({"ok":false,"entries":3,"brokenAt":3})"},
      {"truncated tail", {"DELETE FROM audit_log WHERE id >= 4"}, R"({"ok":false,"entries":3,"brokenAt":5})"},
      // Plain rows pass for a chain from before the key only until the key
      // has sealed it: after that, a chain without its tip is a break.
      {"keyed rows turned plain, the tip deleted", plain, R"({"ok":false,"entries":5,"brokenAt":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore(pristine);
    Edit(c.edit);
    Launch();
    EXPECT_EQ(Verify(), c.verdict + "\n");
    Stop();
  }
  // A row the coordinator appends after the downgrade chains on, but leaves
  // the missing tip missing; the row the key's side kept is still rewritten.
  Restore(pristine);
  Edit(plain);
  Launch();
  AddTask("after");
  EXPECT_EQ(Verify(), "{\"ok\":false,\"entries\":5,\"brokenAt\":5}\n");
  Stop();
  // A key file replaced between runs opens no row the old key chained.
  Restore(pristine);
  {
    std::ofstream key(dir_ + "/secret.key", std::ios::binary | std::ios::trunc);
    key << std::string(32, 'x');
  }
  Launch();
  EXPECT_EQ(Verify(), "{\"ok\":false,\"entries\":1,\"brokenAt\":1}\n");
  Stop();
}

// What someone holding the database would try next: an earlier tip, which
// carries a valid seal, written back over a cut tail; the key file deleted
// beside a rewritten chain. Each reads as broken or unverifiable however
// often the coordinator restarts, and its start line says why, until an
// operator puts the key back.
TEST_F(AuditChainRun, AnEarlierTipPutBackOrAMissingKeyNeverPassesAndTheStartLineSaysWhy) {
  Launch();
  std::string tip3;
  for (int i = 0; i < 5; ++i) {
    AddTask("task " + std::to_string(i));
    if (i == 2) tip3 = Scalar("SELECT value FROM settings WHERE key = 'audit_chain_tip'");
  }
  ASSERT_EQ(tip3.substr(0, 2), "3 ");
  EXPECT_EQ(Verify(), "{\"ok\":true,\"entries\":5}\n");
  const std::vector<std::string> plain = PlainRewrite();
  Stop();
  const std::string pristine = dir_ + "/pristine.db";
  Edit({"VACUUM INTO '" + pristine + "'"});
  const std::string key_path = dir_ + "/secret.key";
  std::string key;
  {
    std::ifstream in(key_path, std::ios::binary);
    key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string tip_path = key_path + ".audit-tip";
  const std::string tip_file = FileText(tip_path);
  ASSERT_FALSE(tip_file.empty());
  auto verdict = [&] { return nlohmann::json::parse(Verify(), nullptr, false); };

  // What is done to the tip file beside the key.
  enum class Tip { kept, deleted, emptied, unreadable };
  struct Row {
    std::string name;
    std::vector<std::string> edit;
    bool delete_key;
    Tip tip;
    std::string start_line;
    int64_t broken_at;  // 0: unverifiable
    std::string unverifiable;
  };
  const std::vector<std::string> cut = {"DELETE FROM audit_log WHERE id > 3",
                                        "UPDATE settings SET value = '" + tip3 + "' WHERE key = 'audit_chain_tip'",
                                        "UPDATE sqlite_sequence SET seq = 3 WHERE name = 'audit_log'"};
  const std::string gone =
      "audit chain: UNVERIFIABLE: " + tip_path + ", which keeps the chain's newest row beside the key, is gone ";
  const std::string asks = "add the line \"zelto audit tip re-anchor\" at the end of " + key_path;
  const std::vector<Row> rows = {
      {"an earlier tip over a cut tail, the row counter wound back", cut, false, Tip::kept,
       "audit chain: BROKEN: row 5, the newest kept beside the key", 5, ""},
      {"an earlier tip over a cut tail, the tip file deleted", cut, false, Tip::deleted, gone + "(the file is missing)",
       0, "is gone"},
      {"an earlier tip over a cut tail, the tip file emptied", cut, false, Tip::emptied, gone + "(the file is empty)",
       0, "is gone"},
      {"an earlier tip over a cut tail, the tip file unreadable", cut, false, Tip::unreadable,
       gone + "(the file is unreadable: no record in it is sealed with this key)", 0, "is gone"},
      // Last: the key put back below finds this row's chain.
      {"rows turned plain, the tip and the key file deleted", plain, true, Tip::kept,
       "audit chain: UNVERIFIABLE: " + key_path, 0, "is lost"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restore(pristine);
    {
      std::ofstream out(key_path, std::ios::binary | std::ios::trunc);
      out << key;
    }
    {
      std::ofstream out(tip_path, std::ios::binary | std::ios::trunc);
      if (row.tip == Tip::kept) out << tip_file;
      if (row.tip == Tip::unreadable) out << std::string(tip_file.size(), '0');
    }
    if (row.tip == Tip::deleted) std::filesystem::remove(tip_path);
    Edit(row.edit);
    if (row.delete_key) std::filesystem::remove(key_path);
    // Twice, a row appended in between: neither the restart nor the new
    // row makes the chain pass.
    for (int run = 0; run < 2; ++run) {
      Launch();
      EXPECT_NE(Log().find(row.start_line), std::string::npos) << Log();
      if (row.tip != Tip::kept) {
        EXPECT_NE(Log().find(asks), std::string::npos) << Log();
      }
      AddTask("after " + std::to_string(run));
      const auto v = verdict();
      EXPECT_EQ(v.value("ok", true), false) << v.dump();
      if (row.broken_at > 0 && run == 0) {
        EXPECT_EQ(v.value("brokenAt", int64_t{0}), row.broken_at) << v.dump();
      } else if (row.broken_at > 0) {
        // Rows appended within the second the cut ones were written are the
        // same rows again; the tip put back stays behind them all the same.
        EXPECT_GT(v.value("brokenAt", int64_t{0}), 3) << v.dump();
      } else {
        EXPECT_NE(v.value("unverifiable", "").find(row.unverifiable), std::string::npos) << v.dump();
      }
      Stop();
    }
    // Nothing was kept beside the key while the chain was unverifiable.
    if (row.tip == Tip::deleted) {
      EXPECT_FALSE(std::filesystem::exists(tip_path));
    } else if (row.tip == Tip::emptied) {
      EXPECT_EQ(FileText(tip_path), "");
    }
  }
  // The operator puts the key back: the rewritten chain is checked again,
  // and reads as the break it is.
  {
    std::ofstream out(key_path, std::ios::binary | std::ios::trunc);
    out << key;
  }
  Launch();
  const auto v = verdict();
  EXPECT_EQ(v.value("ok", true), false) << v.dump();
  EXPECT_FALSE(v.contains("unverifiable")) << v.dump();
  EXPECT_GT(v.value("brokenAt", int64_t{0}), 0) << v.dump();
  Stop();
}

// A first start keeps its tip from the first keyed row on; a database from
// before tip files has its recorded tip kept at the first start that can;
// a tip file lost after that reads as unverifiable until the operator's
// line in the key file anchors the chain afresh, once.
TEST_F(AuditChainRun, AFirstStartAnUpgradeAndTheOperatorsLineKeepTheTip) {
  const std::string key_path = dir_ + "/secret.key", tip_path = key_path + ".audit-tip";
  const std::string kept_mark = "zelto audit tip kept beside this key";
  Launch();
  EXPECT_EQ(Log().find("audit chain:"), std::string::npos) << Log();
  EXPECT_EQ(Verify(), "{\"ok\":true,\"entries\":0}\n");
  EXPECT_FALSE(std::filesystem::exists(tip_path));
  AddTask("first");
  EXPECT_TRUE(std::filesystem::is_regular_file(tip_path));
  EXPECT_NE(FileText(key_path).find(kept_mark), std::string::npos);
  Stop();

  // The key file and the folder as the release before tip files left them.
  const std::string key = FileText(key_path);
  {
    std::ofstream out(key_path, std::ios::binary | std::ios::trunc);
    out << key.substr(0, 32) << "\nzelto audit chain sealed\n";
  }
  std::filesystem::remove(tip_path);
  Launch();
  EXPECT_NE(Log().find("audit chain: the chain's tip (row 1, as the database records it) is kept beside the key in " +
                       tip_path + " from now on"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Verify(), "{\"ok\":true,\"entries\":1}\n");
  EXPECT_NE(FileText(key_path).find(kept_mark), std::string::npos);
  AddTask("second");
  Stop();

  std::filesystem::remove(tip_path);
  Launch();
  EXPECT_NE(Log().find("audit chain: UNVERIFIABLE: " + tip_path), std::string::npos) << Log();
  auto v = nlohmann::json::parse(Verify(), nullptr, false);
  EXPECT_EQ(v.value("ok", true), false) << v.dump();
  EXPECT_NE(v.value("unverifiable", "").find("is gone"), std::string::npos) << v.dump();
  // The operator's command says so too.
  EXPECT_THAT(Zelto("audit verify"),
              ::testing::StartsWith("⚠ AUDIT CHAIN UNVERIFIABLE — the chain's tip kept beside the key is gone: " +
                                    tip_path + " (the file is missing)"));
  AddTask("third");
  Stop();

  const std::string marks = FileText(key_path);
  {
    std::ofstream out(key_path, std::ios::binary | std::ios::app);
    out << "zelto audit tip re-anchor\n";
  }
  Launch();
  EXPECT_NE(
      Log().find("audit chain: RE-ANCHORED: the tip beside the key (" + tip_path + ") was written afresh at row 3"),
      std::string::npos)
      << Log();
  EXPECT_EQ(Verify(), "{\"ok\":true,\"entries\":3}\n");
  EXPECT_EQ(FileText(key_path), marks);
  Stop();
  Launch();
  EXPECT_EQ(Log().find("audit chain:"), std::string::npos) << Log();
  EXPECT_EQ(Verify(), "{\"ok\":true,\"entries\":3}\n");
  Stop();
}

// The hex HMAC-SHA256 of data under key, as the chain and its tips are
// sealed: what anyone who holds a key can compute.
std::string hmacHex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return zk::base::LowerHex(out, n);
}
std::string hmacRaw(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// A record padded to its slot in a tip file.
std::string tipSlot(const std::string& record) {
  std::string slot = record;
  slot.resize(255, ' ');
  return slot + "\n";
}

// The other local user of these tests, who can write the database and
// create files in the data folder (or, with the folder's mode, replace them).
constexpr uid_t kOtherUser = 4242;

class AuditAnchorRun : public AuditChainRun {
 protected:
  std::string KeyPath() const { return dir_ + "/secret.key"; }
  std::string TipPath() const { return dir_ + "/secret.key.audit-tip"; }
  // A file as the coordinator would make it: its own, 0600.
  static void Put(const std::string& path, const std::string& bytes) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  // The file as another user writes its own: uid kOtherUser, mode.
  static void PutAsOther(const std::string& path, const std::string& bytes, mode_t mode) {
    Put(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // What the attacker of a key of its own writes: every row from the
  // first re-sealed under key, the row cut chained over, the recorded tip
  // and a tip file of the key's own form.
  void ResealUnder(const std::string& key, int64_t cut) {
    const std::string chain = hmacRaw(key, "zelto audit chain v1");
    const std::string anchor = hmacRaw(key, "zelto audit tip file v1");
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &conn), SQLITE_OK);
    rechained r = rechain(conn, cut, 1, [&](const std::string& t) { return hmacHex(chain, t); });
    sqlite3_close(conn);
    std::vector<std::string> edit = {"DELETE FROM audit_log WHERE id = " + std::to_string(cut)};
    edit.insert(edit.end(), r.edit.begin(), r.edit.end());
    const std::string prev = r.tip;
    const int64_t last = r.last;
    const std::string id = std::to_string(last);
    edit.push_back("UPDATE settings SET value = '" + id + " " + prev + " " +
                   hmacHex(chain, "audit tip\n" + id + "\n" + prev) + "' WHERE key = 'audit_chain_tip'");
    Edit(edit);
    PutAsOther(TipPath(), tipSlot(id + " " + prev + " " + hmacHex(anchor, "audit tip file\n" + id + "\n" + prev)),
               0644);
  }
  static std::string Me() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
  }
};

// Another local user who can write the database (and, with a folder's or
// file's mode, files beside it) tries to make a cut chain pass: with an
// earlier tip written into the tip file, a key of its own, or through modes
// that let it in. Each start is refused or reads the chain as unverifiable,
// with a text naming the file, its owner and mode and what to do, and
// verify never answers ok; a clean first start, an upgrade from a tip file
// of the older form and an ordinary restart go on as before.
TEST_F(AuditAnchorRun, ATipOrKeyOfAnotherUserOrModesThatLetOthersInNeverPass) {
  const bool root = ::geteuid() == 0;
  Launch();
  std::string tip3, tip5;
  for (int i = 0; i < 5; ++i) {
    AddTask("task " + std::to_string(i));
    if (i == 2) tip3 = Scalar("SELECT value FROM settings WHERE key = 'audit_chain_tip'");
  }
  tip5 = Scalar("SELECT value FROM settings WHERE key = 'audit_chain_tip'");
  ASSERT_EQ(tip3.substr(0, 2), "3 ");
  ASSERT_EQ(Verify(), "{\"ok\":true,\"entries\":5}\n");
  Stop();
  const std::string pristine = dir_ + "/pristine.db";
  Edit({"VACUUM INTO '" + pristine + "'"});
  const std::string key = FileText(KeyPath()), tip_file = FileText(TipPath());
  const std::string apart_mark = "\nzelto audit tip file sealed with its own key\n";
  ASSERT_NE(key.find(apart_mark), std::string::npos);
  const std::string me = Me(), K = KeyPath(), T = TipPath();
  const std::vector<std::string> cut = {"DELETE FROM audit_log WHERE id > 3",
                                        "UPDATE settings SET value = '" + tip3 + "' WHERE key = 'audit_chain_tip'",
                                        "UPDATE sqlite_sequence SET seq = 3 WHERE name = 'audit_log'"};
  std::string attacker_key(32, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(attacker_key.data()), 32), 1);
  // The marks a coordinator writes after its key are public text.
  attacker_key += "\nzelto audit chain sealed\n\nzelto audit tip kept beside this key\n" + apart_mark;

  enum class Outcome { served, refused, unverifiable };
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void()> tamper;
    Outcome outcome;
    std::vector<std::string> texts;  // in the log
    std::string verdict;             // a served chain's verify; an unverifiable one's says this
  };
  const std::string gone = "(the file is unreadable: no record in it is sealed with this key)";
  const std::vector<Case> cases = {
      {"an ordinary restart", false, [] {}, Outcome::served, {}, R"({"ok":true,"entries":5})"},
      {"the database's earlier tip written into the tip file after a cut, as another user's file",
       true,
       [&] {
         Edit(cut);
         PutAsOther(T, tipSlot(tip3), 0644);
       },
       Outcome::unverifiable,
       {"the chain's tip kept beside the key cannot be trusted: " + T +
            " (owner uid 4242, mode 0644) belongs to "
            "another user than " +
            me + ", who runs the coordinator",
        "run `chown " + me + " " + T + "` and `chmod 600 " + T + "`",
        "add the line \"zelto audit tip re-anchor\" at the end of " + K},
       "the chain's tip kept beside the key cannot be trusted: " + T +
           " (owner uid 4242, mode 0644) belongs to "
           "another user than " +
           me + ", who runs the coordinator"},
      // The same as a file of the coordinator's own user: the record is
      // sealed as the database's tip is, which the tip file never takes.
      {"the database's earlier tip written into the tip file after a cut",
       false,
       [&] {
         Edit(cut);
         Put(T, tipSlot(tip3));
       },
       Outcome::unverifiable,
       {T + ", which keeps the chain's newest row beside the key, is gone " + gone},
       "the chain's tip kept beside the key is gone: " + T + " " + gone},
      {"the key file replaced by another user's with the rows re-sealed under it",
       true,
       [&] {
         PutAsOther(K, attacker_key, 0640);
         ResealUnder(attacker_key.substr(0, 32), 2);
       },
       Outcome::refused,
       {"secret key \"" + K + "\": the key file " + K + " (owner uid 4242, mode 0640) belongs to another user than " +
            me + ", who runs the coordinator",
        "run `chown " + me + " " + K + "` and `chmod 600 " + K + "`, then start again"},
       ""},
      {"a data folder others may write",
       false,
       [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0); },
       Outcome::refused,
       {"open store " + db_ + ": the data folder " + dir_ + " (owner " + me +
            ", mode 0777) may be written by other "
            "users",
        "run `chmod 700 " + dir_ + "`, then start again"},
       ""},
      {"a shared data folder",
       false,
       [&] { ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0); },
       Outcome::refused,
       {"the data folder " + dir_ + " (owner " + me + ", mode 1777) is shared", "`mkdir -m 700 <folder>`"},
       ""},
      {"a key file others may read",
       false,
       [&] { ASSERT_EQ(::chmod(K.c_str(), 0644), 0); },
       Outcome::refused,
       {"the key file " + K + " (owner " + me + ", mode 0644) may be read by other users",
        "run `chmod 600 " + K + "`, then start again"},
       ""},
      {"a key file others may write",
       false,
       [&] { ASSERT_EQ(::chmod(K.c_str(), 0606), 0); },
       Outcome::refused,
       {"the key file " + K + " (owner " + me + ", mode 0606) may be written by other users"},
       ""},
      {"a tip file others may write",
       false,
       [&] { ASSERT_EQ(::chmod(T.c_str(), 0666), 0); },
       Outcome::unverifiable,
       {T + " (owner " + me + ", mode 0666) may be written by other users", "run `chmod 600 " + T + "` and restart"},
       "the chain's tip kept beside the key cannot be trusted: " + T + " (owner " + me +
           ", mode 0666) may be written "
           "by other users"},
      // A deployment from before the tip file had a key of its own: its
      // record, sealed as the database's tip is, is taken this once and
      // written anew.
      {"an upgrade from a tip file of the older form",
       false,
       [&] {
         Put(K, key.substr(0, key.find(apart_mark)) + "\n");
         Put(T, tipSlot(tip5) + tipSlot(tip3));
       },
       Outcome::served,
       {"audit chain: the tip file " + T + " (row 5) was written anew with a key of its own"},
       R"({"ok":true,"entries":5})"},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      skipped.push_back(c.name);
      continue;
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    Restore(pristine);
    Put(K, key);
    Put(T, tip_file);
    c.tamper();
    if (c.outcome == Outcome::refused) {
      Spawn({ZK_COORDINATOR_BIN, "-db", db_, "-addr", addr_});
      EXPECT_NE(WaitExit(), 0) << Log();
      EXPECT_FALSE(Accepting());
      if (pid_ > 0) {  // served after all: ended before the next case
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
      for (const std::string& t : c.texts) EXPECT_NE(Log().find(t), std::string::npos) << t << "\n" << Log();
      continue;
    }
    Launch();
    if (c.outcome == Outcome::served) {
      for (const std::string& t : c.texts) EXPECT_NE(Log().find(t), std::string::npos) << t << "\n" << Log();
      if (c.texts.empty()) {
        EXPECT_EQ(Log().find("audit chain:"), std::string::npos) << Log();
      }
      EXPECT_EQ(Verify(), c.verdict + "\n");
      Stop();
      // Once more, as any later start finds it.
      Launch();
      EXPECT_EQ(Log().find("audit chain:"), std::string::npos) << Log();
      EXPECT_EQ(Verify(), c.verdict + "\n");
      EXPECT_NE(FileText(K).find(apart_mark), std::string::npos);
      Stop();
      continue;
    }
    EXPECT_NE(Log().find("audit chain: UNVERIFIABLE: "), std::string::npos) << Log();
    // A row appended meanwhile makes it pass no more than the start did.
    for (int run = 0; run < 2; ++run) {
      const auto v = nlohmann::json::parse(Verify(), nullptr, false);
      EXPECT_EQ(v.value("ok", true), false) << v.dump();
      EXPECT_NE(v.value("unverifiable", "").find(c.verdict), std::string::npos) << v.dump();
      for (const std::string& t : c.texts) EXPECT_NE(Log().find(t), std::string::npos) << t << "\n" << Log();
      AddTask("after " + std::to_string(run));
    }
    Stop();
  }

  // A clean first start: nothing said of the chain, the first row kept
  // beside the key in the file's own form, and a restart that finds it.
  Restore(pristine);
  std::filesystem::remove(db_);
  std::filesystem::remove(K);
  std::filesystem::remove(T);
  Launch();
  EXPECT_EQ(Log().find("audit chain:"), std::string::npos) << Log();
  EXPECT_EQ(Verify(), "{\"ok\":true,\"entries\":0}\n");
  AddTask("first");
  EXPECT_NE(FileText(K).find(apart_mark), std::string::npos);
  Stop();
  Launch();
  EXPECT_EQ(Log().find("audit chain:"), std::string::npos) << Log();
  EXPECT_EQ(Verify(), "{\"ok\":true,\"entries\":1}\n");
  Stop();
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& n : skipped) names += "\n  " + n;
    GTEST_SKIP() << "not run without root, which alone can make another user's files:" << names;
  }
}

}  // namespace
