// A temporary home directory, and HOME / ZELTO_CONFIG_DIR set for one test
// and put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zk::mail::testing {

// A derived fixture that overrides SetUp or TearDown must call the version here too.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl afterwards holds
    // the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkcli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // Saved before the changes below; nullopt marks a variable that was unset, so that TearDown
    // removes it instead of leaving it empty.
    for (const char* name : {"HOME", "ZELTO_CONFIG_DIR"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", home_.c_str(), 1);
    unsetenv("ZELTO_CONFIG_DIR");
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // The error code overload keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  // Writes home/rel (parents made) with the given mode.
  std::string Write(const std::string& rel, const std::string& content, std::filesystem::perms mode) {
    std::filesystem::path p = std::filesystem::path(home_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    // Applied after writing, so a mode without write permission does not block the content.
    std::filesystem::permissions(p, mode);
    return p.string();
  }

  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zk::mail::testing
