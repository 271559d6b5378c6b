#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/disk_usage.h"
#include "contain/fixture_test.h"
#include "contain/shepherd_internal.h"

namespace zk::contain {
namespace {

using testing::ForkedGroup;
using testing::ScratchDir;

constexpr off_t kChainHeld = off_t{8} << 20;

// A cgroup of this test's own under each hierarchy this machine freezes
// with (cgroup2, the v1 freezer) where this user may make one; removed at
// the end.
class freezableCgroups {
 public:
  freezableCgroups() {
    auto mounts = base::ReadFile("/proc/self/mountinfo");
    auto own = base::ReadFile("/proc/self/cgroup");
    if (!mounts || !own) return;
    for (auto line : base::TextLines(*mounts)) {
      auto f = base::Fields(line);
      size_t dash = 0;
      while (dash < f.size() && f[dash] != "-") ++dash;
      if (dash < 5 || dash + 3 > f.size()) continue;
      const bool unified = f[dash + 1] == "cgroup2";
      const bool v1 =
          f[dash + 1] == "cgroup" && ("," + std::string(f[dash + 3]) + ",").find(",freezer,") != std::string::npos;
      if (!unified && !v1) continue;
      for (auto l : base::TextLines(*own)) {
        const size_t a = l.find(':'), b = l.find(':', a + 1);
        const std::string ctl = "," + std::string(l.substr(a + 1, b - a - 1)) + ",";
        if (unified ? !l.starts_with("0::") : ctl.find(",freezer,") == std::string::npos) continue;
        const std::string dir = std::string(f[4]) + std::string(l.substr(b + 1)) + "/zk-freeze-test-" +
                                std::to_string(::getpid()) + (unified ? "-v2" : "-v1");
        if (::mkdir(dir.c_str(), 0755) == 0) made_.push_back({dir, unified});
      }
    }
  }
  ~freezableCgroups() {
    // Emptied as the kernel lets go of the processes killed in it.
    for (const auto& c : made_) {
      for (int round = 0; round < 500 && ::rmdir(c.Dir.c_str()) != 0 && errno == EBUSY; ++round) {
        ::poll(nullptr, 0, 10);
      }
    }
  }
  const std::vector<FreezerCgroup>& Made() const { return made_; }

 private:
  std::vector<FreezerCgroup> made_;
};

// Whether the cgroup reads thawed.
bool thawed(const FreezerCgroup& c) {
  auto state = base::ReadFile(c.Dir + (c.Unified ? "/cgroup.events" : "/freezer.state"));
  if (!state) return false;
  return c.Unified ? state->find("frozen 0") != std::string::npos : state->starts_with("THAWED");
}

// A chain of processes in the cgroup given (none: ""), each forking the
// next and exiting, at once or after pause, handing down a file with no
// name kChainHeld allocated; below a first process that adopts and reaps
// them. All of them end with their process group when it is destroyed.
ForkedGroup holderChain(const std::string& top, const FreezerCgroup& cgroup,
                        std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  const std::string held = top + "/chained", procs = cgroup.Dir.empty() ? "" : cgroup.Dir + "/cgroup.procs";
  return ForkedGroup([&, pause] {
    if (!procs.empty() && writeSmallFile(procs.c_str(), "0") != 0) ::_exit(2);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::signal(SIGCHLD, SIG_IGN);
    const int fd = ::open(held.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0 || ::unlink(held.c_str()) != 0 || ::posix_fallocate(fd, 0, kChainHeld) != 0) ::_exit(2);
    if (::fork() == 0) {
      // A fork refused for a moment is tried again: the chain never ends.
      for (;;) {
        if (pause.count() > 0) ::usleep(static_cast<useconds_t>(pause.count()));
        if (::fork() > 0) ::_exit(0);
      }
    }
    ::close(fd);
  });
}

// Between its forks a link of a paced chain waits: stopped by signal, it
// is held within the bound on any machine.
constexpr std::chrono::microseconds kPaced{2000};

// Frozen in a cgroup, or stopped by signal where it pauses between forks,
// the chain is held still for every read, and every read finds the file.
// Stopped by signal, a chain that never pauses may outrun the signals (one
// sent to a process does not reach the fork it is in): a read then says
// it could not hold it still, and never gives a picture without the file.
TEST(DiskFreeze, AChainOfHoldersIsReadHeldStillEveryTime) {
  ScratchDir dir;
  const std::string top = dir / "top";
  std::filesystem::create_directories(top);
  freezableCgroups cgroups;
  struct row {
    std::string name;
    FreezerCgroup cgroup;
    std::chrono::microseconds pause;
  };
  std::vector<row> rows = {{"no cgroup, paced", {}, kPaced}, {"no cgroup, never pausing", {}, {}}};
  for (const auto& c : cgroups.Made()) rows.push_back({c.Unified ? "cgroup2" : "the v1 freezer", c, {}});
  if (rows.size() == 2) std::printf("only the rows without a cgroup: this user may make none to freeze\n");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const ForkedGroup chain = holderChain(top, r.cgroup, r.pause);
    ASSERT_TRUE(chain.Ready());
    CommandTally tally;
    tally.Add(chain.Pid(), r.cgroup);
    const bool frozen = !r.cgroup.Dir.empty(), surely = frozen || r.pause.count() > 0;
    for (int read = 0; read < 5; ++read) {
      const HeldUsage held = tally.HeldUnnamed({top});
      EXPECT_EQ(held.Frozen, frozen);
      if (surely) {
        EXPECT_EQ(held.Stopped, !frozen);
        EXPECT_FALSE(held.Unsteady);
      } else {
        EXPECT_NE(held.Stopped, held.Unsteady) << "held and unsteady at once, or neither";
      }
      // Held still, every read finds it.
      if (held.Frozen || held.Stopped) {
        EXPECT_GE(held.Bytes, static_cast<uint64_t>(kChainHeld));
      }
      if (frozen) {
        EXPECT_TRUE(thawed(r.cgroup)) << "left frozen after the read";
      }
    }
  }
}

// A cgroup the tally cannot freeze (gone, or never made) leaves the tree
// stopped by signal, never taken for one frozen.
TEST(DiskFreeze, ACgroupThatCannotBeFrozenIsHeldByASignal) {
  ScratchDir dir;
  const std::string top = dir / "top";
  std::filesystem::create_directories(top);
  const ForkedGroup chain = holderChain(top, {}, kPaced);
  ASSERT_TRUE(chain.Ready());
  for (const bool unified : {true, false}) {
    CommandTally tally;
    tally.Add(chain.Pid(), {dir / "no-such-cgroup", unified});
    const HeldUsage held = tally.HeldUnnamed({top});
    EXPECT_FALSE(held.Frozen);
    EXPECT_TRUE(held.Stopped);
    EXPECT_GE(held.Bytes, static_cast<uint64_t>(kChainHeld));
  }
}

}  // namespace
}  // namespace zk::contain
