/*
 * Runs the file functions against a real directory that the fixture makes afresh for each test.
 * The cases compare content, exact permission bits and directory listings, so a leftover temporary
 * file or a mode changed by the umask shows up. Failures are provoked with ordinary obstacles,
 * such as a directory where a file is expected, and checked by their full text or through Is.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace zk::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zkfile-XXXXXX";
    // mkdtemp rewrites the X's in tmpl, which is why tmpl is a writable array and is copied to
    // dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t modeOf(const std::string& path) const {
    struct stat st;
    // A gtest ASSERT needs a void function, so this helper can only use EXPECT before returning
    // its value.
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWholeFileWithExactMode) {
  std::string path = dir_ + "/receipt.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0644));
  EXPECT_EQ(ReadFile(path).value(), "first");
  EXPECT_EQ(modeOf(path), 0644u);

  // The explicit length of 7 keeps the zero byte and what follows it; a C string would end after
  // "se".
  ASSERT_TRUE(WriteFileAtomic(path, std::string("se\0cond", 7), 0600));
  EXPECT_EQ(ReadFile(path).value(), std::string("se\0cond", 7));
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_TRUE(WriteFileAtomic(path, "", 0755));
  EXPECT_EQ(ReadFile(path).value(), "");
  EXPECT_EQ(modeOf(path), 0755u);  // not narrowed by the umask
  // Three writes leave one entry, so each temporary file was renamed away.
  EXPECT_EQ(entries(), std::vector<std::string>{"receipt.json"});
}

TEST_F(FileTest, AtomicWriteFailureLeavesNoTemporaryFile) {
  // The target is a directory: the rename fails after the temporary was written.
  ASSERT_EQ(mkdir((dir_ + "/target").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/target/keep", "x", 0644));
  auto r = WriteFileAtomic(dir_ + "/target", "data", 0644);
  ASSERT_FALSE(r);
  // The error names the target and not the temporary file, because rename is the step that failed.
  EXPECT_TRUE(r.error().Message().starts_with("rename " + dir_ + "/target: ")) << r.error().Message();
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadFile(dir_ + "/target/keep").value(), "x");

  // The directory is missing: nothing can be created.
  r = WriteFileAtomic(dir_ + "/missing/file", "data", 0644);
  ASSERT_FALSE(r);
  // Here the temporary file itself cannot be created, and the ENOENT from mkostemp matches the
  // sentinel by errno.
  EXPECT_TRUE(Is(r.error(), ErrNotExist())) << r.error().Message();
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

TEST_F(FileTest, WriteFileModeSetsModeOnExistingFile) {
  std::string path = dir_ + "/secret.key";
  ASSERT_TRUE(WriteFileMode(path, "old content that is longer", 0644));
  EXPECT_EQ(modeOf(path), 0644u);
  // Shorter than the first content, so leftover bytes would show if the file were not truncated.
  ASSERT_TRUE(WriteFileMode(path, "key", 0600));
  EXPECT_EQ(ReadFile(path).value(), "key");
  EXPECT_EQ(modeOf(path), 0600u);

  // Opening a directory for writing fails at once, so the error comes from open and not from a
  // later step.
  auto r = WriteFileMode(dir_, "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir_ + ": is a directory");
}

TEST_F(FileTest, ReadFileErrors) {
  auto r = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/absent: no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist()));
  EXPECT_FALSE(Is(r.error(), ErrExist()));
  const PathError* pe = As<PathError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Err, ENOENT);

  // A directory does open for reading; it is the first read that fails, hence the "read" prefix.
  r = ReadFile(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + dir_ + ": is a directory");
}

TEST_F(FileTest, ReadUpToStopsAtTheCapOrTheEnd) {
  // More than one call reads.
  const std::string path = dir_ + "/f";
  // 100000 bytes exceed the 65536-byte buffer in ReadUpTo, so caps of 70000 and above need several
  // reads.
  ASSERT_TRUE(WriteFileMode(path, std::string(100000, 'x'), 0600));
  struct readCase {
    size_t cap;
    size_t want;
  };
  // The cases cover a cap of nothing, one inside the first read, one inside the second, one equal
  // to the size, and one past the end, where the file's 100000 bytes decide.
  for (const auto& c : std::vector<readCase>{{0, 0}, {5, 5}, {70000, 70000}, {100000, 100000}, {200000, 100000}}) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto r = ReadUpTo(fd, c.cap, path);
    ::close(fd);
    ASSERT_TRUE(r) << c.cap << ": " << r.error().Message();
    EXPECT_EQ(r->size(), c.want) << c.cap;
  }
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  auto r = ReadUpTo(dir, 10, "the folder");
  ::close(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read the folder: is a directory");
}

TEST_F(FileTest, MkdirAll) {
  // The trailing slash checks that "c" is made once and not taken for the parent of an empty name.
  std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_EQ(modeOf(dir_ + "/a/b/c"), 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700));  // already there
  ASSERT_TRUE(WriteFileMode(dir_ + "/a/file", "", 0600));
  auto r = MkdirAll(dir_ + "/a/file/x", 0700);
  ASSERT_FALSE(r);
  // The error names "/a/file", not the longer path asked for, because the recursion meets the
  // obstacle at the parent.
  EXPECT_EQ(r.error().Message(), "mkdir " + dir_ + "/a/file: not a directory");
}

TEST_F(FileTest, TempDirIsMadeUnderTmpdirAndRemovedWithItsContent) {
  const char* old = getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ASSERT_EQ(setenv("TMPDIR", dir_.c_str(), 1), 0);
  std::string made;
  {
    TempDir tmp;
    EXPECT_EQ(tmp.Path(), "");
    auto path = tmp.Make("zk-unit-");
    ASSERT_TRUE(path) << path.error().Message();
    made = *path;
    EXPECT_EQ(tmp.Path(), made);
    EXPECT_TRUE(made.starts_with(dir_ + "/zk-unit-")) << made;
    EXPECT_EQ(modeOf(made), 0700u);
    ASSERT_TRUE(MkdirAll(made + "/sub", 0700));
    ASSERT_TRUE(WriteFileMode(made + "/sub/f", "x", 0600));
  }
  // A variable that was unset must be unset again, not left empty, to restore the environment
  // exactly.
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // tmp went out of scope above, so its destructor has removed the directory along with the nested
  // file.
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace zk::base
