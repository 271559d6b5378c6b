#include "base/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace zk::base
