/*
 * Exercises the database lock against real files in a temporary directory, with holder and
 * contender living in the same process. That works because flock belongs to the open file
 * description, so a second open of the lock file conflicts just as another process would. The
 * tests follow a lock from being taken through refusal to release, then cover holders whose pid
 * cannot be read and a lock file that cannot be created.
 */
#include "store/dblock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::TempDirTest;

// The descriptor this process holds on path; -1 when none.
int heldDescriptor(const std::string& path) {
  // Each entry in this Linux directory is a symlink named after a descriptor number and pointing
  // at the open file.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload returns an empty path instead of throwing when a link cannot be
    // read, so such an entry simply does not match.
    if (std::filesystem::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(TempDirTest, ASecondHolderIsRefusedWithTheFirstOnesPidUntilItLetsGo) {
  const std::string db = Path("zelto.db");
  auto first = DatabaseLock::Acquire(db);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*base::ReadFile(db + ".lock"), std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(::stat((db + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A program this process starts must not carry the lock on.
  const int fd = heldDescriptor(db + ".lock");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

  auto second = DatabaseLock::Acquire(db);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrDatabaseHeld()));
  EXPECT_EQ(second.error().Message(),
            "database " + db + ": another coordinator holds it (pid " + std::to_string(getpid()) + ")");

  (*first)->Release();
  // The first object is still alive here, so it is Release that frees the lock, not the
  // destructor.
  auto third = DatabaseLock::Acquire(db);
  ASSERT_TRUE(third.has_value()) << third.error().Message();
}

TEST_F(TempDirTest, AHolderWithoutAReadablePidIsStillNamed) {
  const std::string db = Path("zelto.db");
  // Each content fails at a different point in reading the pid: nothing to read, no leading
  // number, and a number that parses as -4 but is not positive.
  for (const std::string content : {"", "not a pid\n", "-4\n"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(base::WriteFileMode(db + ".lock", content, 0600).has_value());
    // flock does not need write access, so a read-only descriptor can play the holder without
    // touching the content.
    const int fd = ::open((db + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto refused = DatabaseLock::Acquire(db);
    ::close(fd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "database " + db + ": another coordinator holds it");
  }
}

TEST_F(TempDirTest, ALockFileThatCannotBeMadeNamesTheDatabase) {
  // O_CREAT makes the file but not its parent directory, so open fails with ENOENT.
  const std::string db = Path("missing/zelto.db");
  auto refused = DatabaseLock::Acquire(db);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "lock database " + db + ": open " + db + ".lock: no such file or directory");
}

}  // namespace
}  // namespace zk::store
