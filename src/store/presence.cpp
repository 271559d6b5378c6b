// Workers with their presence-derived status, as message addressing sees them.
#include "base/format.h"
#include "store/store_internal.h"

namespace zk::store {

Result<std::vector<workerPresence>> listWorkersWithPresence(Store& s, const Ctx& ctx) {
  auto ttl = s.WorkerStaleTTL(ctx);
  if (!ttl) return base::Fail(base::Errorf("list workers: %w", ttl.error()));
  auto rows = s.db().Query(
      "SELECT id, COALESCE(name, ''), COALESCE(status, ''), COALESCE(last_heartbeat, 0), metadata "
      "FROM workers ORDER BY name");
  if (!rows) return base::Fail(base::Errorf("list workers: %w", rows.error()));
  int64_t now = unixNow();
  std::vector<workerPresence> out;
  for (const Row& r : *rows) {
    workerPresence w;
    w.id = r.Text(0);
    w.name = r.Text(1);
    w.status = r.Text(2);
    w.last_heartbeat = r.Int(3);
    // Metadata that cannot be read as an object of strings leaves the field empty and does not
    // fail the listing.
    if (auto m = stringMembersOfObject(r.Text(4))) w.metadata = std::move(*m);
    // Only the returned copy changes, not the stored status. With a limit of 60, a heartbeat 60
    // old passes and 61 is offline, as is a worker with none (0). A limit of zero turns this off.
    if (ttl->count() > 0 && (w.last_heartbeat == 0 || now - w.last_heartbeat > ttl->count())) w.status = "offline";
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace zk::store
