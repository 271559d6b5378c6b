// Presence of the fleet's roles: from how much work waits for each role and
// whether some live worker holds it, a status per role and one printable
// line per role. Pure: the caller gathers the facts and prints the lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zk::cli {

// clang-format off
enum class Status : int {
  OK = 0,
  Unstaffed = 1,  // work waits and no live worker holds the role
  Stalled = 2,    // staffed, but the oldest waiting item is older than the threshold
};
// clang-format on

// "ok", "unstaffed", "stalled"; "unknown" for any other value.
std::string String(Status s);

struct QueueSnapshot {
  int64_t QueuedItems = 0;
  int64_t OldestItemAge = 0;  // seconds since the oldest queued item was created
};

struct ReportEntry {
  std::string Role;
  ::zk::cli::Status Status = Status::OK;
  int64_t OldestAgeSec = 0;
};

// A worker's hold on a role, live while the time is before Expiry.
struct Lease {
  std::string Role;
  std::string Worker;
  int64_t Expiry = 0;  // Unix seconds
};

// One entry per role of either map, sorted by role (bytes).
std::vector<ReportEntry> ClassifyAll(const std::map<std::string, QueueSnapshot>& queues,
                                     const std::map<std::string, bool>& staffed, int64_t stall_threshold_sec);

// "<role> <tag>", and " oldest=<age>" from an age of one second on.
std::vector<std::string> RenderReport(const std::vector<ReportEntry>& entries);

}  // namespace zk::cli
