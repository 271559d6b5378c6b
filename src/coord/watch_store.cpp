#include "coord/watch_store.h"

#include "store/fleet/messages.h"
#include "store/fleet/workers.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

// Failed tasks pile up and each is judged by its result every tick, so
// their briefs are not read.
base::Result<std::vector<wire::Task>> WatchStore::FailedTasks(const base::Context& ctx) {
  wire::TaskFilter filter;
  filter.Status = "failed";
  auto listed = store::ListTaskSummaries(st_, ctx, filter, store::TaskTexts{.ResultRef = true});
  if (!listed) return base::Fail(listed.error());
  // A row that does not decode fails the listing, as the whole read did.
  if (!listed->Skipped.empty()) return base::Fail(listed->Skipped.front().Err);
  return std::move(listed->Tasks);
}

// A message recorded but not fanned out counts as not sent: the watch tries
// it again rather than leave the lead without it.
base::Result<std::string> WatchStore::SendMessage(const base::Context& ctx, const wire::Message& msg) {
  auto [id, err] = store::SendMessage(st_, ctx, msg);
  if (err) return base::Fail(err);
  return id;
}

base::Result<std::vector<wire::Worker>> WatchStore::ListWorkers(const base::Context& ctx) {
  return store::ListWorkers(st_, ctx);
}

}  // namespace zk::coord
