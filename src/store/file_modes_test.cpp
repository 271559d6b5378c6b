// The database holds token digests, sealed secrets and the audit trail:
// every file and folder the store makes from it is its owner's alone,
// whatever the process's umask.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "store/backups.h"
#include "store/tasks/files.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

class FileModesTest : public testing::TempDirTest {
 protected:
  // A umask that takes nothing away, so that only the modes the store asks
  // for show.
  void SetUp() override {
    TempDirTest::SetUp();
    saved_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    TempDirTest::TearDown();
  }
  // Permission bits of path; -1 when it cannot be read.
  int Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  std::string OpenLogged(const std::string& path) {
    std::ostringstream out;
    base::SetLogOutput(&out);
    base::SetLogTimestamps(false);
    auto s = Store::Open(path);
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return out.str();
  }
  mode_t saved_umask_ = 0;
};

TEST_F(FileModesTest, AFreshDatabaseItsSidecarsBlobsAndBackupsAreOwnerOnly) {
  const std::string db = Path("zelto.db");
  auto s = Store::Open(db);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE((*s)->SetBlobDir(Path("blobs")).has_value());
  base::Context ctx;
  std::istringstream content("secret bytes");
  auto blob = PutInlineFile(**s, ctx, wire::File{}, content);
  ASSERT_TRUE(blob.has_value()) << blob.error().Message();
  auto snapshot = Backup(**s, ctx, Path("backups"), 0);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();

  const std::vector<std::pair<std::string, int>> want = {
      {db, 0600},
      {db + "-wal", 0600},
      {db + "-shm", 0600},
      {Path("blobs"), 0700},
      {Path("blobs/" + blob->SHA256), 0600},
      {Path("backups"), 0700},
      {*snapshot, 0600},
  };
  for (const auto& [path, mode] : want) EXPECT_EQ(Mode(path), mode) << path;
}

TEST_F(FileModesTest, ADatabaseOthersCanReadIsTightenedAtOpenWithOneLine) {
  const std::string db = Path("zelto.db");
  ASSERT_TRUE(Store::Open(db).has_value());
  for (int loose : {0644, 0640, 0666}) {
    SCOPED_TRACE(base::Sprintf("%04o", loose));
    ASSERT_EQ(::chmod(db.c_str(), static_cast<mode_t>(loose)), 0);
    // Another connection left its -wal and -shm, which take the database's
    // mode when made.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "INSERT INTO facts (project, key, value, updated) VALUES ('p', 'k', 'v', 1) "
                           "ON CONFLICT DO NOTHING",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(Mode(db + "-wal"), loose);

    EXPECT_EQ(OpenLogged(db),
              base::Sprintf("database %s had mode %04o, readable by others; tightened to 0600\n", db, loose));
    for (const std::string& path : {db, db + "-wal", db + "-shm"}) EXPECT_EQ(Mode(path), 0600) << path;
    sqlite3_close(raw);
    EXPECT_EQ(OpenLogged(db), "");
  }
}

}  // namespace
}  // namespace zk::store
