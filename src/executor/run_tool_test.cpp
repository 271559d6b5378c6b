/*
 * Calls the run tool with JSON arguments, as its caller would, and compares the text or error that
 * comes back. The parameterized tests run once with the namespaces the machine offers and once
 * with them forced off, through an override that outlives a single test and so has to be cleared.
 * The later tests need root or working namespaces and skip without them. They pass a Sandbox to
 * the tool through the context, then check both what the command printed and what it left on the
 * host.
 */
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

// Quoting lets a command carry double quotes and backslashes through the JSON, as the tr '\0'
// command below needs.
std::string command(const std::string& c) { return "{\"command\":" + base::Quote(c) + "}"; }

// The run tool with namespaces as this machine gives them, and with them
// forced off: the tool's answers are the same.
class RunToolTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // With the parameter true nothing is forced, so these tests may still run without namespaces
    // if the probe found none.
    if (!GetParam()) overrideNamespacesForTest(base::NewError("forced off by the test"));
    std::filesystem::create_directories(ws());
  }
  void TearDown() override { overrideNamespacesForTest(std::nullopt); }
  // The body of a destructor runs before dir_ is destroyed, so the workspace still exists here.
  // That matters because the private home's name is a hash of the workspace's resolved path, which
  // can no longer be resolved once the directory is gone.
  ~RunToolTest() override { RemovePrivateHome(ws()); }

  std::string ws() const { return dir_ / "ws"; }
  Result<std::string> run(const std::string& cmd, RunPolicy policy = {}, const base::Context& ctx = base::Context()) {
    return makeRun(policy).Run(ctx, ws(), command(cmd));
  }

  ScratchDir dir_;
};

// The exact comparison fixes the layout: the command after "$ ", its output with stderr merged in,
// a newline, then the status. Output that ends in its own newline, as echo's does, therefore
// leaves a blank line before the status, while printf x leaves none.
TEST_P(RunToolTest, ReturnsTheCommandItsOutputAndExitStatus) {
  struct Case {
    std::string cmd, want;
  };
  // For the last case, signal 9 gives 128 + 9 = 137 under the sandbox's init; without namespaces
  // the tool reports -1.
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

// The default cap is 262144 bytes, so 37856 of the 300000 are dropped. The status is still 0:
// reaching the cap does not end the command.
TEST_P(RunToolTest, CutsTheOutputAtTheCap) {
  auto out = run("head -c 300000 /dev/zero | tr '\\0' y");
  ASSERT_TRUE(out) << out.error().Message();
  const std::string head = "$ head -c 300000 /dev/zero | tr '\\0' y\n";
  EXPECT_EQ(*out, head + std::string(262144, 'y') + "\n\u2026 [output truncated]\n[exit 0]");

  RunPolicy small;
  // The cap counts only the command's output, not the echoed command line: of the six bytes
  // "12345\n" the first four stay.
  small.MaxOutputBytes = 4;
  auto cut = run("echo 12345", small);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "$ echo 12345\n1234\n\u2026 [output truncated]\n[exit 0]");
}

TEST_P(RunToolTest, RefusesProgramsOutsideTheAllowlist) {
  RunPolicy p;
  p.Allowed = {"git", "make"};
  // Each program in the list or pipe is checked, not just the first: git passes, and touch is the
  // first one refused. The absent file shows that the refusal came before touch could run.
  auto refused = run("git status && touch made | less", p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "command not permitted: leading program \"touch\" is not in the allowlist");
  EXPECT_FALSE(Exists(ws() + "/made"));
  EXPECT_TRUE(
      makeRun(p).Run(base::Context(), ws(), "{\"command\":7}").error().Message().starts_with("invalid arguments: "));
}

// Unlike a cancel, a time-out is an error, and its message carries nothing of what was already
// printed.
TEST_P(RunToolTest, TimesOutDroppingTheOutput) {
  RunPolicy p;
  p.Timeout = std::chrono::seconds(1);
  auto out = run("echo partial; sleep 30", p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "command timed out after 1s");
}

TEST_P(RunToolTest, TheTasksCancelEndsTheCommandAsANormalResult) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Waiting for the file makes the cancel land after "before" was printed, since the command
  // creates it only after the echo. Cancelling sooner could lose the output the test expects.
  std::thread canceller([&, started = ws() + "/started"] {
    Eventually([&] { return Exists(started); });
    cancel();
  });
  auto out = run("echo before; touch started; sleep 30", {}, ctx);
  // Joined ahead of the assertions, because a failing ASSERT returns at once and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "$ echo before; touch started; sleep 30\nbefore\n\n[exit -1]");
}

