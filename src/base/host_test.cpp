#include "base/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace zk::base {
namespace {

// HOME as the test sets it, put back afterwards.
class homeEnv {
 public:
  homeEnv() {
    if (const char* v = getenv("HOME")) saved_ = v;
  }
  ~homeEnv() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UserHomeDir, IsHOMEOrTheGoError) {
  homeEnv keep;
  setenv("HOME", "/home/someone", 1);
  auto got = UserHomeDir();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "/home/someone");
  for (bool unset : {true, false}) {
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    auto none = UserHomeDir();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "$HOME is not defined");
  }
}

TEST(Hostname, NamesThisMachine) {
  auto got = Hostname();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(got->find('\n'), std::string::npos);
}

// The test program's own file: an absolute path to a regular executable,
// the same file /proc names for this process.
TEST(Executable, IsThisProgramsFile) {
  auto got = Executable();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->starts_with("/")) << *got;
  struct stat mine {
  }, named{};
  ASSERT_EQ(::stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(::stat(got->c_str(), &named), 0) << *got;
  EXPECT_EQ(mine.st_ino, named.st_ino);
  EXPECT_EQ(mine.st_dev, named.st_dev);
  EXPECT_TRUE(S_ISREG(named.st_mode));
}

}  // namespace
}  // namespace zk::base
