#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/fixture_test.h"
#include "contain/hold_internal.h"

namespace zk::contain {
namespace {

void* spin(void*) {
  volatile uint64_t n = 0;
  for (;;) n = n + 1;
  return nullptr;
}

// A first process of a group of its own (a shepherd's stand-in: never
// stopped) above two busy processes, one with busy threads, and a chain
// that forks the next holder now and then; all of them killed with the
// group when it is destroyed.
class busyTree {
 public:
  busyTree()
      : group_([] {
          ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
          ::signal(SIGCHLD, SIG_IGN);
          for (int threads : {0, 3}) {
            if (::fork() != 0) continue;
            for (int t = 0; t < threads; ++t) {
              pthread_t id;
              ::pthread_create(&id, nullptr, spin, nullptr);
            }
            spin(nullptr);
          }
          if (::fork() == 0) {
            for (;;) {
              ::usleep(2000);
              if (::fork() > 0) ::_exit(0);
            }
          }
        }),
        pid_(group_.Pid()) {}
  pid_t Pid() const { return pid_; }
  bool Ready() const { return group_.Ready(); }

  // The states of every live thread of every process of the group but the
  // first, one letter each.
  std::vector<char> States() const {
    std::vector<char> states;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name == std::to_string(pid_) || !isDigits(name)) continue;
      taskStat st;
      auto stat = base::ReadFile(e.path().string() + "/stat");
      if (!stat) continue;
      const auto f = base::Fields(std::string_view(*stat).substr(stat->rfind(')') + 1));
      if (f.size() < 3 || f[2] != std::to_string(pid_)) continue;
      std::error_code ec;
      for (const auto& t : std::filesystem::directory_iterator(e.path() / "task", ec)) {
        if (readStat(t.path().string() + "/stat", st) && !ended(st)) states.push_back(st.state);
      }
    }
    return states;
  }

 private:
  testing::ForkedGroup group_;
  pid_t pid_;
};

bool each(const std::vector<char>& states, bool stopped) {
  for (char s : states) {
    if ((s == 'T') != stopped) return false;
  }
  return !states.empty();
}

// However the hold is left, every process it stopped runs again; while it
// holds, every thread below the first process is stopped.
TEST(StoppedTree, EveryWayOutResumesWhatItStopped) {
  struct row {
    std::string name;
    bool never_still;  // one process never reads stopped
    bool throws;       // left by an exception
  };
  const std::vector<row> rows = {
      {"left at the end of its scope", false, false},
      {"left by a throw", false, true},
      {"a listing that never agrees", true, false},
      {"a listing that never agrees, left by a throw", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    busyTree tree;
    ASSERT_TRUE(tree.Ready());
    pid_t stubborn = 0;
    if (r.never_still) {
      // The first busy process: always read as running.
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        taskStat st;
        const std::string name = e.path().filename().string();
        if (isDigits(name) && readStat(e.path().string() + "/stat", st) && st.parent == tree.Pid()) {
          stubborn = static_cast<pid_t>(std::stoi(name));
          break;
        }
      }
      ASSERT_NE(stubborn, 0);
    }
    try {
      stoppedTree held({tree.Pid()}, std::chrono::milliseconds(r.never_still ? 300 : 5000),
                       [stubborn](pid_t pid) { return pid == stubborn; });
      EXPECT_EQ(held.Whole(), !r.never_still);
      // The two busy ones and the chain's holder at least.
      EXPECT_GE(held.Stopped(), 3u);
      if (held.Whole()) {
        EXPECT_TRUE(each(tree.States(), true)) << "a thread runs while the tree is held";
      }
      if (r.throws) throw std::runtime_error("thrown while held");
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(r.throws);
    }
    EXPECT_TRUE(each(tree.States(), false)) << "a process was left stopped";
  }
}

// A process its own command stopped (job control) is held as it is and
// left stopped: the hold resumes only what it stopped.
TEST(StoppedTree, AProcessStoppedByItsOwnIsLeftStopped) {
  const pid_t top = ::fork();
  if (top == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::raise(SIGSTOP);
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  ASSERT_GT(top, 0);
  const base::ScopeGuard ending([top] {
    ::kill(-top, SIGKILL);
    ::kill(top, SIGKILL);
    ::waitpid(top, nullptr, 0);
  });
  // Its child, once it reads stopped.
  const std::string children = "/proc/" + std::to_string(top) + "/task/" + std::to_string(top) + "/children";
  pid_t child = 0;
  taskStat st;
  for (int look = 0; look < 5000; ++look) {
    auto listed = base::ReadFile(children);
    if (listed && !base::TrimSpace(*listed).empty()) child = std::stoi(*listed);
    if (child > 0 && readStat("/proc/" + std::to_string(child) + "/stat", st) && st.state == 'T') break;
    ::usleep(1000);
  }
  ASSERT_EQ(st.state, 'T');
  {
    stoppedTree held({top});
    EXPECT_TRUE(held.Whole());
    EXPECT_EQ(held.Stopped(), 0u);
  }
  ASSERT_TRUE(readStat("/proc/" + std::to_string(child) + "/stat", st));
  EXPECT_EQ(st.state, 'T') << "resumed by the hold";
}

}  // namespace
}  // namespace zk::contain
