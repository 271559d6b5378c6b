// What a folder holds on disk, as the bounds on an attempt's folder and on
// a check run's scratch measure it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zk::contain {

struct DiskUsage {
  uint64_t Bytes = 0;  // allocated blocks, not sizes: a sparse or preallocated file counts what it holds
  size_t Entries = 0;
  bool TooDeep = false;
};
// What the trees hold on their own file systems, links not followed, read
// up to max_entries entries and max_depth folders deep (past either the
// walk stops, with Entries over max_entries or TooDeep: what it holds is
// not known, and a bound treats it as past). A folder of this user closed
// to it is opened for the read and closed again.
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
};
// The commands of one attempt while they run, so that what their processes
// hold is measured with their folder: a command whose Tally names the
// tally is listed by its shepherd from the fork until just before the
// shepherd is waited for, so a listed pid is never another process's.
class CommandTally {
 public:
  void Add(pid_t shepherd);
  void Remove(pid_t shepherd);
  // The files on the trees' file systems that the listed shepherds and
  // every process below them keep open or mapped with no name left
  // (unlinked, O_TMPFILE), each counted once by its allocated blocks; what
  // cannot be measured is said in Unreadable and Unmeasured. The shepherds
  // themselves are this program's own and never dumpable: unreadable, they
  // hold nothing of the command's.
  HeldUsage HeldUnnamed(const std::vector<std::string>& trees) const;

 private:
  mutable std::mutex mu_;  // held through a measure: no listed shepherd is reaped meanwhile
  std::vector<pid_t> shepherds_;
};

}  // namespace zk::contain
