/*
 * Each containment test builds a bash command with the fixture's prepare, runs it through
 * RunGrouped and checks its output, error and surviving processes; it runs once per mode, so one
 * body sets the same expectations with namespaces, without them and with no sandbox at all. SetUp
 * picks the mode through a process-wide override, which must be in place before prepare calls
 * Confine and is undone in TearDown. Scripts signal progress by touching files in the workspace,
 * and long sleeps carry unique arguments so that a survivor can be found among the host's
 * processes.
 */
#include "contain/contain.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using testing::Eventually;
using testing::Exists;
using ::testing::HasSubstr;
using testing::ProcessWithArgAlive;
using testing::ScratchDir;
using ::testing::StartsWith;
using testing::UniqueSleep;
using testing::WriteText;

// How a command is contained: as a process tree only (no sandbox asked
// for), with a sandbox whose namespaces are forced off, or with namespaces.
enum class mode { tree, fallback, namespaces };

// These become the suffix of each test's name, as in
// Modes/ContainTest.RunsUnderTheLimits/NamespacesOff, so they must be unique and keep to letters
// and digits.
std::string modeName(const ::testing::TestParamInfo<mode>& info) {
  switch (info.param) {
    case mode::tree:
      return "ProcessTree";
    case mode::fallback:
      return "NamespacesOff";
    case mode::namespaces:
      return "Namespaces";
  }
  return "?";
}

class ContainTest : public ::testing::TestWithParam<mode> {
 protected:
  // Tree mode sets no override, since prepare asks for no sandbox there. A skip returns before the
  // workspace is made; TearDown still runs after it.
  void SetUp() override {
    if (GetParam() == mode::fallback) overrideNamespacesForTest(base::NewError("forced off by the test"));
    if (GetParam() == mode::namespaces) {
      overrideNamespacesForTest(std::nullopt);
      namespaceState ns = namespaces();
      if (!ns.on) GTEST_SKIP() << "bubblewrap (bwrap) cannot confine commands here: " << ns.why.Message();
    }
    std::filesystem::create_directories(ws());
  }
  void TearDown() override { overrideNamespacesForTest(std::nullopt); }

  // The private home lies outside the workspace, named by a hash of its path, so removing dir_
  // would leave it behind. The destructor's body runs before dir_ is destroyed, while ws() can
  // still name the path.
  ~ContainTest() override { RemovePrivateHome(ws()); }
  std::string ws() const { return dir_ / "ws"; }

  // A bash command in the workspace, contained as the mode says.
  // A network of its own when unshare_net (a sandbox only).
  void prepare(ContainedCommand& cmd, const std::string& script, bool unshare_net = false) {
    cmd.Argv = {"bash", "-c", script};
    cmd.Env = {"PATH=" + std::string(::getenv("PATH")), "HOME=" + (dir_ / "home")};
    cmd.Dir = ws();
    if (GetParam() != mode::tree) {
      Sandbox sandbox;
      sandbox.View = SystemView();
      sandbox.Workspace = ws();
      sandbox.GitName = "Zelto Worker";
      sandbox.GitEmail = "worker@example.org";
      sandbox.UnshareNet = unshare_net;
      // Kept rather than asserted, because one test expects a refusal. Several tests change Argv,
      // Dir, Env or ExtraFds after prepare returns and expect the change to take effect, so
      // Confine must not fix those values early.
      confined_ = Confine(cmd, sandbox);
    }
    cmd.WaitDelay = ApplyProcessGroup(cmd);
  }

  // Confine's answer from the last prepare; tree mode never assigns it.
  Result<> confined_;

  ScratchDir dir_;
};

// The expected order, out, err, more, holds only if both streams feed one buffer as they are
// written. The fallback's added reason must still leave the ExitError reachable through base::As.
TEST_P(ContainTest, CollectsCombinedOutputAndTheExitStatus) {
  ContainedCommand cmd;
  prepare(cmd, "echo out; echo err >&2; echo more; exit 3");
  auto [out, err] = RunGrouped(cmd);
  EXPECT_EQ(out.Data, "out\nerr\nmore\n");
  EXPECT_FALSE(out.Truncated);
  ASSERT_TRUE(err);
  const auto* exit = base::As<ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->ExitCode(), 3);
  if (GetParam() == mode::fallback) {
    EXPECT_EQ(err.Message(), "exit status 3 (ran WITHOUT namespace isolation: forced off by the test)");
  } else {
    EXPECT_EQ(err.Message(), "exit status 3");
  }
  EXPECT_GT(cmd.State().Pid, 0);
  EXPECT_EQ(cmd.State().ExitCode, 3);
}

// The command writes 100000 bytes against a cap of 1000 and must still end without error: output
// past the cap has to be read and dropped, since a closed pipe would kill tr.
TEST_P(ContainTest, KeepsOnlyTheCapAndSaysMoreCame) {
  ContainedCommand cmd;
  prepare(cmd, "head -c 100000 /dev/zero | tr '\\0' x");
  auto [out, err] = RunGrouped(cmd, 1000);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Data, std::string(1000, 'x'));
  EXPECT_TRUE(out.Truncated);
}

