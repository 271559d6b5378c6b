#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using testing::Git;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::WriteText;

// A folder the seat names beside one it does not: an ordinary file, a
// checkout with its credential in its URL, a file closed to others in a
// closed folder, a link to it, a pipe, a folder and a file past the bound.
class ReadAsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesOn()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
    ::chmod(dir_.path().c_str(), 0755);
    WriteText(shown() + "/notes.md", "notes\n");
    std::filesystem::create_directories(shown() + "/repo");
    Git(shown() + "/repo", {"init", "-q"});
    Git(shown() + "/repo", {"config", "remote.origin.url", "http://bot:pw-url@127.0.0.1:1/o.git"});
    WriteText(shown() + "/closed/secret", "pw-closed");
    ::chmod((shown() + "/closed/secret").c_str(), 0600);
    ::chmod((shown() + "/closed").c_str(), 0700);
    std::filesystem::create_symlink(shown() + "/closed/secret", shown() + "/innocent.txt");
    ASSERT_EQ(::mkfifo((shown() + "/pipe").c_str(), 0644), 0);
    WriteText(shown() + "/big.txt", std::string(100, 'b'));
    WriteText(dir_ / "unnamed/file", "pw-unnamed");
    auto view = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}});
    ASSERT_TRUE(view.has_value()) << view.error().Message();
    view_ = std::make_shared<const View>(std::move(*view));
  }
  std::string shown() const { return dir_ / "shown"; }
  Result<CommandRead> read(const std::string& path, int to_fd = -1, std::vector<std::string> hidden = {}) {
    return ReadAsCommand(base::Context(), view_, path,
                         {.Bytes = 64, .Time = std::chrono::seconds(30), .ToFd = to_fd, .Hidden = std::move(hidden)});
  }

  ScratchDir dir_{"/var/tmp"};
  std::shared_ptr<const View> view_;
};

TEST_F(ReadAsCommandTest, OnlyWhatTheSeatsCommandsMayReadIsRead) {
  struct row {
    std::string path;
    std::string want;  // content, or the start of the failure
    bool ok;
    bool regular = true;
  };
  const std::vector<row> rows = {
      {shown() + "/notes.md", "notes\n", true},
      {shown() + "/repo/.git/config",
       "this seat's commands cannot read " + shown() + "/repo/.git/config: No such file or directory", false},
      {dir_ / "unnamed/file", "this seat's commands cannot read " + (dir_ / "unnamed/file") + ": No such file", false},
      {shown() + "/pipe", "", true, false},
      {shown(), "", true, false},
  };
  for (const auto& r : rows) {
    auto got = read(r.path);
    if (!r.ok) {
      ASSERT_FALSE(got.has_value()) << r.path << ": " << got->Content;
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(r.want)) << r.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << r.path << ": " << got.error().Message();
    EXPECT_EQ(got->Regular, r.regular) << r.path;
    EXPECT_EQ(got->Content, r.want) << r.path;
  }
  // A root runner's commands are another user, to whom the closed file is
  // closed; an unprivileged runner's see it masked (no file).
  for (const std::string& path : {shown() + "/closed/secret", shown() + "/innocent.txt"}) {
    auto got = read(path);
    if (CommandUser()) {
      ASSERT_FALSE(got.has_value()) << path;
      EXPECT_THAT(got.error().Message(), HasSubstr("Permission denied")) << path;
    } else {
      EXPECT_TRUE(!got || (!got->Regular && got->Content.empty())) << path;
    }
  }

  // Over the bound: its size, nothing of it.
  auto big = read(shown() + "/big.txt");
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(big->Size, 100);
  EXPECT_EQ(big->Content, "");

  // Covered as the caller asks.
  auto hidden = read(shown() + "/notes.md", -1, {shown() + "/notes.md"});
  ASSERT_TRUE(hidden.has_value()) << hidden.error().Message();
  EXPECT_FALSE(hidden->Regular);

  // To a descriptor: counted there.
  const std::string out = dir_ / "copy";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto copied = read(shown() + "/notes.md", fd);
  ::close(fd);
  ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  EXPECT_EQ(copied->Path, shown() + "/notes.md");
  EXPECT_EQ(copied->Copied, 6);
  EXPECT_EQ(copied->Content, "");
  EXPECT_EQ(testing::ReadText(out), "notes\n");
}

TEST_F(ReadAsCommandTest, WithoutASandboxNothingIsRead) {
  overrideNamespacesForTest(base::NewError("bwrap is gone"));
  auto got = read(shown() + "/notes.md");
  overrideNamespacesForTest(std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no sandbox to read it through (bwrap is gone)");
}

}  // namespace
}  // namespace zk::contain
