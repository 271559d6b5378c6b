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
#include <unordered_set>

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
// How often one listing reads a process's children again after one of
// them ended under it.
constexpr int kChildReads = 8;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Stopped by a signal or a tracer, or a zombie: it runs nothing and hands
// nothing on any more.
bool stoppedState(const taskStat& st) {
  return st.state == 'T' || st.state == 't' || st.state == 'Z' || st.state == 'X';
}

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

namespace {

// The ids a task's children file lists (the processes that thread forked
// and that have not left it), read at once.
std::vector<pid_t> childrenOf(pid_t pid, const char* tid) {
  std::vector<pid_t> out;
  const int fd = ::open(base::Sprintf("/proc/%d/task/%s/children", pid, tid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  pid_t id = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      id = id * 10 + (c - '0');
    } else if (id > 0) {
      out.push_back(id);
      id = 0;
    }
  }
  if (id > 0) out.push_back(id);
  return out;
}

}  // namespace

stoppedTree::found stoppedTree::stop(pid_t pid, pid_t parent) {
  taskStat st;
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return found::gone;
  const base::ScopeGuard closing([pidfd] { ::close(pidfd); });
  // The pidfd names the child listed, not one that took its id since.
  if (!readStat(base::Sprintf("/proc/%d/stat", pid), st) || st.parent != parent) return found::gone;
  if (auto it = members_.all.find(pid); it != members_.all.end()) {
    if (it->second.start == st.start) return found::known;
    // Its id is another's now: the one stopped has ended.
    ::close(it->second.pidfd);
    members_.all.erase(it);
  }
  // Through its exit its children are handed on (to a subreaper): only a
  // zombie has handed them all.
  if (st.state == 'Z' || st.state == 'X') return found::ended;
  if (ended(st)) return found::exiting;
  // Stopped by its own (job control, a tracer): left for them to resume.
  if (st.state == 'T' || st.state == 't') return found::known;
  const int kept = ::dup(pidfd);
  if (kept < 0) {
    refused_ = true;
    return found::gone;
  }
  // Listed before it is stopped: nothing between leaves it stopped.
  try {
    members_.all.emplace(pid, member{kept, st.start});
  } catch (...) {
    ::close(kept);
    throw;
  }
  if (pidfdSignal(kept, SIGSTOP) != 0) {
    const int err = errno;
    ::close(kept);
    members_.all.erase(pid);
    if (err != ESRCH) refused_ = true;
    return found::gone;
  }
  return found::stopped;
}

bool stoppedTree::pass() {
  bool still = true;
  // Down from the shepherds through each thread's children, each new child
  // stopped the moment it is read: a chain that forks the next and exits
  // is met as the child of one already stopped, which forks no more. A
  // stop that lands in a fork still lets that fork's child run: one that
  // never pauses between forks may outrun the listings, and the tree is
  // then not whole within the bound. A child that ended, or is ending,
  // hands its own to a subreaper listed already: that one's children are
  // read again at once.
  struct listed {
    pid_t pid;
    pid_t parent;
  };
  std::vector<listed> tree;
  for (pid_t s : shepherds_) tree.push_back({s, 0});
  std::unordered_set<pid_t> seen(shepherds_.begin(), shepherds_.end());
  for (size_t i = 0; i < tree.size() && !refused_; ++i) {
    const pid_t pid = tree[i].pid;
    if (i >= shepherds_.size()) {
      taskStat st;
      const auto it = members_.all.find(pid);
      if (!readStat(base::Sprintf("/proc/%d/stat", pid), st)) {
        still = false;
        continue;
      }
      if (it != members_.all.end() && it->second.start != st.start) {
        // Another process took the id of one stopped: read afresh.
        if (stop(pid, tree[i].parent) != found::known) still = false;
        if (!readStat(base::Sprintf("/proc/%d/stat", pid), st)) continue;
      }
      if (!stillNow(pid, st)) {
        still = false;
        // One of ours that another of the tree resumed is stopped again.
        if (const auto now = members_.all.find(pid); now != members_.all.end() && now->second.start == st.start) {
          pidfdSignal(now->second.pidfd, SIGSTOP);
        }
      }
    }
    for (int round = 0; round < kChildReads; ++round) {
      bool again = false;
      DIR* tasks = ::opendir(base::Sprintf("/proc/%d/task", pid).c_str());
      if (tasks == nullptr) break;
      const base::ScopeGuard closing([tasks] { ::closedir(tasks); });
      while (struct dirent* e = ::readdir(tasks)) {
        if (!isDigits(e->d_name)) continue;
        for (pid_t child : childrenOf(pid, e->d_name)) {
          if (!seen.insert(child).second) continue;
          // One stopped already is looked at in its turn; a new one at once.
          const found f = members_.all.contains(child) ? found::known : stop(child, pid);
          if (f == found::stopped || f == found::exiting || f == found::gone) still = false;
          if (f == found::ended || f == found::exiting || f == found::gone) again = true;
          if (f != found::gone) tree.push_back({child, pid});
        }
      }
      if (!again) break;
    }
  }
  return still && !refused_;
}

}  // namespace zk::contain
