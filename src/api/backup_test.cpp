/*
 * Drives the snapshot and status routes through running servers and looks at the files they leave
 * on disk. Plain placeholder files stand for older snapshots, while the POST route makes real
 * databases. The cases cover failure classes, retention, roles, staleness and the separation of
 * tenants. Options, tokens and tenant parts are set before the server starts.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/backup_internal.h"
#include "api/tenant.h"
#include "api/testserver_test.h"
#include "base/error.h"
#include "base/format.h"
#include "store/backups.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::Reply;
using BackupJSON = nlohmann::json;

// The stream is a temporary, so the file is written and closed when the statement ends. The
// content need not be a database: the status test below gets "ok" for such a file.
void TouchFile(const std::string& path) { std::ofstream(path) << "not a database"; }

// The snapshot files of dir, by name.
std::vector<std::string> SnapshotNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // Both ends of the name are tested so that other files in the directory are not counted. The
    // sort that follows is needed because directory iteration has no fixed order.
    if (n.starts_with("zelto-") && n.ends_with(".db")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The store errors are wrapped with %w, so a match has to look through the chain instead of
// comparing the outer error. The last case wraps none of them and falls to the general class.
TEST(BackupFailureTest, ClassesByTheWrappedError) {
  struct Case {
    base::Error err;
    int status;
    std::string word;
  };
  const std::vector<Case> cases = {
      {base::Errorf("take: %w", zk::store::ErrBackupExists()), 409, "exists"},
      {base::Errorf("take: %w", zk::store::ErrBackupWriteFailed()), 507, "write"},
      {base::Errorf("take: %w", zk::store::ErrBackupUnverified()), 500, "unverified"},
      {base::Errorf("take: %w", zk::store::ErrBackupDirUnusable()), 500, "dir"},
      {base::Errorf("status: %w", zk::store::ErrBackupStale()), 503, "stale"},
      {base::NewError("wal checkpoint: disk I/O error"), 500, "error"},
  };
  for (const auto& c : cases) {
    const backupClass got = backupFailure(c.err);
    EXPECT_EQ(got.status, c.status) << c.word;
    EXPECT_EQ(got.word, c.word);
  }
}

// A request lengthens retention or switches pruning off, never shortens it;
// five older snapshots wait in the directory each time.
TEST(BackupKeepTest, ARequestOnlyLengthensRetention) {
  // remaining counts the new snapshot too, so six files means nothing was pruned. With a server
  // keep of 3, "?keep=2" is ignored and 3 stay, "?keep=4" leaves 4, and "?keep=10" exceeds the six
  // there are. Zero and -2 both switch pruning off. With a server keep of 0 pruning is already
  // off, and "?keep=2" does not switch it on.
  struct Case {
    int64_t server_keep;
    std::string query;
    size_t remaining;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {3, "", 3},       {3, "?keep=", 3},    {3, "?keep=2", 3}, {3, "?keep=4", 4},
      {3, "?keep=10", 6}, {3, "?keep=0", 6}, {3, "?keep=-2", 6}, {0, "?keep=2", 6},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new server and directory for each case, so the files pruned or added by one do not change
    // the next count.
    testing::PeerServer peer;
    const std::string dir = peer.Dir() + "/backups";
    fs::create_directories(dir);
    for (int i = 1; i <= 5; ++i) TouchFile(dir + "/zelto-100000000" + std::to_string(i) + "-aaaaaaaaaaaaaaaa.db");
    peer.options.BackupsDir = dir;
    peer.options.BackupKeep = c.server_keep;
    peer.Start();
    Reply r = testing::RawRequest(peer.Port(), "POST", "/backup" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    auto body = BackupJSON::parse(r.body);
    EXPECT_EQ(SnapshotNames(dir).size(), c.remaining) << c.server_keep << " " << c.query;
    const std::string path = body["path"];
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir));
    EXPECT_EQ(body["class"], "ok");
    // file_size throws for a missing file, so this also shows that the new snapshot survived its
    // own pruning.
    EXPECT_EQ(body["bytes"], fs::file_size(path));
  }
}

// Points the server at a backups directory that is not created here. Tests rely on its absence to
// show that a refused request wrote nothing, and they call Start themselves after changing
// options.
class BackupRouteTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    backups_ = dir_ + "/backups";
    options_.BackupsDir = backups_;
  }
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing a
  // parse error.
  BackupJSON Parsed(const Reply& r) { return BackupJSON::parse(r.body, nullptr, false); }
  std::string backups_;
};

TEST_F(BackupRouteTest, TheSnapshotIsAWholeDatabase) {
  Start();
  Reply bad = Do("POST", "/backup?keep=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "keep must be an integer\n");
  // keep is parsed before the snapshot is attempted, so a bad value leaves no directory behind.
  EXPECT_FALSE(fs::exists(backups_));

  Reply r = Do("POST", "/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = Parsed(r)["path"];
  EXPECT_THAT(fs::path(path).filename().string(), MatchesRegex("zelto-[0-9]+-[0-9a-f]{16}\\.db"));
  // Opening the file and running SQLite's own check shows the copy is readable; the count of two
  // tables shows it carries the schema and is not just an empty, valid database.
  zk::store::Db snapshot(path);
  auto check = snapshot.QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value()) << check.error().Message();
  EXPECT_EQ(check->Text(0), "ok");
  auto tables = snapshot.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('tasks', 'reports')");
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->Text(0), "2");

  // The directory is taken: its name is a file.
  fs::remove_all(backups_);
  TouchFile(backups_);
  Reply unusable = Do("POST", "/backup");
  EXPECT_EQ(unusable.status, 500);
  EXPECT_EQ(Parsed(unusable)["class"], "dir") << unusable.body;
  EXPECT_THAT(Parsed(unusable)["error"].get<std::string>(), HasSubstr("backup directory unusable"));
}

// Only an admin changes retention; anyone with the route's role takes a
// snapshot at the coordinator's own.
TEST_F(BackupRouteTest, ChangingRetentionNeedsAnAdmin) {
  options_.AuthEnabled = true;
  const std::string user = Token("user"), admin = Token("admin");
  Start();
  // The role is checked as soon as keep is given, before its value is read. The same user succeeds
  // below by leaving keep out.
  Reply refused = Do("POST", "/backup?keep=0", user);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "changing backup retention needs an admin token\n");
  EXPECT_FALSE(fs::exists(backups_));
  EXPECT_EQ(Do("POST", "/backup", user).status, 200);
  EXPECT_EQ(Do("POST", "/backup?keep=0", admin).status, 200);
  EXPECT_EQ(Do("GET", "/backup/status", user).status, 200);
}

TEST_F(BackupRouteTest, StatusReportsTheNewestSnapshotAgainstTheLimit) {
  Start();
  Reply bad = Do("GET", "/backup/status?max_age=soon");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, ::testing::StartsWith("max_age must be a duration such as 26h"));

  fs::create_directories(backups_);
  TouchFile(backups_ + "/pre-downgrade-2-to-1-5-aaaaaaaaaaaaaaaa.db");  // not a snapshot of this kind
  Reply empty = Do("GET", "/backup/status");
  // No max_age means a limit of zero, yet a directory without snapshots still counts as stale. The
  // newest and age fields are left out instead of carrying a zero time.
  EXPECT_EQ(empty.status, 503);
  BackupJSON e = Parsed(empty);
  EXPECT_EQ(e["class"], "stale");
  EXPECT_EQ(e["dir"], backups_);
  EXPECT_EQ(e["max_age"], "0s");
  EXPECT_THAT(e["error"].get<std::string>(), HasSubstr("holds no zelto-*.db snapshot at all"));
  EXPECT_FALSE(e.contains("newest"));
  EXPECT_FALSE(e.contains("age"));
  EXPECT_FALSE(e.contains("tenant"));

  // A snapshot 27 hours old, to the second.
  const std::string old = backups_ + "/zelto-1-aaaaaaaaaaaaaaaa.db";
  TouchFile(old);
  // Cut to whole seconds because the route reports newest without fractions; otherwise the
  // comparison with the formatted time could not be exact.
  const auto when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::hours(27));
  // Access and modification time, in that order. The age comes from the file's times and not from
  // the 1 in its name.
  const timespec times[2] = {{when.time_since_epoch().count(), 0}, {when.time_since_epoch().count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  const std::string newest = base::FormatRFC3339(when.time_since_epoch().count());

  Reply stale = Do("GET", "/backup/status?max_age=26h");
  EXPECT_EQ(stale.status, 503);
  BackupJSON s = Parsed(stale);
  EXPECT_EQ(s["class"], "stale");
  EXPECT_EQ(s["max_age"], "26h0m0s");
  EXPECT_EQ(s["newest"], newest);
  // The seconds are left open for the time the test takes to reach the request, while the minutes
  // must still read 0.
  EXPECT_THAT(s["age"].get<std::string>(), MatchesRegex("27h0m[0-9]+s"));
  EXPECT_THAT(s["error"].get<std::string>(), HasSubstr("limit 26h0m0s"));

  // The same 27-hour-old file passes without max_age: a limit of zero means age is not judged.
  Reply ok = Do("GET", "/backup/status");
  EXPECT_EQ(ok.status, 200) << ok.body;
  BackupJSON o = Parsed(ok);
  EXPECT_EQ(o["class"], "ok");
  EXPECT_EQ(o["max_age"], "0s");
  EXPECT_EQ(o["newest"], newest);
  EXPECT_FALSE(o.contains("error"));
}

TEST_F(BackupRouteTest, EachTenantHasItsOwnDirectory) {
  // The pool and resolver together put the server in multi-tenant mode, where the Host header
  // picks the tenant: "acme.zelto.example" gives "acme".
  parts_.Pool = std::make_unique<StorePool>(store_);
  parts_.Resolver = std::make_unique<TenantResolver>(TenantResolver{true, "zelto.example"});
  Start();
  const std::vector<std::pair<std::string, std::string>> acme = {{"Host", "acme.zelto.example"}};
  // A tenant is told its snapshot by name and its directory by the last
  // element of the host's, never where the host keeps them.
  const std::string host_dir = backups_ + "/acme";
  Reply none = Do("GET", "/backup/status", "", acme);
  EXPECT_EQ(none.status, 503) << none.body;
  // The error text is shortened too: the host's path up to and including the backups directory
  // becomes "backups", leaving "backups/acme".
  EXPECT_THAT(Parsed(none)["error"].get<std::string>(), HasSubstr("newest backup is stale: backups/acme "));
  Reply taken = Do("POST", "/backup", "", acme);
  ASSERT_EQ(taken.status, 200) << taken.body;
  const std::string name = Parsed(taken)["path"];
  EXPECT_THAT(name, MatchesRegex("zelto-[^/]*\\.db"));
  // The reply carries a bare name, so the test joins it to the tenant's directory on the host to
  // find the file.
  EXPECT_TRUE(fs::exists(host_dir + "/" + name));
  EXPECT_GT(Parsed(taken)["bytes"].get<int64_t>(), 0);
  Reply status = Do("GET", "/backup/status", "", acme);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Parsed(status)["tenant"], "acme");
  EXPECT_EQ(Parsed(status)["dir"], fs::path(backups_).filename().string() + "/acme");
  for (const Reply& r : {none, taken, status}) EXPECT_THAT(r.body, Not(HasSubstr(dir_))) << r.body;

  // ".zelto.example" names the empty tenant, which is no directory.
  const std::vector<std::pair<std::string, std::string>> nobody = {{"Host", ".zelto.example"}};
  for (const char* method : {"POST", "GET"}) {
    // Both routes resolve the directory before any snapshot work, so they fail alike, with class
    // "dir".
    Reply r = Do(method, std::string(method) == "POST" ? "/backup" : "/backup/status", "", nobody);
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(Parsed(r)["class"], "dir") << r.body;
  }
}

}  // namespace
}  // namespace zk::api
