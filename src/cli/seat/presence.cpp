/*
 * Joins two views of the fleet's roles, the work queued for each and whether each is held, into
 * one status per role, then turns the entries into text. ClassifyAll decides the statuses, and its
 * result is what RenderReport takes, with shortAge writing the ages. Nothing is kept between
 * calls, so equal inputs give equal reports.
 */
#include "cli/seat/presence.h"

#include "base/format.h"
#include "cli/seat/presence_internal.h"

namespace zk::cli {

std::string String(Status s) {
  switch (s) {
    case Status::OK:
      return "ok";
    case Status::Unstaffed:
      return "unstaffed";
    case Status::Stalled:
      return "stalled";
  }
  return "unknown";
}

std::string shortAge(int64_t seconds) {
  if (seconds < 60) return base::Sprintf("%ds", seconds);
  // The divisions cut off the remainder: 299 seconds give 4m, and 86399 miss the day test and end
  // as 23h.
  if (seconds < 3600) return base::Sprintf("%dm", seconds / 60);
  if (seconds >= 86400) return base::Sprintf("%dd", seconds / 86400);
  return base::Sprintf("%dh", seconds / 3600);
}

std::vector<ReportEntry> ClassifyAll(const std::map<std::string, QueueSnapshot>& queues,
                                     const std::map<std::string, bool>& staffed, int64_t stall_threshold_sec) {
  std::map<std::string, ReportEntry> byRole;  // sorted by bytes, as the report wants
  auto classify = [&](const std::string& role) {
    // A role in both maps comes by twice; the first visit has already read both.
    if (byRole.contains(role)) return;
    QueueSnapshot q;
    if (auto it = queues.find(role); it != queues.end()) q = it->second;
    bool held = false;
    if (auto it = staffed.find(role); it != staffed.end()) held = it->second;
    Status s = Status::OK;
    // With nothing queued the role is OK even if nobody holds it. With work waiting, a missing
    // holder outranks age, and an age equal to the threshold already counts as stalled.
    if (q.QueuedItems != 0) {
      if (!held) {
        s = Status::Unstaffed;
      } else if (q.OldestItemAge >= stall_threshold_sec) {
        s = Status::Stalled;
      }
    }
    byRole[role] = ReportEntry{role, s, q.OldestItemAge};
  };
  for (const auto& [role, _] : queues) classify(role);
  for (const auto& [role, _] : staffed) classify(role);
  std::vector<ReportEntry> out;
  out.reserve(byRole.size());
  for (auto& [_, e] : byRole) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> RenderReport(const std::vector<ReportEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) {
    std::string tag;
    switch (e.Status) {
      case Status::OK:
        tag = "[ok]";
        break;
      case Status::Unstaffed:
        tag = "[!!! UNSTAFFED !!!]";
        break;
      case Status::Stalled:
        tag = "[!!! STALLED !!!]";
        break;
      default:
        tag = "[??? UNKNOWN ???]";
    }
    if (e.OldestAgeSec < 1) {
      lines.push_back(base::Sprintf("%s %s", e.Role, tag));
    } else {
      lines.push_back(base::Sprintf("%s %s oldest=%s", e.Role, tag, shortAge(e.OldestAgeSec)));
    }
  }
  return lines;
}

}  // namespace zk::cli
