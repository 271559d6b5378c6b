// A command's processes held still by signal where no cgroup can freeze
// them: each one below its shepherd stopped as it is found, the listing
// repeated until one finds none of them running, and every one resumed
// however the hold is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contain/disk_usage.h"

namespace zk::contain {

// What a /proc/.../stat text says of a task.
struct taskStat {
  char state = 0;
  pid_t parent = -1;
  unsigned flags = 0;
  uint64_t start = 0;  // clock ticks after boot
};
// The fields after the last ')' (the command's name may hold anything);
// false when it cannot be read (the task is gone).
bool readStat(const std::string& path, taskStat& st);
// A name of /proc's that is a task's id.
bool isDigits(std::string_view s);
// A task that has ended, or is ending: it runs no code of its own again.
bool ended(const taskStat& st);

// Stops every process below the shepherds (not the shepherds: this
// program's own, they only wait) while it lives: each one is stopped the
// moment a listing of its parent's children finds it (by a pidfd: a pid
// used again is never hit), and the listing is repeated until one finds
// every process of the tree stopped, every thread of it, and none new; within bound, else Whole is
// false. Every process it stopped is resumed when it is destroyed,
// whatever happened meanwhile. runs: a test's word that the pid given
// still runs (it never reads stopped).
class stoppedTree {
 public:
  explicit stoppedTree(const std::vector<pid_t>& shepherds, std::chrono::milliseconds bound = kStopWait,
                       std::function<bool(pid_t)> runs = {});
  stoppedTree(const stoppedTree&) = delete;
  stoppedTree& operator=(const stoppedTree&) = delete;
  bool Whole() const { return whole_; }
  size_t Stopped() const { return members_.all.size(); }

 private:
  struct member {
    int pidfd = -1;
    uint64_t start = 0;
  };
  // Resumes each on destruction: a member, so that a throw from the
  // constructor resumes them too.
  struct stopped {
    stopped() = default;
    stopped(const stopped&) = delete;
    stopped& operator=(const stopped&) = delete;
    ~stopped();
    std::unordered_map<pid_t, member> all;
  };
  // One listing: false when it found a process of the tree that runs (one
  // just stopped included), or one it could not stop.
  bool pass();
  // Stops pid, a child of parent's just listed, unless it is stopped
  // already (known); ended: a zombie; exiting: on its way to one.
  enum class found { known, stopped, ended, exiting, gone };
  found stop(pid_t pid, pid_t parent);
  bool stillNow(pid_t pid, const taskStat& st) const;

  std::vector<pid_t> shepherds_;
  std::function<bool(pid_t)> runs_;
  stopped members_;
  bool refused_ = false;  // a process could not be stopped at all
  bool whole_ = false;
};

}  // namespace zk::contain
