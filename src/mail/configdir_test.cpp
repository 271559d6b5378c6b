/*
 * Checks directory resolution and role staffing, mostly through tables of cases. The directory
 * tests run inside the temporary home that EnvTest provides: config.json files are planted there,
 * HOME and ZELTO_CONFIG_DIR are set, and the resolved path, source code and role directories are
 * compared. The staffing tests touch no files and build their workers in memory. Because the
 * override is process-wide, the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "mail/configdir_internal.h"
#include "mail/env_test.h"

namespace zk::mail {
namespace {

namespace fs = std::filesystem;

class ConfigDirTest : public testing::EnvTest {
 protected:
  // A leftover override would answer for later tests in the same process. The base version has to
  // be called explicitly, or the environment and the temporary directory would stay as the test
  // left them.
  void TearDown() override {
    setConfigDirOverrideForTest("");
    EnvTest::TearDown();
  }
  // Takes a path relative to home. Write makes the parents, so this creates the directory as well.
  // The content is irrelevant to resolution, which only looks for the entry.
  void Config(const std::string& dir) {
    Write(dir + "/config.json", "{}", fs::perms::owner_read | fs::perms::owner_write);
  }
};

// Each case sets up home, the environment and the override from scratch, then checks all three
// fields of the resolution.
TEST_F(ConfigDirTest, ResolutionTable) {
  struct Case {
    std::string name;
    std::vector<std::string> configs;  // directories under home holding a config.json
    std::vector<std::string> files;    // plain files under home
    std::vector<std::string> dirs;     // empty directories under home
    // nullopt removes the variable, while "" sets it to an empty value; both must resolve as if it
    // were unset.
    std::optional<std::string> env;    // ZELTO_CONFIG_DIR
    std::string override_dir;
    bool no_home = false;
    std::string dir;  // "~/" stands for the home directory
    int source;
    std::vector<std::string> role_dirs;
    // clang-format off
  } cases[] = {
      {"override first", {".zelto"}, {}, {}, "/env/dir", "/over/ride", false, "/over/ride", kConfigSourceOverride, {}},
      {"env as given", {".zelto", ".zelto-lead"}, {}, {}, "/does/not/exist", "", false, "/does/not/exist",
       kConfigSourceEnv, {}},
      {"empty env is unset", {".zelto"}, {}, {}, "", "", false, "~/.zelto", kConfigSourceHome, {}},
      {"no home", {}, {}, {}, std::nullopt, "", true, "", kConfigSourceDefault, {}},
      {"role dir beats .zelto", {".zelto", ".zelto-lead"}, {}, {}, std::nullopt, "", false, "~/.zelto-lead",
       kConfigSourceDiscovered, {"~/.zelto-lead"}},
      {"two role dirs refuse", {".zelto", ".zelto-b", ".zelto-a"}, {}, {}, std::nullopt, "", false, "",
       kConfigSourceAmbiguous, {"~/.zelto-a", "~/.zelto-b"}},
      {"only dirs with a config count", {".zelto-"}, {".zelto-file"}, {".zelto-empty"}, std::nullopt, "", false,
       "~/.zelto-", kConfigSourceDiscovered, {"~/.zelto-"}},
      {"no config anywhere", {}, {".zelto-file"}, {".zelto"}, std::nullopt, "", false, "~/.zelto",
       kConfigSourceDefault, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty home; otherwise a .zelto-lead from one case would be
    // discovered in the next.
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const auto& d : c.configs) Config(d);
    for (const auto& f : c.files) Write(f, "x", fs::perms::owner_all);
    for (const auto& d : c.dirs) fs::create_directories(fs::path(home_) / d);
    if (c.env)
      setenv("ZELTO_CONFIG_DIR", c.env->c_str(), 1);
    else
      unsetenv("ZELTO_CONFIG_DIR");
    // An empty HOME makes the home lookup fail, which leads to the default code with no path.
    if (c.no_home)
      setenv("HOME", "", 1);
    else
      setenv("HOME", home_.c_str(), 1);
    // Called for every case, because the empty value is what clears "/over/ride" after the first
    // one.
    setConfigDirOverrideForTest(c.override_dir);
    // Drops only the "~": "~/.zelto" becomes home_ followed by "/.zelto". Other values, such as ""
    // or "/does/not/exist", pass unchanged.
    auto home = [&](const std::string& p) { return p.starts_with("~/") ? home_ + p.substr(1) : p; };

    ConfigDirResolution got = ResolveConfigDir();
    EXPECT_EQ(got.Dir, home(c.dir));
    EXPECT_EQ(got.Source, c.source);
    std::vector<std::string> want_roles;
    for (const auto& r : c.role_dirs) want_roles.push_back(home(r));
    // Order counts here: .zelto-b is created before .zelto-a, yet .zelto-a must come first.
    EXPECT_EQ(got.RoleDirs, want_roles);
  }
}

TEST_F(ConfigDirTest, FollowsLinksAndTakesAnyKindOfConfigEntry) {
  // The target's name does not match ".zelto-*", so only the link can account for the directory
  // found.
  Config("elsewhere");
  fs::create_directory_symlink(fs::path(home_) / "elsewhere", fs::path(home_) / ".zelto-linked");
  EXPECT_EQ(discoverRoleDirs(home_), std::vector<std::string>{home_ + "/.zelto-linked"});

  // With the link gone no role directory is left, and the second half can reach home/.zelto.
  fs::remove(fs::path(home_) / ".zelto-linked");
  // Here config.json is itself a directory. Its existence is enough, so the code is
  // kConfigSourceHome and not the default.
  fs::create_directories(fs::path(home_) / ".zelto/config.json");
  ConfigDirResolution got = ResolveConfigDir();
  EXPECT_EQ(got.Dir, home_ + "/.zelto");
  EXPECT_EQ(got.Source, kConfigSourceHome);
}

// Walks one fixture through both refusals and then a success, changing only HOME between the
// calls.
TEST_F(ConfigDirTest, ConfigDirRefusals) {
  Config(".zelto-a");
  Config(".zelto-b");
  auto got = ConfigDir();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "ZELTO_CONFIG_DIR is unset and this host has 2 per-role config dirs (" + home_ +
                                       "/.zelto-a, " + home_ +
                                       "/.zelto-b); refusing to guess which one to use — set ZELTO_CONFIG_DIR");

  // The two role directories still exist, but without a home they are not searched for, so the
  // other refusal appears.
  setenv("HOME", "", 1);
  got = ConfigDir();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "cannot determine a config directory (no ZELTO_CONFIG_DIR and no home dir)");

  // Without any config.json the default directory is still a directory.
  setenv("HOME", (home_ + "/nothing-here").c_str(), 1);
  // This home does not exist, so discovery finds nothing and the path is named without being
  // created.
  got = ConfigDir();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, home_ + "/nothing-here/.zelto");
}

// An empty role adds no "role" entry at all, so StaffingFrom meets a missing key. The default
// status makes a worker live unless a case says otherwise.
wire::Worker seatWorker(std::string name, std::string role, int64_t heartbeat, std::string status = "idle") {
  wire::Worker w;
  w.Name = std::move(name);
  if (!role.empty()) w.Metadata["role"] = std::move(role);
  w.LastHeartbeat = heartbeat;
  w.Status = std::move(status);
  return w;
}

// Holding a role and being live are checked independently. In the offline case, "a" and "c" hold
// roles without being live, since "busy" is neither idle nor working, while "b" is live and holds
// nothing despite the newest heartbeat, 500.
TEST(StaffingTest, NewestHeartbeatHoldsTheRole) {
  struct Case {
    std::string name;
    std::vector<wire::Worker> workers;
    Staffing holders;
    LiveWorkers live;
    // clang-format off
  } cases[] = {
      {"newer wins", {seatWorker("a", "lead", 100), seatWorker("b", "lead", 200)}, {{"lead", "b"}}, {"a", "b"}},
      {"newer listed first", {seatWorker("a", "lead", 200), seatWorker("b", "lead", 100)}, {{"lead", "a"}}, {"a", "b"}},
      {"tie keeps the first", {seatWorker("a", "lead", 100), seatWorker("b", "lead", 100)}, {{"lead", "a"}}, {"a", "b"}},
      {"nameless holds nothing", {seatWorker("", "lead", 300), seatWorker("b", "lead", 100)}, {{"lead", "b"}}, {"b"}},
      {"offline holds but is not live",
       {seatWorker("a", "lead", 100, "offline"), seatWorker("b", "", 500, "working"), seatWorker("c", "review", 1, "busy")},
       {{"lead", "a"}, {"review", "c"}},
       {"b"}},
      {"empty role holds nothing", {seatWorker("a", "", 100)}, {}, {"a"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    RoleHolders got = StaffingFrom(c.workers);
    EXPECT_EQ(got.Holders, c.holders) << c.name;
    EXPECT_EQ(got.Live, c.live) << c.name;
  }
}

}  // namespace
}  // namespace zk::mail
