/*
 * Exercises snapshot writing, naming, pruning, freshness and verification against real files,
 * judging results by the error returned and by what is left on disk. Tests plant files with Touch,
 * backdate them with Age where modification time matters, and compare the sorted listing from
 * Names with an exact list, so a stray leftover fails as surely as a missing file. Messages are
 * matched by prefix or suffix where the system or the clock supplies part of them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/format.h"
#include "store/backups.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

namespace fs = std::filesystem;

class BackupsTest : public testing::StoreTest {
 protected:
  // The stream is a temporary, so the file is closed when the statement ends and its content and
  // size are there for the next call. An existing file is truncated.
  void Touch(const std::string& path, const std::string& content = "x") {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Sets a file's modification time to now less age seconds.
  void Age(const std::string& path, int64_t age) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time(nullptr) - age;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    // A fatal assertion in a helper leaves only the helper: the test records the failure but
    // carries on with the file's old time.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // Directory order is unspecified, hence the sort, which is by byte value. Subdirectories are
  // listed too, and a missing directory throws, so create it first.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(BackupsTest, SnapshotOpensWithEveryTable) {
  Exec("INSERT INTO facts (project, key, value, updated) VALUES ('p', 'k', 'v', 1)");
  std::string dir = Path("backups");
  auto path = Backup(*store_, ctx_, dir, 0);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(dir));
  std::string name = fs::path(*path).filename().string();
  EXPECT_TRUE(name.starts_with("zelto-") && name.ends_with(".db")) << name;
  EXPECT_FALSE(fs::exists(*path + ".partial"));

  Db snap(*path);
  // The filter leaves out SQLite's internal tables, such as sqlite_sequence. The expected count
  // must be updated whenever the schema gains or loses a table.
  auto tables = snap.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(tables.has_value()) << tables.error().Message();
  // The 49 record tables, the pipeline subtask lookup, the task counts, the
  // sign-on bindings and the consumed SAML assertions.
  EXPECT_EQ(tables->Int(0), 53);
  auto fact = snap.QueryRow("SELECT value FROM facts WHERE project = 'p' AND key = 'k'");
  ASSERT_TRUE(fact.has_value());
  EXPECT_EQ(fact->Text(0), "v");
}

TEST_F(BackupsTest, ExistingDestinationIsRefusedAndNothingIsWritten) {
  std::string dir = Path("b");
  fs::create_directories(dir);
  Touch(dir + "/taken.db", "precious");
  auto r = BackupAs(*store_, ctx_, dir, "taken.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrBackupExists()));
  EXPECT_EQ(r.error().Message(), "backup destination already exists: " + dir + "/taken.db");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"taken.db"});
  EXPECT_EQ(*base::ReadFile(dir + "/taken.db"), "precious");
}

TEST_F(BackupsTest, StalePartialFailsOnceAndIsRemoved) {
  std::string dir = Path("b");
  fs::create_directories(dir);
  Touch(dir + "/snap.db.partial", "left over from an interrupted run");
  // Pruning and the freshness check ignore it.
  auto status = BackupStatus(dir, std::chrono::nanoseconds(0));
  // With no age limit, the stale error can only mean that nothing counted as a snapshot.
  EXPECT_TRUE(base::Is(status.Err, ErrBackupStale()));

  auto first = BackupAs(*store_, ctx_, dir, "snap.db");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::Is(first.error(), ErrBackupWriteFailed())) << first.error().Message();
  EXPECT_TRUE(first.error().Message().starts_with("backup write failed: " + dir + "/snap.db: "))
      << first.error().Message();
  // The failed run clears the leftover, which is what lets the identical call below succeed.
  EXPECT_TRUE(Names(dir).empty());

  auto second = BackupAs(*store_, ctx_, dir, "snap.db");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(Names(dir), std::vector<std::string>{"snap.db"});
}

TEST_F(BackupsTest, QuoteInTheDirectoryIsJustAPathCharacter) {
  std::string dir = Path("it's; DROP TABLE tasks; --");
  auto path = Backup(*store_, ctx_, dir, 0);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_TRUE(fs::exists(*path));
  // The live database still has its tasks table, so the text in the directory name was not run as
  // SQL.
  EXPECT_TRUE(db().QueryRow("SELECT COUNT(*) FROM tasks").has_value());
}

TEST_F(BackupsTest, KeepTwoPrunesOnlyOlderRegularSnapshots) {
  std::string dir = Path("b");
  fs::create_directories(dir);
  for (const char* n : {"zelto-1000000001-aaaaaaaaaaaaaaaa.db", "zelto-1000000002-aaaaaaaaaaaaaaaa.db",
                        "zelto-1000000003-aaaaaaaaaaaaaaaa.db", "zelto-1000000003-bbbbbbbbbbbbbbbb.db",
                        "pre-downgrade-5-to-4-1000000000-cccccccccccccccc.db", "notes.txt", "zelto-x.db.partial"})
    Touch(dir + "/" + n);
  fs::create_directories(dir + "/zelto-0-dir.db");  // a directory is never a snapshot
  auto path = Backup(*store_, ctx_, dir, 2);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  std::string fresh = fs::path(*path).filename().string();
  // Keeping two leaves the fresh snapshot and one older one. Two planted names share second
  // 1000000003, and the tie goes to the greater id, so the b file outlives the a file. The fresh
  // name sorts before zelto-x because its time begins with a digit.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"notes.txt", "pre-downgrade-5-to-4-1000000000-cccccccccccccccc.db",
                                                  "zelto-0-dir.db", "zelto-1000000003-bbbbbbbbbbbbbbbb.db", fresh,
                                                  "zelto-x.db.partial"}));
}

TEST_F(BackupsTest, TenantIdMustBeOneComponent) {
  // The last entry needs its explicit length of 3: built from a plain literal it would stop at the
  // NUL and become "a", a valid id.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                          std::string("a\0b", 3)}) {
    auto r = TenantBackupDir("/srv/backups", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrBackupDirUnusable())) << bad;
  }
  auto ok = TenantBackupDir("/srv/backups", "acme");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "/srv/backups/acme");
  EXPECT_EQ(TenantBackupDir("/r", "").error().Message(),
            R"(backup directory unusable: tenant id "" is not a single path component)");
}

TEST_F(BackupsTest, BackupAsRefusesNamesThatAreNotOneDbFile) {
  for (const char* bad : {"", "sub/x.db", "..\\x.db", "x.sqlite", "/abs.db", "C:x.db"}) {
    auto r = BackupAs(*store_, ctx_, Path("b"), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrBackupDirUnusable())) << bad;
    EXPECT_EQ(r.error().Message(),
              "backup directory unusable: snapshot name " + base::Quote(bad) + " is not one file name ending .db")
        << bad;
  }
  // The name is refused before the disk is touched, so the directory was not even created.
  EXPECT_FALSE(fs::exists(Path("b")));
}

TEST_F(BackupsTest, StatusReportsTheNewestRegularSnapshot) {
  std::string dir = Path("b");
  fs::create_directories(dir);
  Touch(dir + "/pre-downgrade-unknown-to-3-5-aaaaaaaaaaaaaaaa.db");
  Touch(dir + "/zelto-5-aaaaaaaaaaaaaaaa.db.partial");
  auto none = BackupStatus(dir, std::chrono::hours(1));
  EXPECT_TRUE(base::Is(none.Err, ErrBackupStale()));
  EXPECT_EQ(none.Err.Message(), "newest backup is stale: " + dir + " holds no zelto-*.db snapshot at all");

  // Names and times disagree here: zelto-2 has the later number but is three days old, while
  // zelto-1 is two hours old. The modification time decides.
  Touch(dir + "/zelto-1-aaaaaaaaaaaaaaaa.db");
  Age(dir + "/zelto-1-aaaaaaaaaaaaaaaa.db", 7200);
  Touch(dir + "/zelto-2-aaaaaaaaaaaaaaaa.db");
  Age(dir + "/zelto-2-aaaaaaaaaaaaaaaa.db", 3 * 86400);
  auto any = BackupStatus(dir, std::chrono::nanoseconds(0));
  EXPECT_FALSE(any.Err) << any.Err.Message();
  // 7200 seconds is within the limit of 10800, while the other file's 259200 is not, so passing
  // shows that zelto-1 was taken as the newest.
  auto fresh = BackupStatus(dir, std::chrono::hours(3));
  EXPECT_FALSE(fresh.Err) << fresh.Err.Message();
  EXPECT_EQ(fresh.Value, any.Value);

  auto stale = BackupStatus(dir, std::chrono::minutes(90));
  ASSERT_TRUE(base::Is(stale.Err, ErrBackupStale()));
  EXPECT_EQ(stale.Value, any.Value);  // the newest comes with the refusal
  std::string msg = stale.Err.Message();
  // The seconds that follow depend on how long the test has run, so only the prefix is fixed.
  EXPECT_TRUE(msg.starts_with("newest backup is stale: newest is 2h0m")) << msg;
  EXPECT_TRUE(msg.ends_with("Z), limit 1h30m0s")) << msg;

  auto missing = BackupStatus(Path("nope"), std::chrono::nanoseconds(0));
  EXPECT_TRUE(base::Is(missing.Err, ErrBackupStale()));
  EXPECT_TRUE(missing.Err.Message().starts_with("newest backup is stale: " + Path("nope") + " is unreadable: "));
}

TEST_F(BackupsTest, PreDowngradeNamesAndPruning) {
  // Build 0 stands for a build that is not known and is spelled out in the name.
  EXPECT_EQ(PreDowngradeName(0, 41, 1700000000, "0123456789abcdef"),
            "pre-downgrade-unknown-to-41-1700000000-0123456789abcdef.db");
  EXPECT_EQ(PreDowngradeName(42, 41, 7, "id"), "pre-downgrade-42-to-41-7-id.db");

  std::string dir = Path("b");
  fs::create_directories(dir);
  std::string written = PreDowngradeName(9, 8, 50, "w");
  for (const std::string& n :
       {PreDowngradeName(9, 8, 10, "a"), PreDowngradeName(9, 8, 40, "b"), PreDowngradeName(0, 8, 30, "c"),
        PreDowngradeName(9, 8, 20, "d"), std::string("pre-downgrade-odd.db"), written, std::string("zelto-1-a.db")})
    Touch(dir + "/" + n);
  // Order follows the time in the name, not the name as a whole: written (50), b (40) and c (30)
  // stay, though c comes from an unknown build; d (20), a (10) and the name with no readable time
  // go. The zelto file is outside this pruning.
  ASSERT_TRUE(PrunePreDowngrade(dir, 3, written).has_value());
  // The one just written and the two newest others remain.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{PreDowngradeName(9, 8, 40, "b"), written,
                                                  PreDowngradeName(0, 8, 30, "c"), "zelto-1-a.db"}));
}

TEST_F(BackupsTest, VerificationFailures) {
  // SQLite opens a zero-byte file as a valid empty database, and integrity_check would read ok, so
  // the size has to be checked separately.
  Touch(Path("empty.db"), "");
  // SQLite does not read the header on opening, so this file fails only when the first statement
  // runs, which is why the message names integrity_check.
  Touch(Path("junk.db"), std::string(4096, 'j'));
  // A database whose index no longer matches its table: it opens, but the
  // integrity check reports the damage.
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(Path("damaged.db").c_str(), &conn), SQLITE_OK);
    // writable_schema lets the UPDATE change the index's definition without rebuilding it. Its
    // entries still hold column a's values 1 and 2, while the new definition looks for b's 10 and
    // 20, so row 1 is reported missing once the file is opened afresh.
    ASSERT_EQ(sqlite3_exec(conn,
                           "CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 10), (2, 20); CREATE INDEX i ON t (a); "
                           "PRAGMA writable_schema = ON; "
                           "UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t (b)' WHERE name = 'i';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(conn);
    sqlite3_close(conn);
  }
  struct Case {
    std::string path, want;
    // clang-format off
  } cases[] = {
      {Path("missing.db"), "backup reported success but could not be verified: " + Path("missing.db") + " is missing"},
      {Path("empty.db"), "backup reported success but could not be verified: " + Path("empty.db") + " is 0 bytes"},
      {Path("junk.db"), "backup reported success but could not be verified: " + Path("junk.db") +
                            " integrity_check failed to run: file is not a database"},
      {Path("damaged.db"), "backup reported success but could not be verified: " + Path("damaged.db") +
                               " integrity_check reported \"row 1 missing from index i\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = VerifySnapshot(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(base::Is(r.error(), ErrBackupUnverified()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The live store's own file passes, which rules out a check that refuses everything.
  EXPECT_TRUE(VerifySnapshot(DbPath()).has_value());
}

}  // namespace
}  // namespace zk::store
