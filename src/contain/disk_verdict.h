// Whether the commands of one attempt or one check have gone past what
// their folders may hold on disk: the one rule both are ended by.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contain/disk_usage.h"

namespace zk::contain {

// What the folders may hold, and how far the measure reads them.
struct DiskLimit {
  uint64_t Bytes = 0;
  size_t MaxEntries = 0;
  size_t MaxDepth = 0;
  // What the folders' file systems may lose of their free space besides
  // Bytes: others write there too, but not gigabytes within one run.
  uint64_t FreeSpaceSlack = 0;
};

// Why the commands are past their limit.
enum class DiskOver {
  None,
  Entries,     // more entries or deeper folders than the measure reads
  Bytes,       // the folders and what is held in them with no name
  Unreadable,  // a live process kept what it holds from this one two measures in a row
  Unmeasured,  // a file mapped with no name left whose size cannot be read
  FreeSpace,   // the file system lost more free space than the limit allows
};

// One measure and what it found.
struct DiskFinding {
  DiskOver Over = DiskOver::None;
  uint64_t Bytes = 0;      // by name and held with no name
  uint64_t HeldBytes = 0;  // of them held with no name
  size_t HeldFiles = 0;
  size_t Unreadable = 0;  // live processes unreadable now
  size_t Unmeasured = 0;
  uint64_t Lost = 0;  // free space the file systems lost since the start
};

// The verdict over a run's measures. Made as the commands start (the free
// space then is what later losses are counted from); Measure is called
// once a poll, from one thread.
class DiskVerdict {
 public:
  // tally lists the commands whose processes are read; none: only the
  // folders are measured, and the free-space ceiling counts always.
  DiskVerdict(std::vector<std::string> trees, std::shared_ptr<const CommandTally> tally, DiskLimit limit);
  DiskFinding Measure();

 private:
  const std::vector<std::string> trees_;
  const std::shared_ptr<const CommandTally> tally_;
  const DiskLimit limit_;
  const std::map<dev_t, uint64_t> freeBefore_;
  // Whether the last measure found a live process it could not read.
  bool unreadableBefore_ = false;
};

}  // namespace zk::contain
