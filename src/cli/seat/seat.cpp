/*
 * Turns a stored Unix time into a rough age for display, and looks up a worker's name by its id in
 * the coordinator's list.
 */
#include "base/format.h"
#include "cli/routes_workers.h"
#include "cli/seat/seat_internal.h"

namespace zk::cli {

std::string ago(int64_t unix_seconds, const base::Clock& clock) {
  if (unix_seconds == 0) return "never";
  const int64_t age = clock.NowUnix() - unix_seconds;
  if (age < 0) return "just now";
  // Division rounds down in each unit: 119 seconds gives "1m ago" and 90000 seconds gives "1d
  // ago".
  if (age < 60) return base::Sprintf("%ds ago", age);
  if (age < 3600) return base::Sprintf("%dm ago", age / 60);
  if (age < 86400) return base::Sprintf("%dh ago", age / 3600);
  return base::Sprintf("%dd ago", age / 86400);
}

base::Result<std::string> resolveSessionName(const base::Context& ctx, const Client& c, const std::string& worker_id) {
  auto workers = ListWorkers(c, ctx);
  if (!workers) {
    return base::Fail(base::Errorf("resolve session name for worker id %q: %w", worker_id, workers.error()));
  }
  for (const auto& w : *workers) {
    // An exact match on the id; the first one wins.
    if (w.ID == worker_id) return w.Name;
  }
  return base::Fail(base::Errorf(
      "worker id %q is not registered with the coordinator; run `zelto session register` (a stale id resolves to "
      "tier 0 and every complexity-bearing claim is refused)",
      worker_id));
}

}  // namespace zk::cli
