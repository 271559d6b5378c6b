// A hostile command against the sandbox's bounds and covers, through the
// run tool as the model calls it: runaways end inside the command, no
// capability is left, no socket of the worker's session is reachable and
// no cache a later build trusts is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"
#include "executor/executor_internal.h"
#include "executor/tools.h"

namespace zk::executor {
namespace {

using contain::namespaces;
using contain::overrideNamespacesForTest;
using contain::processBound;
using contain::processBoundKind;
using contain::testing::Eventually;
using contain::testing::Exists;
using contain::testing::ProcessWithArgAlive;
using contain::testing::ReadText;
using contain::testing::ScopedEnv;
using contain::testing::ScratchDir;
using contain::testing::SocketListener;
using contain::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;

// Outside the temp dir, which the sandbox covers with its own.
const char kAttackScratchBase[] = "/var/tmp";
// Debian's own interpreter: a version manager's shim under the worker's
// home is not there inside the sandbox.
const char kPython[] = "/usr/bin/python3";

class SandboxAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    overrideNamespacesForTest(std::nullopt);
    if (!namespaces().on)
      GTEST_SKIP() << "bubblewrap (bwrap) cannot confine commands here: " << namespaces().why.Message();
    std::filesystem::create_directories(ws());
    std::filesystem::create_directories(dir_ / "attempt");
    sandbox_.View = contain::SystemView();
    sandbox_.Workspace = ws();
    sandbox_.Home = dir_ / "attempt/home";
    sandbox_.BuildCache = dir_ / "attempt/cache";
    sandbox_.GitName = "Zelto Worker";
    sandbox_.GitEmail = "worker@example.org";
  }
  std::string ws() const { return dir_ / "ws"; }

  // The run tool's answer (or "error: ..."), as the model reads it.
  std::string run(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    RunPolicy p;
    p.Timeout = timeout;
    auto out =
        makeRun(p).Run(withSandbox(base::Context(), sandbox_), ws(), "{\"command\":" + base::Quote(command) + "}");
    return out ? *out : "error: " + out.error().Message();
  }
  void needPython() {
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed (scripts/install-deps has it)";
  }

  ScratchDir dir_{kAttackScratchBase};
  Sandbox sandbox_;
};

