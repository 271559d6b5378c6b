#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/format.h"
#include "contain/contain.h"
#include "contain/fixture_test.h"
#include "executor/executor_internal.h"
#include "executor/tools.h"

namespace zk::executor {
namespace {

using contain::testing::Eventually;
using contain::testing::Exists;
using contain::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string command(const std::string& c) { return "{\"command\":" + base::Quote(c) + "}"; }

// The run tool with namespaces as this machine gives them, and with them
// forced off: the tool's answers are the same.
class RunToolTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) overrideNamespaces(base::NewError("forced off by the test"));
    std::filesystem::create_directories(ws());
  }
  void TearDown() override { overrideNamespaces(std::nullopt); }
  ~RunToolTest() override { RemovePrivateHome(ws()); }

  std::string ws() const { return dir_ / "ws"; }
  Result<std::string> run(const std::string& cmd, RunPolicy policy = {}, const base::Context& ctx = base::Context()) {
    return makeRun(policy).Run(ctx, ws(), command(cmd));
  }

  ScratchDir dir_;
};

TEST_P(RunToolTest, ReturnsTheCommandItsOutputAndExitStatus) {
  struct Case {
    std::string cmd, want;
  };
  const std::vector<Case> cases = {
      {"echo hi; echo there >&2; exit 3", "$ echo hi; echo there >&2; exit 3\nhi\nthere\n\n[exit 3]"},
      {"printf x", "$ printf x\nx\n[exit 0]"},
      {"true", "$ true\n\n[exit 0]"},
      {"pwd", "$ pwd\n" + ws() + "\n\n[exit 0]"},
      // Inside namespaces the sandbox's own init reports a signal as 128 + its number.
      {"kill -9 $$", "$ kill -9 $$\n\n[exit " + std::string(GetParam() && namespaces().on ? "137" : "-1") + "]"},
  };
  for (const auto& c : cases) {
    auto out = run(c.cmd);
    ASSERT_TRUE(out) << c.cmd << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.cmd;
  }
}

TEST_P(RunToolTest, CutsTheOutputAtTheCap) {
  auto out = run("head -c 300000 /dev/zero | tr '\\0' y");
  ASSERT_TRUE(out) << out.error().Message();
  const std::string head = "$ head -c 300000 /dev/zero | tr '\\0' y\n";
  EXPECT_EQ(*out, head + std::string(262144, 'y') + "\n\u2026 [output truncated]\n[exit 0]");

  RunPolicy small;
  small.MaxOutputBytes = 4;
  auto cut = run("echo 12345", small);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "$ echo 12345\n1234\n\u2026 [output truncated]\n[exit 0]");
}

TEST_P(RunToolTest, RefusesProgramsOutsideTheAllowlist) {
  RunPolicy p;
  p.Allowed = {"git", "make"};
  auto refused = run("git status && touch made | less", p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "command not permitted: leading program \"touch\" is not in the allowlist");
  EXPECT_FALSE(Exists(ws() + "/made"));
  EXPECT_TRUE(
      makeRun(p).Run(base::Context(), ws(), "{\"command\":7}").error().Message().starts_with("invalid arguments: "));
}

TEST_P(RunToolTest, TimesOutDroppingTheOutput) {
  RunPolicy p;
  p.Timeout = std::chrono::seconds(1);
  auto out = run("echo partial; sleep 30", p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "command timed out after 1s");
}

TEST_P(RunToolTest, TheTasksCancelEndsTheCommandAsANormalResult) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, started = ws() + "/started"] {
    Eventually([&] { return Exists(started); });
    cancel();
  });
  auto out = run("echo before; touch started; sleep 30", {}, ctx);
  canceller.join();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "$ echo before; touch started; sleep 30\nbefore\n\n[exit -1]");
}

TEST_P(RunToolTest, SeesOnlyTheMinimalEnvironment) {
  ::setenv("ZK_WORKER_TOKEN", "tok-123", 1);
  auto out = run("echo \"[$ZK_WORKER_TOKEN]\"; echo \"home=$HOME\"");
  ::unsetenv("ZK_WORKER_TOKEN");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, HasSubstr("\n[]\n"));
  EXPECT_THAT(*out, Not(HasSubstr("tok-123")));
  EXPECT_THAT(*out, HasSubstr("\nhome=" + std::string(::getenv("HOME")) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Namespaces, RunToolTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("AsProbed") : std::string("Off");
});

}  // namespace
}  // namespace zk::executor
