#include "contain/disk_verdict.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contain/disk_guard.h"
#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using testing::ScratchDir;

constexpr uid_t kNobody = 65534;

// A child of this process that makes itself non-dumpable (unreadable to
// any user but a privileged one), says so and waits to be killed.
pid_t unreadableChild() {
  int made[2];
  if (::pipe(made) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    (void)!::write(made[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(made[1]);
  char c;
  const bool ready = child > 0 && ::read(made[0], &c, 1) == 1;
  ::close(made[0]);
  return ready ? child : -1;
}

void endChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs body in a child process as a user that may not read another
// process's files once it is non-dumpable (nobody when this is root);
// body's answer is its exit code, 0 for as expected.
int asUnprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// The verdict over the measured folder, listing this process as the
// shepherd of its commands.
DiskVerdict verdictHere(const std::string& top) {
  auto tally = std::make_shared<CommandTally>();
  tally->Add(::getpid());
  return DiskVerdict({top}, tally, {.Bytes = 1 << 20, .MaxEntries = 100, .MaxDepth = 8, .FreeSpaceSlack = 0});
}

class DiskVerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = dir_ / "top";
    std::filesystem::create_directories(top_);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(top_.c_str(), 0777);
  }
  ScratchDir dir_;
  std::string top_;
};

TEST_F(DiskVerdictTest, AZombieChildHoldsNothingAndIsNeverUnreadable) {
  const int got = asUnprivileged([&] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Ended and left unreaped, as a command that never waits leaves it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) return 2;
    DiskVerdict v = verdictHere(top_);
    for (int poll = 0; poll < 3; ++poll) {
      const DiskFinding f = v.Measure();
      if (f.Unreadable != 0) return 3;
      if (f.Over != DiskOver::None) return 4;
    }
    return 0;
  });
  EXPECT_EQ(got, 0) << "2: the child did not end; 3: the zombie read as unreadable; 4: the verdict ended it";
}

TEST_F(DiskVerdictTest, UnreadableProcessesAreJudgedAsASet) {
  // Each row: whether an unreadable child lives at each poll (a new one
  // each time), and the poll at which the verdict ends the commands (-1:
  // never).
  struct row {
    std::string name;
    std::vector<bool> unreadable;
    int endsAt;
  };
  const std::vector<row> rows = {
      {"a different process unreadable at each poll", {true, true}, 1},
      {"one poll unreadable, then none, then one", {true, false, true}, -1},
      {"none", {false, false, false}, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int got = asUnprivileged([&] {
      DiskVerdict v = verdictHere(top_);
      for (size_t poll = 0; poll < r.unreadable.size(); ++poll) {
        const pid_t child = r.unreadable[poll] ? unreadableChild() : 0;
        if (child < 0) return 2;
        const DiskFinding f = v.Measure();
        if (child > 0) endChild(child);
        if (f.Unreadable != (r.unreadable[poll] ? 1u : 0u)) return 3;
        const bool ends = static_cast<int>(poll) == r.endsAt;
        if ((f.Over == DiskOver::Unreadable) != ends) return ends ? 4 : 5;
      }
      return 0;
    });
    EXPECT_EQ(got, 0) << "2: no child; 3: the count of unreadable processes; 4: not ended; 5: ended too soon";
  }
}

// A folder in the measured tree that this user can neither read nor open
// for the read (another user's) ends the run at once, named, never taken
// for empty.
TEST_F(DiskVerdictTest, AFolderTheMeasureCannotReadEndsTheRunNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder the walking user cannot open";
  const std::string closed = top_ + "/closed";
  std::filesystem::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  const int got = asUnprivileged([&] {
    DiskVerdict v = verdictHere(top_);
    const DiskFinding f = v.Measure();
    if (f.Over != DiskOver::Unseen || f.Unseen != closed) return 2;
    const DiskSubject subject{
        .Lead = "over: ", .Folder = "its folder", .Processes = "", .Run = "", .Limit = "", .Tail = ""};
    const std::string why = DiskOverText(subject, f);
    return why == "over: the measure of its folder could not read " + closed +
                       " (permission denied), and what it cannot see is not taken for empty"
               ? 0
               : 3;
  });
  EXPECT_EQ(got, 0) << "2: not ended for the folder; 3: the text";
}

}  // namespace
}  // namespace zk::contain