// setsid takes the child out of the command's process group, so a signal to that group alone would
// miss it. The main shell waits for the started file, which is touched after the new session
// exists.
TEST_P(ContainTest, ASetsidChildOfAnExitedCommandIsGoneWhenTheCallReturns) {
  const std::string marker = UniqueSleep();
  ContainedCommand cmd;
  prepare(cmd, "setsid bash -c 'touch started; exec sleep " + marker +
                   "' & while [ ! -e started ]; do sleep 0.01; done; echo main done");
  auto [out, err] = RunGrouped(cmd);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Data, "main done\n");
  EXPECT_FALSE(ProcessWithArgAlive(marker));
}

TEST_P(ContainTest, ADoubleForkedDaemonDies) {
  const std::string marker = UniqueSleep();
  ContainedCommand cmd;
  // The daemon lets go of the output first, so the end of the output says nothing about whether it
  // is still alive.
  prepare(cmd, "( ( exec >/dev/null 2>&1 </dev/null; touch started; exec sleep " + marker +
                   " ) & ); while [ ! -e started ]; do sleep 0.01; done");
  auto [out, err] = RunGrouped(cmd);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(ProcessWithArgAlive(marker));
}

// An ignored TERM stays ignored across exec, so the sleep shrugs it off too, and it keeps the
// inherited output open. Only KILL ends it, hence exit code -1.
TEST_P(ContainTest, CancelEndsATermIgnoringGrandchildHoldingTheOutput) {
  const std::string marker = UniqueSleep();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ContainedCommand cmd;
  prepare(cmd,
          "bash -c 'trap \"\" TERM; echo child; touch started; exec sleep " + marker + "' & sleep " + UniqueSleep());
  cmd.ctx = ctx;
  // Cancels only once started exists; the script echoes child before touching it, so that line is
  // sure to be in the output.
  std::thread canceller([&, started = ws() + "/started"] {
    Eventually([&] { return Exists(started); });
    cancel();
  });
  auto [out, err] = RunGrouped(cmd);
  canceller.join();
  ASSERT_TRUE(err);
  const auto* exit = base::As<ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->ExitCode(), -1);
  EXPECT_THAT(err.Message(), StartsWith("signal: killed"));
  EXPECT_EQ(out.Data, "child\n");
  EXPECT_FALSE(ProcessWithArgAlive(marker));
}

TEST_P(ContainTest, ACancelAfterTheEndAddsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ContainedCommand cmd;
  prepare(cmd, "echo fine");
  cmd.ctx = ctx;
  auto [out, err] = RunGrouped(cmd);
  cancel();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Data, "fine\n");
  EXPECT_TRUE(cmd.State().Success());

  // Cancelled before it starts: nothing runs.
  ContainedCommand late;
  prepare(late, "touch ran");
  late.ctx = ctx;
  auto [late_out, late_err] = RunGrouped(late);
  EXPECT_TRUE(base::Is(late_err, base::ErrCanceled()));
  EXPECT_FALSE(Exists(ws() + "/ran"));
  EXPECT_EQ(late.State().Pid, 0);
}

TEST_P(ContainTest, RunsUnderTheLimits) {
  ContainedCommand cmd;
  prepare(cmd, "ulimit -c; ulimit -n; ulimit -f");
  auto [out, err] = RunGrouped(cmd);
  ASSERT_FALSE(err) << err.Message();
  struct rlimit files;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The runner's own hard limit wins where it is lower than the constant.
  const auto want_files = std::min<uint64_t>(kCommandMaxOpenFiles, files.rlim_max);
  // bash prints the file size limit in units of 1024 bytes: a bound of 1 GiB would show as
  // 1048576.
  EXPECT_EQ(out.Data, base::Sprintf("0\n%d\n%d\n", want_files, kCommandMaxFileSize / 1024));
}

// ls gets the lowest free descriptor, so a 3 with nothing after it means that none of the runner's
// came through.
TEST_P(ContainTest, GetsExactlyItsEnvironmentAndNoneOfTheRunnersDescriptors) {
  ::setenv("ZK_RUNNER_SECRET", "hunter2", 1);
  ContainedCommand cmd;
  prepare(cmd, "echo \"[$ZK_RUNNER_SECRET]\"; ls /proc/self/fd | sort -n | tr '\\n' ' '");
  cmd.Env.push_back("ONLY=this");
  auto [out, err] = RunGrouped(cmd);
  ::unsetenv("ZK_RUNNER_SECRET");
  ASSERT_FALSE(err) << err.Message();
  // 0-2, and the one ls opened to list them.
  EXPECT_EQ(out.Data, "[]\n0 1 2 3 ");
}

