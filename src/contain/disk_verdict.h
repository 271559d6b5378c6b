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

// The measure's own bounds, an attempt's and a check's alike: a folder
// with more entries, or folders nested deeper, than a build makes is past
// its limit too, so that each measure stays a bounded walk.
inline constexpr size_t kDiskMaxEntries = 1'000'000;
inline constexpr size_t kDiskMaxDepth = 64;
// What the folders' file systems may lose of their free space besides the
// limit, when that is asked: others write there too, but not gigabytes
// within one run.
inline constexpr uint64_t kDiskFreeSpaceSlack = uint64_t{1} << 30;

// What the folders may hold, and how far the measure reads them.
struct DiskLimit {
  uint64_t Bytes = 0;
  size_t MaxEntries = kDiskMaxEntries;
  size_t MaxDepth = kDiskMaxDepth;
  uint64_t FreeSpaceSlack = kDiskFreeSpaceSlack;
};

// Why the commands are past their limit.
enum class DiskOver {
  None,
  Entries,     // more entries or deeper folders than the measure reads
  Bytes,       // the folders and what is held in them with no name
  Unreadable,  // a live process kept what it holds from this one two measures in a row
  Unmeasured,  // a file mapped with no name left whose size cannot be read
  FreeSpace,   // the file system lost more free space than the limit allows
  Unseen,      // a folder or entry the measure could not read
  Unsteady,    // the processes could not be held still for two measures in a row
};

// One measure and what it found.
struct DiskFinding {
  DiskOver Over = DiskOver::None;
  uint64_t Bytes = 0;      // by name and held with no name
  uint64_t HeldBytes = 0;  // of them held with no name
  size_t HeldFiles = 0;
  size_t Unreadable = 0;  // live processes unreadable now
  size_t Unmeasured = 0;
  uint64_t Lost = 0;   // free space the file systems lost since the start
  std::string Unseen;  // the path the measure could not read, and why
  int UnseenErr = 0;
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
  // Whether the last measure found a live process it could not read, or
  // could not hold the processes still.
  bool unreadableBefore_ = false;
  bool unsteadyBefore_ = false;
};

}  // namespace zk::contain
