#include "coord/watch_store.h"

#include "store/messages.h"
#include "store/tasks.h"
#include "store/workers.h"

namespace zk::coord {

base::Result<std::vector<wire::Task>> WatchStore::FailedTasks(const base::Context& ctx) {
  wire::TaskFilter filter;
  filter.Status = "failed";
  return store::ListTasks(st_, ctx, filter);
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
