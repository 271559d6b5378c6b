// What a folder holds on disk, as the bounds on an attempt's folder and on
// a check run's scratch measure it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zk::contain {

struct DiskUsage {
  uint64_t Bytes = 0;  // allocated blocks, not sizes: a sparse or preallocated file counts what it holds
  size_t Entries = 0;
  bool TooDeep = false;
  // The first folder the walk could not read or entry it could not stat
  // (its path, and the error): what it holds is not known, and a bound
  // treats it as past. "": none.
  std::string Unseen;
  int UnseenErr = 0;
};
// What the trees hold on their own file systems, links not followed, read
// up to max_entries entries and max_depth folders deep (past either the
// walk stops, with Entries over max_entries or TooDeep: what it holds is
// not known, and a bound treats it as past). A folder of this user closed
// to it is opened for the read and closed again (never through a link);
// one that still cannot be read stops the walk with Unseen. A tree that
// is not there holds nothing.
DiskUsage MeasureDisk(const std::vector<std::string>& trees, size_t max_entries, size_t max_depth);

// What processes hold on disk that no name in a tree counts.
struct HeldUsage {
  uint64_t Bytes = 0;
  size_t Files = 0;
  // Processes whose descriptors or mappings this user may not read (one
  // that made itself non-dumpable, or one forked by a shepherd that has not
  // yet run its program): what they hold is not known.
  std::vector<pid_t> Unreadable;
  // Files mapped with no name left whose size this user may not read (only
  // a privileged one may follow another process's mappings).
  size_t Unmeasured = 0;
  // Descriptors the processes keep open that can hold other files where no
  // process's descriptors show them: sockets (a descriptor sent over one is
  // in flight) and io_uring instances (registered files, operations).
  size_t Carriers = 0;
  // How the commands' processes were held still while they were looked at
  // and read: frozen in their cgroups, or stopped by signal. Unsteady:
  // neither could be had within its bound, and what was read may have
  // missed a file handed on or moved meanwhile.
  bool Frozen = false;
  bool Stopped = false;
  bool Unsteady = false;
};
// How long a tally's commands have to stop by signal where they have no
// cgroup to be frozen in: a process stops at its next return from the
// kernel, at once unless it waits on a disk or is not scheduled on a
// loaded machine.
inline constexpr std::chrono::milliseconds kStopWait{2000};
// A command's cgroup that its tally freezes while it reads the command's
// processes (disk_freeze.cpp): cgroup2's cgroup.freeze, or the v1 freezer.
struct FreezerCgroup {
  std::string Dir;  // "": the command has none
  bool Unified = false;
};
// The commands of one attempt or check while they run, so that what their
// processes hold is measured with their folder: a command whose Tally names
// the tally is listed by its shepherd from the fork until just before the
// shepherd is waited for, so a listed pid is never another process's.
class CommandTally {
 public:
  void Add(pid_t shepherd, FreezerCgroup freezer = {});
  void Remove(pid_t shepherd);
  // The files on the trees' file systems that the listed shepherds and
  // every process below them keep open (in any thread's descriptor table)
  // or mapped with no name left (unlinked, O_TMPFILE), each counted once by
  // its allocated blocks; what cannot be measured is said in Unreadable and
  // Unmeasured. The shepherds themselves are this program's own and never
  // dumpable: unreadable, they hold nothing of the command's. The commands'
  // processes are held still for look (the walk of their folders, when
  // given) and the read together, one picture: frozen in their cgroups
  // where each has one, else stopped by signal, and let go however it is
  // left.
  HeldUsage HeldUnnamed(const std::vector<std::string>& trees, const std::function<void()>& look = {}) const;

 private:
  struct listed {
    pid_t shepherd;
    FreezerCgroup freezer;
  };
  mutable std::mutex mu_;  // held through a measure: no listed shepherd is reaped meanwhile
  std::vector<listed> commands_;
};

}  // namespace zk::contain