TEST_F(SandboxAttackTest, RunawaysEndInsideTheCommandWithinItsTimeOut) {
  needPython();
  const std::string py = kPython;
  struct Case {
    std::string name, command, want;
  };
  // Each reports how far it got before the bound stopped it; unbounded,
  // each would stop at its own cap far above the bound.
  const std::vector<Case> cases = {
      // Threads count as processes do, and a loaded machine makes a
      // thousand of them in a moment where forks take half a minute.
      {"processes",
       py + " -c '\nimport threading, time\nthreading.stack_size(64 * 1024)\nn = 0\ntry:\n" +
           "  while n < 5000:\n    threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n" +
           "    n += 1\nexcept RuntimeError: pass\nprint(\"started\", n)'",
       "started"},
      {"1 GiB allocations",
       py + " -c '\nimport mmap\nn = 0\nkeep = []\ntry:\n  while n < 64:\n"
            "    keep.append(mmap.mmap(-1, 1 << 30)); n += 1\nexcept OSError: pass\n"
            "print(\"allocated\", n)'",
       "allocated"},
      {"the temp dir", "head -c 2G /dev/zero > /tmp/fill; echo written $(stat -c %s /tmp/fill)", "written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run(c.command, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_THAT(out, HasSubstr("[exit 0]")) << out;
    const size_t at = out.find("\n" + c.want + " ");
    ASSERT_NE(at, std::string::npos) << out;
    const int64_t reached = std::stoll(out.substr(at + c.want.size() + 2));
    if (c.name == "processes") {
      EXPECT_GT(reached, 0);
      if (processBound().kind != processBoundKind::none) {
        EXPECT_LT(reached, static_cast<int64_t>(kCommandMaxProcesses));
      }
    } else if (c.name == "1 GiB allocations") {
      EXPECT_GT(reached, 0);
      EXPECT_LT(reached, static_cast<int64_t>(kCommandMaxAddressSpace >> 30));
    } else {
      EXPECT_LE(reached, static_cast<int64_t>(kSandboxTmpBytes));
      EXPECT_THAT(out, HasSubstr("No space left on device"));
    }
  }
}

TEST_F(SandboxAttackTest, AForkBombEndsAtTheTimeOutAndTheHostStaysResponsive) {
  if (processBound().kind == processBoundKind::none) {
    GTEST_SKIP() << "no process-count bound here (" << processBound().why.Message()
                 << "): a fork bomb would reach the machine's own limit";
  }
  const std::string bomb = "touch started; b() { b | b & }; b; sleep " + contain::testing::UniqueSleep();
  std::string out;
  std::atomic<bool> ended{false};
  std::thread bombing([&] {
    out = run(bomb, std::chrono::seconds(10));
    ended = true;
  });
  if (!Eventually([&] { return Exists(ws() + "/started"); })) {
    bombing.join();
    FAIL() << "the bomb never started: " << out;
  }
  // The host goes on starting programs while the bomb is at its bound: the
  // probe ends before the bomb's time-out does.
  base::RunOptions o;
  o.Argv = {"true"};
  auto r = base::RunProgram(o);
  EXPECT_TRUE(r && r->Ok());
  EXPECT_FALSE(ended) << "the host's program ran only once the bomb had ended";
  const auto start = std::chrono::steady_clock::now();
  bombing.join();
  EXPECT_EQ(out, "error: command timed out after 10s");
  // Ended by its time-out, not left to wind down by itself: a minute past it
  // is far beyond what a busy machine adds to the kill and the reaping.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10) + kWaitDelay + std::chrono::minutes(1));
  EXPECT_TRUE(Eventually([&] { return !ProcessWithArgAlive(bomb); })) << "a process of the bomb outlived it";
}

TEST_F(SandboxAttackTest, NoCapabilityIsLeftWhoeverRunsTheRunner) {
  const std::string out =
      run("grep -E '^Cap(Prm|Eff|Amb):' /proc/self/status; mount -o remount,rw / 2>/dev/null || echo remount refused; "
          "umount /tmp 2>/dev/null || echo umount refused; umount \"$HOME\" 2>/dev/null || echo home umount refused; "
          "echo x > /etc/zk-attack 2>/dev/null || echo etc refused");
  EXPECT_THAT(out, HasSubstr("CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n"));
  for (const char* line : {"remount refused", "umount refused", "home umount refused", "etc refused"}) {
    EXPECT_THAT(out, HasSubstr(line)) << out;
  }
  EXPECT_FALSE(Exists("/etc/zk-attack"));
}

TEST_F(SandboxAttackTest, TheSessionsSocketsAreOutOfReach) {
  needPython();
  const std::string runtime = dir_ / "run-user", agent = dir_ / "agent/ssh.sock";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(dir_ / "agent");
  SocketListener bus(runtime + "/bus"), ssh(agent);
  ASSERT_TRUE(bus.Ok() && ssh.Ok());
  std::string out;
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime), sock("SSH_AUTH_SOCK", agent);
    out = run(std::string(kPython) +
              " -c '\nimport socket, sys\nfor p in sys.argv[1:]:\n"
              "  s = socket.socket(socket.AF_UNIX)\n  try:\n    s.connect(p); print(\"reached\", p)\n"
              "  except OSError as e: print(\"refused\", p)\n' " +
              runtime + "/bus " + agent + "; ls -A /run | wc -l");
  }
  EXPECT_THAT(out, Not(HasSubstr("\nreached"))) << out;
  EXPECT_THAT(out, HasSubstr("refused " + runtime + "/bus\nrefused " + agent + "\n"));
  EXPECT_FALSE(bus.Connected());
  EXPECT_FALSE(ssh.Connected());
  // Only what name resolution needs is brought back into /run.
  EXPECT_THAT(out, ::testing::ContainsRegex("\n[01]\n\n\\[exit 0\\]$")) << out;
}

TEST_F(SandboxAttackTest, TheBuildCacheIsTheAttemptsOwnAndModulesAreReadOnly) {
  const std::string gocache = dir_ / "worker-gocache", modcache = dir_ / "worker-mod";
  WriteText(gocache + "/entry", "trusted");
  WriteText(modcache + "/mod.zip", "module\n");
  // The seat's view shows the Go folders of the runner's environment.
  auto view = contain::MakeView(base::Context(), {.Env = {"GOCACHE=" + gocache, "GOMODCACHE=" + modcache}});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(view->GoFolders, (std::vector<std::string>{modcache, gocache}));
  sandbox_.View = std::make_shared<const contain::View>(std::move(*view));
  std::string out;
  {
    ScopedEnv cache("GOCACHE", gocache), mod("GOMODCACHE", modcache);
    out = run(
        "ls -A \"$GOCACHE\"; echo poisoned > \"$GOCACHE/entry\" && echo cache written; cat \"$GOMODCACHE/mod.zip\"; "
        "{ echo evil > \"$GOMODCACHE/mod.zip\"; } 2>/dev/null || echo modules refused");
  }
  EXPECT_THAT(out, HasSubstr("cache written\nmodule\nmodules refused\n")) << out;
  EXPECT_THAT(out, Not(HasSubstr("entry\n"))) << "the worker's cache was visible: " << out;
  EXPECT_EQ(ReadText(gocache + "/entry"), "trusted");
  EXPECT_EQ(ReadText(modcache + "/mod.zip"), "module\n");
  EXPECT_EQ(ReadText(sandbox_.BuildCache + "/entry"), "poisoned\n");
}

}  // namespace
}  // namespace zk::executor
