#include "start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/format.h"
#include "base/process.h"
#include "runner/runner.h"

namespace zk::workprog {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class WorkStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkworkprog-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (const char* h = getenv("HOME")) home_ = h;
  }
  void TearDown() override {
    if (home_) {
      setenv("HOME", home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& rel, const std::string& text) {
    const std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  std::pair<int, std::string> Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), ZK_WORK_BIN);
    env.push_back("HOME=" + dir_);
    auto r = base::RunProgram({.Argv = args, .Env = env});
    EXPECT_TRUE(r.has_value());
    return r ? std::pair{r->ExitCode, r->Stderr} : std::pair{-1, std::string()};
  }
  std::string dir_;
  std::optional<std::string> home_;
};

TEST(UpdateSource, NamesTheChannelWithoutSecrets) {
  struct Case {
    std::string url, coordinator, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", "http://c:7080", "none"},
      {"///", "http://c:7080", "none"},
      {"http://c:7080/update/work", "http://c:7080", "coordinator"},
      {"http://c:7080/update/work//", "http://c:7080/", "coordinator"},
      {"http://c:7080/update/work", "", "http://c:7080/update/work"},
      {"http://c:7080/update/cli", "http://c:7080", "http://c:7080/update/cli"},
      {"https://bot:s3cret@dist.example/work/", "http://c:7080", "https://dist.example/work"},
      {"https://bot@dist.example/work", "http://c:7080", "https://dist.example/work"},
      {"not a url at all", "", "not a url at all"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(updateSource(c.url, c.coordinator), c.want) << c.url;
}

TEST_F(WorkStartTest, WorkRunnerConfigSetsTheThreeUpdateFields) {
  seat::Config cfg;
  cfg.Coordinator = "http://c:7080";
  cfg.UpdatePin = 1520;
  Flags flags;
  flags.UpdateURL = "http://c:7080/update/work";
  ASSERT_TRUE(workRunnerConfig(cfg, flags).has_value());
  EXPECT_EQ(cfg.UpdatePin, 1520);
  EXPECT_EQ(cfg.UpdateSource, "coordinator");
  EXPECT_EQ(cfg.UpdateBinary, "zelto-work");
  flags.UpdatePin = "0";
  ASSERT_TRUE(workRunnerConfig(cfg, flags).has_value());
  EXPECT_EQ(cfg.UpdatePin, 0);
  flags.UpdatePin = "01";
  auto bad = workRunnerConfig(cfg, flags);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "--update-pin \"01\" is not a build number: give a decimal build such as 1520, or 0 for no pin");
}

TEST_F(WorkStartTest, FlagDefaults) {
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(defaultConfigPath(), dir_ + "/.zelto/work.json");
  base::FlagSet fs("zelto-work");
  Flags flags;
  DefineFlags(fs, flags);
  ASSERT_TRUE(fs.Parse({}).has_value());
  EXPECT_EQ(flags.Config, dir_ + "/.zelto/work.json");
  EXPECT_EQ(flags.Addr, "127.0.0.1:7788");
  EXPECT_TRUE(flags.Contribute);
  EXPECT_FALSE(flags.NoBrowser);
  EXPECT_EQ(flags.UpdateInterval, std::chrono::hours(24));
  EXPECT_FALSE(flags.FreezeUpdates);
  unsetenv("HOME");
  EXPECT_EQ(defaultConfigPath(), "work.json");
}

TEST_F(WorkStartTest, TheProgramsExits) {
  auto [help_rc, help] = Run({"-h"});
  EXPECT_EQ(help_rc, 0);
  EXPECT_THAT(help, HasSubstr("local control-UI address (default \"127.0.0.1:7788\")"));
  EXPECT_THAT(help, HasSubstr("(default \"" + dir_ + "/.zelto/work.json\")"));
  EXPECT_THAT(help, HasSubstr("how often to check the update channel (default 24h0m0s)"));

  auto [missing_rc, missing] = Run({});
  EXPECT_EQ(missing_rc, 1);
  const std::string path = dir_ + "/.zelto/work.json";
  EXPECT_THAT(missing, HasSubstr(base::Sprintf(" load config %s: open config %q: open %s: no such file or directory\n",
                                               path, path, path)));
  EXPECT_THAT(missing, EndsWith(std::string(" ") + std::string(kCreateHint) + "\n"));

  Write(".zelto/work.json", R"({"name": "box", "coordinator": "http://127.0.0.1:9", "updatePin": 5})");
  auto [pin_rc, pin] = Run({"-update-pin", "+5"});
  EXPECT_EQ(pin_rc, 1);
  EXPECT_THAT(pin, EndsWith(" --update-pin \"+5\" is not a build number: give a decimal build such as 1520, or 0 for "
                            "no pin\n"));

  auto [bad_rc, bad] = Run({"-addr"});
  EXPECT_EQ(bad_rc, 2);
  EXPECT_THAT(bad, HasSubstr("flag needs an argument: -addr"));
}

// The file the hint suggests loads and makes a runner: the default port, and
// a model endpoint so that the runner has something to do.
TEST_F(WorkStartTest, TheCreateHintIsAFileThatStarts) {
  const std::string_view hint = kCreateHint;
  const std::size_t open = hint.find('{');
  ASSERT_NE(open, std::string_view::npos);
  const std::string json(hint.substr(open, hint.rfind('}') + 1 - open));
  EXPECT_THAT(json, HasSubstr("\"coordinator\":\"http://host:7000\""));
  setenv("HOME", dir_.c_str(), 1);  // the runner keeps its calibration there
  auto cfg = seat::LoadConfig(Write("hint.json", json));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto made = runner::NewRunner(*cfg);
  EXPECT_TRUE(made.has_value()) << made.error().Message();
}

}  // namespace
}  // namespace zk::workprog
