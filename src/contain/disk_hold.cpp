// A command's tree held still by signal: stopped as each process is found,
// listed again until none runs, resumed however it is left.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/scope.h"
#include "contain/hold_internal.h"

namespace zk::contain {

namespace {

// The kernel's PF_EXITING.
constexpr unsigned kExitingFlag = 0x4;
// Between two listings that found a process not yet stopped: it stops when
// it is next scheduled.
constexpr int kRelistFirstMs = 1, kRelistMaxMs = 20;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Stopped by a signal or a tracer, or ending.
bool stoppedState(const taskStat& st) { return st.state == 'T' || st.state == 't' || ended(st); }

}  // namespace

bool readStat(const std::string& path, taskStat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[1024];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char* close = std::strrchr(stat, ')');
  int ppid = -1;
  unsigned long long start = 0;
  if (close == nullptr ||
      std::sscanf(close + 1, " %c %d %*d %*d %*d %*d %u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &st.state, &ppid, &st.flags, &start) != 4) {
    return false;
  }
  st.parent = ppid;
  st.start = start;
  return true;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ended(const taskStat& st) { return st.state == 'Z' || st.state == 'X' || (st.flags & kExitingFlag) != 0; }

stoppedTree::stopped::~stopped() {
  for (auto& [pid, m] : all) {
    pidfdSignal(m.pidfd, SIGCONT);
    ::close(m.pidfd);
  }
}

stoppedTree::stoppedTree(const std::vector<pid_t>& shepherds, std::chrono::milliseconds bound,
                         std::function<bool(pid_t)> runs)
    : shepherds_(shepherds), runs_(std::move(runs)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int wait_ms = kRelistFirstMs;
  for (;;) {
    if (pass()) {
      whole_ = true;
      return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (refused_ || left <= 0) return;
    ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, wait_ms)));
    wait_ms = std::min(wait_ms * 2, kRelistMaxMs);
  }
}

bool stoppedTree::stillNow(pid_t pid, const taskStat& st) const {
  if (runs_ && runs_(pid)) return false;
  if (!stoppedState(st)) return false;
  // Every thread: a group stop reaches each at its own pace.
  const std::string dir = base::Sprintf("/proc/%d/task", pid);
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return true;  // gone
  bool still = true;
  while (struct dirent* e = ::readdir(tasks)) {
    if (!isDigits(e->d_name)) continue;
    taskStat t;
    if (readStat(dir + "/" + e->d_name + "/stat", t) && !stoppedState(t)) {
      still = false;
      break;
    }
  }
  ::closedir(tasks);
  return still;
}

bool stoppedTree::pass() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    refused_ = true;
    return false;
  }
  const base::ScopeGuard closing([proc] { ::closedir(proc); });
  bool still = true;
  auto inTree = [&](pid_t pid) {
    return members_.all.contains(pid) || std::find(shepherds_.begin(), shepherds_.end(), pid) != shepherds_.end();
  };
  // In the order of their ids: a child forked meanwhile mostly has a
  // larger one, and is met further on in the same listing.
  while (struct dirent* e = ::readdir(proc)) {
    if (!isDigits(e->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (std::find(shepherds_.begin(), shepherds_.end(), pid) != shepherds_.end()) continue;
    taskStat st;
    if (!readStat(base::Sprintf("/proc/%d/stat", pid), st)) continue;
    if (auto it = members_.all.find(pid); it != members_.all.end()) {
      if (it->second.start == st.start) {
        if (!stillNow(pid, st)) still = false;
        continue;
      }
      // Its id is another's now: the one stopped has ended.
      ::close(it->second.pidfd);
      members_.all.erase(it);
    }
    if (!inTree(st.parent)) continue;
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) continue;  // gone
    taskStat again;
    // The pidfd names the process read above, not one that took its id since.
    if (!readStat(base::Sprintf("/proc/%d/stat", pid), again) || again.start != st.start) {
      ::close(pidfd);
      continue;
    }
    // Listed before it is stopped: nothing between leaves it stopped.
    try {
      members_.all.emplace(pid, member{pidfd, st.start});
    } catch (...) {
      ::close(pidfd);
      throw;
    }
    still = false;
    if (pidfdSignal(pidfd, SIGSTOP) != 0) {
      const int err = errno;
      ::close(pidfd);
      members_.all.erase(pid);
      if (err == ESRCH) continue;
      refused_ = true;
      break;
    }
  }
  return still;
}

}  // namespace zk::contain
