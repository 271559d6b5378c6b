// An attempt's disk use, bounded by the disk guard a check run's scratch
// is: its folder measured while its commands run, and the attempt ended
// past the bound. What is the executor's own: the bound in force and how
// its texts name the attempt.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "contain/disk_guard.h"
#include "executor/worktree_internal.h"

namespace zk::executor {

AttemptDiskBound AttemptDiskBoundInForce() {
  AttemptDiskBound b{kAttemptMaxDiskBytes, kAttemptDiskPoll};
  // Tests make them smaller, never larger: "<bytes>,<milliseconds>".
  if (const char* v = std::getenv("ZELTO_ATTEMPT_DISK_BOUND"); v != nullptr) {
    unsigned long long bytes = 0, ms = 0;
    if (std::sscanf(v, "%llu,%llu", &bytes, &ms) == 2) {
      if (bytes > 0) b.Bytes = std::min<uint64_t>(b.Bytes, bytes);
      if (ms > 0) b.Poll = std::min(b.Poll, std::chrono::milliseconds(ms));
    }
  }
  return b;
}

std::string AttemptDiskLine() {
  const AttemptDiskBound b = AttemptDiskBoundInForce();
  return base::Sprintf(
      "attempt disk: an attempt's folder (its worktree, git dir, private home and build cache) may hold %s, "
      "measured by its allocated blocks every %s, files its commands keep open without a name included, its "
      "processes held still meanwhile; past it, when the measure cannot read a folder or hold the processes still, "
      "when a process of the attempt keeps what it holds from the runner, or when, while its processes keep a "
      "socket or io_uring open, the file system loses more free space than the bound and %s besides, the attempt's "
      "commands are ended, the attempt fails and its folder is removed",
      contain::SizeText(b.Bytes), base::FormatDuration(b.Poll), contain::SizeText(contain::kDiskFreeSpaceSlack));
}

contain::DiskSubject attemptDiskSubject(const std::string& branch, const AttemptDiskBound& bound) {
  return {.Lead = base::Sprintf("ExecuteTask: the attempt on %s went past its disk bound: ", branch),
          .Folder = "its folder",
          .Processes = "its processes",
          .Run = "the attempt",
          .Limit = "the " + contain::SizeText(bound.Bytes) + " an attempt may hold",
          .Tail = "; its commands were ended and the folder is removed"};
}

}  // namespace zk::executor