TEST_P(RunToolTest, SeesOnlyTheMinimalEnvironment) {
  ::setenv("ZK_WORKER_TOKEN", "tok-123", 1);
  // The brackets make an absent variable visible as a line of its own, "[]".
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

// A failed lstat gives the highest uid_t rather than 0, so a missing file cannot pass as root's.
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
    // The reason to print depends on the case: rootStays when namespaces are on, why when they are
    // off.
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
  // "wrote" is printed only if creating new.txt succeeded. The closing cat fails on both of its
  // files, and the tool still returns a result, not an error.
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
  // The new file belongs to the command's user on the host too, until TakeFromCommands hands it
  // back to root.
  EXPECT_EQ(ownerOf(dir / "ws/new.txt"), kCommandUID);
  ASSERT_TRUE(TakeFromCommands(dir / "ws").has_value());
  EXPECT_EQ(ownerOf(dir / "ws/new.txt"), 0u);
}

// A checkout with a secret in its URL made in a folder the seat shows,
// between two commands and while one runs: neither gives it to the model.
TEST(RunToolView, ACheckoutThatAppearsInAShownFolderNeverReachesTheModel) {
  overrideNamespacesForTest(std::nullopt);
  if (!NamespacesOn()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  ScratchDir dir("/var/tmp");
  ::chmod(dir.path().c_str(), 0755);
  const std::string shown = dir / "shown", ws = dir / "ws";
  WriteText(shown + "/README", "readme\n");
  std::filesystem::create_directories(ws);
  ASSERT_TRUE(GiveToCommands(ws).has_value());
  // The view is made before either checkout exists, so it cannot have known about them; all three
  // commands share it.
  auto view = contain::MakeView(base::Context(), {.ReadOnlyPaths = {shown}});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  Sandbox sandbox;
  sandbox.View = std::make_shared<const contain::View>(std::move(*view));
  sandbox.Workspace = ws;
  sandbox.Home = dir / "home";
  const base::Context ctx = withSandbox(base::Context(), sandbox);
  const Tool tool = makeRun({});
  // Lays out by hand just enough of a repository, with the checkout's name in its password so that
  // each check can look for its own secret.
  auto clone = [&](const std::string& name) {
    WriteText(shown + "/" + name + "/.git/config",
              "[remote \"origin\"]\n\turl = http://bot:pw-" + name + "@127.0.0.1:1/o.git\n");
    for (const char* d : {"objects", "refs"}) std::filesystem::create_directories(shown + "/" + name + "/.git/" + d);
    WriteText(shown + "/" + name + "/.git/HEAD", "ref: refs/heads/main\n");
  };

  // Shows that the folder is readable inside, so that the secret's absence later is not merely a
  // folder that was never shown.
  auto first = tool.Run(ctx, ws, command("cat " + shown + "/README"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(*first, HasSubstr("readme"));
  clone("between");
  auto next = tool.Run(ctx, ws, command("cat " + shown + "/between/.git/config; echo end"));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_THAT(*next, HasSubstr("\nend\n"));
  EXPECT_THAT(*next, Not(HasSubstr("pw-between")));

  // Starts as a failure with other text, so a command that never ran cannot satisfy the checks on
  // the message.
  Result<std::string> during = base::Fail(base::NewError("not run"));
  std::thread running([&] {
    during = tool.Run(ctx, ws,
                      command("touch started; while [ ! -e " + shown + "/ready ]; do sleep 0.05; done; cat " + shown +
                              "/during/.git/config"));
  });
  // Only recorded here: the checkout and the ready file must still be made, or the command's loop
  // would go on until its time-out, and the thread must be joined before an ASSERT may return.
  const bool started = Eventually([&] { return Exists(ws + "/started"); });
  clone("during");
  WriteText(shown + "/ready", "");
  running.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(during.has_value()) << *during;
  EXPECT_THAT(during.error().Message(), HasSubstr("the command's output is withheld: what no command may see appeared "
                                                  "in a shown folder while it ran"));
  EXPECT_THAT(during.error().Message(), Not(HasSubstr("pw-during")));
  (void)TakeFromCommands(ws);
  RemovePrivateHome(ws);
}

}  // namespace
}  // namespace zk::executor
