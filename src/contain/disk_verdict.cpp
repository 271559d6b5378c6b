// The disk verdict: the folders by name, what the commands' processes hold
// with no name, what cannot be measured, and the file system's free space.
#include "contain/disk_verdict.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <utility>

namespace zk::contain {

namespace {

// The free blocks of each file system trees lie on, in bytes.
std::map<dev_t, uint64_t> freeSpace(const std::vector<std::string>& trees) {
  std::map<dev_t, uint64_t> out;
  for (const auto& tree : trees) {
    struct stat st;
    struct statvfs vfs;
    if (::stat(tree.c_str(), &st) != 0 || out.contains(st.st_dev) || ::statvfs(tree.c_str(), &vfs) != 0) continue;
    out[st.st_dev] = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  }
  return out;
}

}  // namespace

DiskVerdict::DiskVerdict(std::vector<std::string> trees, std::shared_ptr<const CommandTally> tally, DiskLimit limit)
    : trees_(std::move(trees)), tally_(std::move(tally)), limit_(limit), freeBefore_(freeSpace(trees_)) {}

DiskFinding DiskVerdict::Measure() {
  DiskFinding f;
  DiskUsage use;
  const auto walk = [&] { use = MeasureDisk(trees_, limit_.MaxEntries, limit_.MaxDepth); };
  HeldUsage held;
  // The folders walked and what the processes hold with no name (a file
  // unlinked while open holds its blocks with no name to find) read in one
  // still picture: no file is moved into a folder already walked, or
  // handed from a process not yet read to one already read.
  if (tally_) {
    held = tally_->HeldUnnamed(trees_, walk);
  } else {
    walk();
  }
  const bool unsteady = held.Unsteady && unsteadyBefore_;
  unsteadyBefore_ = held.Unsteady;
  if (!use.Unseen.empty()) {
    // What the measure could not see is not taken for empty.
    f.Over = DiskOver::Unseen;
    f.Unseen = use.Unseen;
    f.UnseenErr = use.UnseenErr;
    return f;
  }
  if (use.Entries > limit_.MaxEntries || use.TooDeep) {
    f.Over = DiskOver::Entries;
    return f;
  }
  f.HeldBytes = held.Bytes;
  f.HeldFiles = held.Files;
  f.Bytes = use.Bytes + held.Bytes;
  f.Unreadable = held.Unreadable.size();
  f.Unmeasured = held.Unmeasured;
  // Judged as a set, not by pid: a chain of holders that each fork the
  // next and exit is never the same process twice. A process between a
  // shepherd's fork and its program is unreadable for a moment, never for
  // a whole poll.
  const bool unreadable = f.Unreadable > 0;
  const bool kept = unreadable && unreadableBefore_;
  unreadableBefore_ = unreadable;
  for (const auto& [dev, now] : freeSpace(trees_)) {
    if (auto was = freeBefore_.find(dev); was != freeBefore_.end() && was->second > now) f.Lost += was->second - now;
  }
  if (f.Bytes > limit_.Bytes) {
    f.Over = DiskOver::Bytes;
  } else if (kept) {
    // What cannot be measured is past the limit.
    f.Over = DiskOver::Unreadable;
  } else if (f.Unmeasured > 0) {
    f.Over = DiskOver::Unmeasured;
  } else if (unsteady) {
    // A picture that moved twice may have missed anything.
    f.Over = DiskOver::Unsteady;
  } else if ((!tally_ || held.Carriers > 0) && f.Lost > limit_.Bytes + limit_.FreeSpaceSlack) {
    // Only a socket or ring of the commands' keeps what no descriptor
    // shows; without one, what the file system lost went to other writers.
    f.Over = DiskOver::FreeSpace;
  }
  return f;
}

}  // namespace zk::contain
