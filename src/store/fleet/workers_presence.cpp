// Workers with their presence-derived status, as message addressing sees them.
// The presence rule itself lives in ListWorkers; this only reshapes its rows.
#include "store/fleet/workers.h"
#include "store/fleet/workers_internal.h"
#include "store/store_internal.h"

namespace zk::store {

Result<std::vector<workerPresence>> listWorkersWithPresence(Store& s, const base::Context& ctx) {
  auto workers = ListWorkers(s, ctx);
  if (!workers) return base::Fail(workers.error());
  std::vector<workerPresence> out;
  out.reserve(workers->size());
  for (auto& w : *workers) {
    out.push_back(workerPresence{std::move(w.ID), std::move(w.Name), std::move(w.Status), w.LastHeartbeat,
                                 std::move(w.Metadata)});
  }
  return out;
}

}  // namespace zk::store
