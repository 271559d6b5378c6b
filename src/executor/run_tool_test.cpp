#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/format.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"
#include "executor/executor_internal.h"
#include "executor/tools.h"

namespace zk::executor {
namespace {

using contain::namespaces;
using contain::overrideNamespacesForTest;
using contain::testing::Eventually;
using contain::testing::Exists;
using contain::testing::ScratchDir;
using contain::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string command(const std::string& c) { return "{\"command\":" + base::Quote(c) + "}"; }

// The run tool with namespaces as this machine gives them, and with them
// forced off: the tool's answers are the same.
class RunToolTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) overrideNamespacesForTest(base::NewError("forced off by the test"));
    std::filesystem::create_directories(ws());
  }
  void TearDown() override { overrideNamespacesForTest(std::nullopt); }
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

uid_t ownerOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A root runner's commands run as a user of their own: what one can reach.
class CommandUserSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    overrideNamespacesForTest(std::nullopt);
    if (::geteuid() != 0) GTEST_SKIP() << "only a root runner runs its commands as another user";
    if (!CommandUser()) {
      GTEST_SKIP() << "root's commands stay root here: "
                   << (namespaces().on ? namespaces().rootStays.Message() : namespaces().why.Message());
    }
  }
};

TEST_F(CommandUserSandbox, ACommandIsNotRootYetReachesWhatItIsGiven) {
  // Outside the temp dir, which every sandbox covers: a root-only file of
  // a folder on no list, and a file bound from under a folder closed to all
  // but root.
  ScratchDir dir("/var/tmp");
  ::chmod(dir.path().c_str(), 0755);
  WriteText(dir / "vault/secret", "root-only\n");
  ::chmod((dir / "vault").c_str(), 0700);
  ::chmod((dir / "vault/secret").c_str(), 0600);
  WriteText(dir / "closed/deeper/shared.txt", "bound for the command\n");
  ::chmod((dir / "closed").c_str(), 0700);
  std::filesystem::create_directories(dir / "ws");

  Sandbox sandbox;
  sandbox.View = contain::SystemView();
  sandbox.Workspace = dir / "ws";
  sandbox.Home = dir / "home";
  sandbox.Binds = {{dir / "closed/deeper/shared.txt", dir / "closed/deeper/shared.txt", false}};
  RunPolicy p;
  auto out =
      makeRun(p).Run(withSandbox(base::Context(), sandbox), dir / "ws",
                     R"({"command":"id -u; cat )" + dir / "closed/deeper/shared.txt" +
                         R"(; echo made > new.txt && echo wrote; cat /etc/shadow )" + dir / "vault/secret" + R"("})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, HasSubstr(base::Sprintf("\n%d\n", kCommandUID)));
  EXPECT_THAT(*out, HasSubstr("bound for the command"));
  EXPECT_THAT(*out, HasSubstr("wrote"));
  // The system's root-only files are in sight but closed; a folder of the
  // host's that is on no list does not exist inside.
  EXPECT_THAT(*out, HasSubstr("/etc/shadow: Permission denied"));
  EXPECT_THAT(*out, HasSubstr(dir / "vault/secret" + ": No such file or directory"));
  EXPECT_THAT(*out, Not(HasSubstr("root-only")));
  EXPECT_EQ(ownerOf(dir / "ws/new.txt"), kCommandUID);
  ASSERT_TRUE(TakeFromCommands(dir / "ws").has_value());
  EXPECT_EQ(ownerOf(dir / "ws/new.txt"), 0u);
}

}  // namespace
}  // namespace zk::executor