TEST_P(ContainTest, GivesExtraDescriptorsInOrder) {
  ScratchDir files;
  const std::string path = files / "extra.txt";
  WriteText(path, "from the runner");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ContainedCommand cmd;
  prepare(cmd, "cat <&4");
  // Entry i becomes descriptor 3 + i: null_fd is 3 and fd is 4, the one the script reads.
  cmd.ExtraFds = {null_fd, fd};
  auto [out, err] = RunGrouped(cmd);
  ::close(fd);
  ::close(null_fd);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Data, "from the runner");
}

TEST_P(ContainTest, RefusesOutputAlreadySetBeforeAnyStart) {
  OutputBuffer mine;
  for (bool stdout_set : {true, false}) {
    ContainedCommand cmd;
    prepare(cmd, "touch ran");
    (stdout_set ? cmd.Stdout : cmd.Stderr) = &mine;
    auto [out, err] = RunGrouped(cmd);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), stdout_set ? "exec: Stdout already set" : "exec: Stderr already set");
    EXPECT_FALSE(Exists(ws() + "/ran"));
  }
}

// None of the first two failures may be an ExitError, which is how a caller tells a command that
// never started from one that ran and failed.
TEST_P(ContainTest, ReportsStartFailures) {
  {
    ContainedCommand cmd;
    prepare(cmd, "true");
    cmd.Dir = ws() + "/missing";
    auto [out, err] = RunGrouped(cmd);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "chdir " + ws() + "/missing: no such file or directory");
    EXPECT_EQ(base::As<ExitError>(err), nullptr);
  }
  {
    WriteText(ws() + "/not-executable", "#!/bin/sh\n");
    ContainedCommand cmd;
    prepare(cmd, "");
    cmd.Argv = {ws() + "/not-executable"};
    auto [out, err] = RunGrouped(cmd);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("not-executable"));
    EXPECT_EQ(base::As<ExitError>(err), nullptr);
  }
  {
    ContainedCommand cmd;
    prepare(cmd, "");
    cmd.Argv = {"zk-no-such-program"};
    auto [out, err] = RunGrouped(cmd);
    EXPECT_TRUE(base::Is(err, base::ErrExecNotFound()));
  }
}

TEST_P(ContainTest, ANetworkOfItsOwnIsNeverSilentlyDropped) {
  if (GetParam() == mode::tree) return;  // asked for through a sandbox only
  ContainedCommand cmd;
  // tail skips the table's two header lines, and cut and tr leave bare interface names; a new
  // network namespace has just lo.
  prepare(cmd, "touch ran; tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '", true);
  if (GetParam() == mode::namespaces) {
    ASSERT_TRUE(confined_) << confined_.error().Message();
    auto [out, err] = RunGrouped(cmd);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out.Data, "lo\n");
  } else {
    // Confine itself must refuse, before there is anything to run.
    ASSERT_FALSE(confined_);
    const Error err = confined_.error();
    EXPECT_EQ(err.Message(),
              "process containment failed, command not run: a network of its own needs namespaces: forced off by the "
              "test");
    EXPECT_FALSE(Exists(ws() + "/ran"));
  }
}

// SIGKILL gives the forked runner no chance to clean up, so the tree's end cannot depend on code
// in it. The markers are made before the fork so that both processes know them.
TEST_P(ContainTest, KillingTheStartingProcessEndsTheTree) {
  const std::string marker = UniqueSleep();
  const std::string child_marker = UniqueSleep();
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    // A runner as the programs are: not dumpable.
    base::SetNotDumpable();
    ContainedCommand cmd;
    prepare(cmd, "setsid bash -c 'touch started; exec sleep " + marker + "' & sleep " + child_marker);
    auto [out, err] = RunGrouped(cmd);
    ::_exit(err ? 1 : 0);
  }
  // Waits for both branches of the tree, and the result is asserted only after the runner is
  // killed and reaped, so a failed start leaves no child behind.
  const bool started = Eventually([&] { return Exists(ws() + "/started") && ProcessWithArgAlive(child_marker); });
  ::kill(runner, SIGKILL);
  int status;
  ::waitpid(runner, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(Eventually([&] { return !ProcessWithArgAlive(marker) && !ProcessWithArgAlive(child_marker); }));
}

INSTANTIATE_TEST_SUITE_P(Modes, ContainTest, ::testing::Values(mode::tree, mode::fallback, mode::namespaces), modeName);

// Filling the cap exactly (3 + 2 = 5) is not truncation, nor is an empty append to a full buffer;
// the first byte dropped is.
TEST(OutputBuffer, KeepsTheCap) {
  OutputBuffer b(5);
  b.Append("abc");
  EXPECT_FALSE(b.Truncated);
  b.Append("de");
  EXPECT_FALSE(b.Truncated);
  b.Append("");
  EXPECT_FALSE(b.Truncated);
  b.Append("f");
  EXPECT_EQ(b.Data, "abcde");
  EXPECT_TRUE(b.Truncated);
}

}  // namespace
}  // namespace zk::contain
