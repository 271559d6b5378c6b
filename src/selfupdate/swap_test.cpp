#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "selfupdate/channel_test.h"
#include "selfupdate/selfupdate.h"

namespace zk::selfupdate {
namespace {

using testing::Exists;
using testing::ReadAll;
using testing::TempDir;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

Result<> writeAllTo(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return base::Fail(base::NewError("short write"));
  }
  return {};
}

// A stale staging file is replaced, not appended to or reused, and the new
// one has exactly the asked mode whatever the umask.
TEST(SwapFile, ReplacesAStaleFileWithExactMode) {
  TempDir dir;
  const std::string path = dir / "zelto-runner.new";
  writeText(path, "stale bytes that are longer");
  ::chmod(path.c_str(), 0600);
  const mode_t old_mask = ::umask(077);
  auto fd = CreateSwapFile(path, 0755);
  ::umask(old_mask);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  ASSERT_TRUE(writeAllTo(*fd, "new").has_value());
  ASSERT_TRUE(SyncClose(*fd, path).has_value());
  EXPECT_EQ(ReadAll(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A link planted at the name is removed, never written through: its target
// keeps its bytes, and the staging file is a plain file of its own.
TEST(SwapFile, APlantedLinkNeverReceivesTheBytes) {
  TempDir dir;
  const std::string target = dir / "victim", path = dir / "exe.new";
  writeText(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto fd = CreateSwapFile(path, 0755);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  ASSERT_TRUE(writeAllTo(*fd, "download").has_value());
  ASSERT_TRUE(SyncClose(*fd, path).has_value());
  EXPECT_EQ(ReadAll(target), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadAll(path), "download");
}

// What cannot be removed (a directory) fails the exclusive create, and the
// entry stays as it was.
TEST(SwapFile, AnEntryThatStaysFailsTheCreate) {
  TempDir dir;
  const std::string path = dir / "exe.new";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  writeText(path + "/inside", "x");
  auto fd = CreateSwapFile(path, 0755);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().Message(), "open " + path + ": file exists");
  EXPECT_TRUE(base::Is(fd.error(), base::ErrExist()));
  EXPECT_TRUE(Exists(path + "/inside"));
}

TEST(SwapFile, SyncCloseReportsABadDescriptor) {
  auto r = SyncClose(-1, "/x/exe.new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "sync /x/exe.new: bad file descriptor");
}

}  // namespace
}  // namespace zk::selfupdate
