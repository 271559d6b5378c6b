/*
 * Runs the pre-replacement snapshot step against real stores in a temporary directory and checks
 * both the message it returns and the files it leaves. A test lays out tenant directories, points
 * tenantRoot at them when they should count, and then calls run or one of its steps. The
 * afterBackups and afterPrune hooks tell a test the snapshot's name, or let it damage files
 * between two steps of the same run. Refusals are compared by text, because the wording names the
 * store and says that nothing was replaced.
 */
#include "backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/backups.h"
#include "store/sqlite.h"

namespace zk::coordinator {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kBackupCtx;

// A coordinator's directory: its own open store and a tenant root.
class Downgrade : public ::testing::Test {
 protected:
  // tenantRoot stays empty here, so a test is in single-tenant mode until it calls MultiTenant.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zkdowngrade-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the real directory name only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = store::Store::Open(dir_ + "/zelto.db");
    ASSERT_TRUE(opened) << opened.error().Message();
    own_ = std::move(*opened);
    // b_ only borrows the store; own_ keeps it alive for as long as b_ may use it.
    b_.db = own_.get();
    b_.dbPath = dir_ + "/zelto.db";
    b_.backupsDir = dir_ + "/backups";
    b_.logf = [this](const std::string& line) { logs_.push_back(line); };
  }
  // The store is closed before its files are deleted from under it.
  void TearDown() override {
    (void)own_->Close();
    fs::remove_all(dir_);
  }

  std::string Root() { return dir_ + "/tenants"; }
  // Creates a real store and closes it again, so the tenant's database exists but nobody holds it.
  // Returns void because gtest's ASSERT macros need that.
  void Tenant(const std::string& id) {
    fs::create_directories(Root() + "/" + id);
    auto st = store::Store::Open(Root() + "/" + id + "/zelto.db");
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Close());
  }
  void MultiTenant() { b_.tenantRoot = Root(); }
  // A failed listing is recorded as a test failure and gives an empty vector; EXPECT is used
  // because ASSERT cannot return from a function with a value.
  std::vector<std::string> Labels() {
    auto list = b_.stores();
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (list)
      for (const auto& s : *list) out.push_back(s.label);
    return out;
  }
  // Looks only at regular files directly in dir, so the tenants' folders inside the coordinator's
  // own backup folder do not show up. A missing dir gives an empty list.
  std::vector<std::string> Snapshots(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // An Error is true when something failed, a Result when nothing did. The two overloads turn both
  // into the same text, so a failed comparison prints the actual message.
  std::string Message(const base::Error& e) { return e ? e.Message() : "<nil>"; }
  std::string Message(const base::Result<>& r) { return r ? "<nil>" : r.error().Message(); }

  std::string dir_;
  std::unique_ptr<store::Store> own_;
  downgradeBackup b_;
  std::vector<std::string> logs_;
};

TEST_F(Downgrade, OwnStoreFirstThenTenantDirectoriesInByteOrder) {
  EXPECT_EQ(Labels(), std::vector<std::string>{"--db"});
  // Created out of order to show the sorting. By bytes 'B' (0x42) comes before 'a' (0x61), which a
  // case-blind sort would not guarantee.
  for (const char* id : {"b", "a", "B"}) Tenant(id);
  // A directory without a database and a plain file in the root are passed over, neither listed
  // nor refused.
  fs::create_directories(Root() + "/empty");
  std::ofstream(Root() + "/plain") << "x";
  fs::create_directories(dir_ + "/elsewhere");
  // Zero bytes are enough here: listing goes by the kind of entry, not by the database's content.
  std::ofstream(dir_ + "/elsewhere/zelto.db") << "";
  fs::create_directories(Root() + "/linked");
  fs::create_symlink(dir_ + "/elsewhere/zelto.db", Root() + "/linked/zelto.db");
  // A linked tenant directory is listed under its own name, although its database is also reached
  // through tenant a.
  fs::create_directory_symlink(Root() + "/a", Root() + "/via-link");
  EXPECT_EQ(Labels(), std::vector<std::string>{"--db"}) << "single-tenant mode ignores the root";
  MultiTenant();
  EXPECT_EQ(Labels(),
            (std::vector<std::string>{"--db", "tenant B", "tenant a", "tenant b", "tenant linked", "tenant via-link"}));
  auto list = b_.stores();
  ASSERT_TRUE(list);
  // Index 2 is tenant a, after the coordinator's own store and tenant B.
  EXPECT_EQ((*list)[2].dbPath, Root() + "/a/zelto.db");
  EXPECT_EQ((*list)[2].dir, dir_ + "/backups/a");
  EXPECT_EQ((*list)[0].dir, dir_ + "/backups");
}

