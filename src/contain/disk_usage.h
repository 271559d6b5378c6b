// What a folder holds on disk, as the bounds on an attempt's folder and on
// a check run's scratch measure it.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace zk::contain