// One odd entry must fail the whole list, even with a healthy tenant beside it; leaving it out
// would mean replacing the executable with a store uncovered.
TEST_F(Downgrade, EntriesThatCannotBeShownToBeTenantsRefuse) {
  struct odd {
    std::string name;
    std::function<void(const std::string& tenant_dir)> make;
    std::string path;  // under the tenant's directory
    std::string why;
  };
  // clang-format off
  const std::vector<odd> cases = {
      {"db is a directory", [](const std::string& d) { fs::create_directories(d + "/zelto.db"); },
       "zelto.db", "it is not a regular file (mode drwx"},
      {"wal is a directory", [](const std::string& d) {
         // The database itself is acceptable in this case; only its sidecar is at fault, and the
         // message must name the sidecar.
         std::ofstream(d + "/zelto.db") << "";
         fs::create_directories(d + "/zelto.db-wal");
       }, "zelto.db-wal", "it is not a regular file (mode drwx"},
      {"db is a pipe", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/zelto.db").c_str(), 0600), 0); },
       "zelto.db", "it is not a regular file (mode prw-------)"},
      {"dangling link", [](const std::string& d) { fs::create_symlink(d + "/gone.db", d + "/zelto.db"); },
       "zelto.db", "it is a symlink whose target does not exist"},
  };
  // clang-format on
  MultiTenant();
  for (const odd& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty root means only the current case's entry can cause the refusal.
    fs::remove_all(Root());
    Tenant("fine");
    const std::string d = Root() + "/odd";
    fs::create_directories(d);
    c.make(d);
    auto list = b_.stores();
    ASSERT_FALSE(list);
    // The temporary directory may itself be reached through a link, so the path is accepted either
    // as given or with its links resolved.
    const std::string want_path = fs::weakly_canonical(d).string() + "/" + c.path;
    EXPECT_THAT(list.error().Message(), StartsWith("pinned downgrade REFUSED: "));
    EXPECT_THAT(list.error().Message(), HasSubstr(" under the tenant root cannot be checked for a tenant database"));
    EXPECT_THAT(list.error().Message(), HasSubstr(c.why));
    EXPECT_TRUE(list.error().Message().find(d + "/" + c.path) != std::string::npos ||
                list.error().Message().find(want_path) != std::string::npos)
        << list.error().Message();
    // A refusal of the list writes nothing.
    EXPECT_EQ(Message(b_.run(kBackupCtx, 7, 5)), list.error().Message());
    EXPECT_FALSE(fs::exists(dir_ + "/backups"));
  }
  // With a tenant root set, a root that is gone is a refusal and does not count as having no
  // tenants.
  fs::remove_all(Root());
  EXPECT_THAT(Message(b_.run(kBackupCtx, 7, 5)), HasSubstr("the tenant root " + Root() + " cannot be listed"));
}

TEST_F(Downgrade, EveryStoreGetsOneVerifiedSnapshotUnderOneName) {
  Tenant("a");
  Tenant("b");
  MultiTenant();
  b_.now = [] { return int64_t{1700000000}; };
  std::string seen;
  b_.afterBackups = [&](const std::string& name) { seen = name; };
  ASSERT_EQ(Message(b_.run(kBackupCtx, 0, 5)), "<nil>");
  // A running build of 0 is spelled "unknown" in the name; the fixed clock supplies 1700000000.
  EXPECT_THAT(seen, StartsWith("pre-downgrade-unknown-to-5-1700000000-"));
  // The prefix is 38 characters, so with 16 more and a three-character ending the name has 57.
  EXPECT_EQ(seen.size(), std::string("pre-downgrade-unknown-to-5-1700000000-").size() + 16 + 3);
  for (const std::string& d : {dir_ + "/backups", dir_ + "/backups/a", dir_ + "/backups/b"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(Snapshots(d), std::vector<std::string>{seen}) << "no write-check file is left";
    EXPECT_TRUE(store::VerifySnapshot(d + "/" + seen));
  }
  EXPECT_TRUE(logs_.empty());
}

TEST_F(Downgrade, AFourthRunKeepsTheThreeNewest) {
  Tenant("a");
  MultiTenant();
  int64_t clock = 1700000000;
  b_.now = [&] { return clock; };
  std::vector<std::string> names;
  b_.afterPrune = [&](const std::string& name) { names.push_back(name); };
  // The runs are stamped 1700000000, ...060, ...120 and ...180, so their age order is plain and
  // the first is the one to go.
  for (int i = 0; i < 4; ++i, clock += 60) ASSERT_EQ(Message(b_.run(kBackupCtx, 9, 5)), "<nil>") << i;
  // names holds one entry per run, oldest first; dropping the first leaves the kKeep = 3 that
  // should survive.
  std::vector<std::string> newest(names.begin() + 1, names.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(Snapshots(dir_ + "/backups"), newest);
  EXPECT_EQ(Snapshots(dir_ + "/backups/a"), newest);
}

TEST_F(Downgrade, BadSnapshotsAreNamedWithTheCounts) {
  Tenant("a");
  Tenant("b");
  MultiTenant();
  // bad is the number of spoiled tenant snapshots: of three stores, one spoiled leaves 2 backed up
  // and two leave 1.
  for (int bad : {1, 2}) {
    SCOPED_TRACE(bad);
    // The hook runs after the snapshots are written and before they are checked, so it stands for
    // a backup that reported success but left a bad file.
    b_.afterBackups = [&](const std::string& name) {
      std::ofstream(dir_ + "/backups/a/" + name, std::ios::trunc) << "";
      if (bad == 2) std::ofstream(dir_ + "/backups/b/" + name, std::ios::trunc) << "not a database at all";
    };
    const std::string got = Message(b_.run(kBackupCtx, 9, 5));
    // The first failing store in list order is described in full; a later one appears only by its
    // label under "Also failing".
    EXPECT_THAT(got, StartsWith("pinned downgrade REFUSED: the pre-downgrade backup of tenant a is missing or failed "
                                "verification (backup reported success but could not be verified: "));
    EXPECT_THAT(got, HasSubstr(" is 0 bytes); "));
    if (bad == 1) {
      EXPECT_THAT(got, HasSubstr("; 2 of 3 stores are backed up. Nothing was replaced."));
    } else {
      EXPECT_THAT(got, HasSubstr("; 1 of 3 stores are backed up. Also failing: tenant b. Nothing was replaced."));
    }
  }
}

TEST_F(Downgrade, ASnapshotGoneAfterThePruneRefuses) {
  Tenant("a");
  MultiTenant();
  // The file is removed after verification has passed, so only the final look for presence can
  // notice it.
  b_.afterPrune = [&](const std::string& name) { fs::remove(dir_ + "/backups/a/" + name); };
  EXPECT_THAT(Message(b_.run(kBackupCtx, 9, 5)),
              ::testing::MatchesRegex("pinned downgrade REFUSED: after the pre-downgrade prune, the pre-downgrade "
                                      "backup of tenant a is gone \\(lstat .*: no such file or directory\\)\\. "
                                      "Nothing was replaced\\."));
}

TEST_F(Downgrade, AnUnwritableBackupDirectoryRefusesBeforeAnySnapshot) {
  Tenant("a");
  MultiTenant();
  // A regular file where the tenant's directory would go blocks it even
  // for root.
  fs::create_directories(dir_ + "/backups");
  std::ofstream(dir_ + "/backups/a") << "in the way";
  const std::string got = Message(b_.run(kBackupCtx, 9, 5));
  EXPECT_THAT(got, StartsWith("pinned downgrade REFUSED: the mandatory pre-downgrade backup of " + Root() +
                              "/a/zelto.db failed: "));
  EXPECT_THAT(got, ::testing::EndsWith(". Nothing was replaced."));
  // The coordinator's own store comes first in the list, yet it has no snapshot: every store is
  // prechecked before the first one is written.
  EXPECT_EQ(Snapshots(dir_ + "/backups"), std::vector<std::string>{"a"});
}

TEST_F(Downgrade, ATenantHeldOpenPasses) {
  Tenant("a");
  MultiTenant();
  // The handle stays open but idle during the run. Being open elsewhere is not by itself a reason
  // to refuse.
  auto held = store::Store::Open(Root() + "/a/zelto.db");
  ASSERT_TRUE(held);
  EXPECT_EQ(Message(b_.run(kBackupCtx, 9, 5)), "<nil>");
  ASSERT_TRUE((*held)->Close());
}

TEST_F(Downgrade, ProbesReportTheDriversResult) {
  Tenant("a");
  const std::string db = Root() + "/a/zelto.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // This second connection holds the exclusive lock, so the probe must come back busy instead of
  // getting its own.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The probe opens the real path but reports the name it was given as "shown".
  base::Error busy = probeTenantDB(kBackupCtx, "shown", db, true);
  ASSERT_TRUE(busy);
  EXPECT_THAT(busy.Message(), StartsWith("sqlite cannot "));
  EXPECT_THAT(busy.Message(), HasSubstr(" shown"));
  auto* sq = base::As<store::SqliteError>(busy);
  ASSERT_NE(sq, nullptr) << busy.Message();
  // The low byte of an extended code is the primary one, so a variant such as SQLITE_BUSY_SNAPSHOT
  // (517, and 517 & 0xff = 5) would pass too.
  EXPECT_EQ(sq->extended_code() & 0xff, SQLITE_BUSY);
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(raw);

  // With the lock released, the same database passes the full precheck.
  EXPECT_EQ(Message(precheckTenantDB(kBackupCtx, db)), "<nil>");
  const std::string missing = Root() + "/a/none.db";
  base::Error absent = probeTenantDB(kBackupCtx, "none", missing, false);
  EXPECT_THAT(Message(absent), StartsWith("sqlite cannot open none: "));
  EXPECT_NE(base::As<store::SqliteError>(absent), nullptr);
  EXPECT_FALSE(fs::exists(missing)) << "a probe never creates a database";
}

}  // namespace
}  // namespace zk::coordinator
