// Preemption: whether better work waits for a worker, handing a claimed task
// back to the queue, and how often that happened to a task.
#include <map>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "store/access/tokens.h"
#include "store/claim/claim.h"
#include "store/claim/claim_internal.h"
#include "store/events.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/policy.h"
#include "store/store_internal.h"
#include "wire/schedule.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// Lower numbers are more urgent, so the cut-off is the running task's priority less the margin,
// and a margin of zero or below counts as 1: priority 3 with margin 0 looks for queued work at 2
// or lower. The first candidate to pass each check ends the scan with true.
Result<bool> HasHigherPriorityWork(Store& s, const base::Context& ctx, std::string_view worker_id,
                                   std::string_view project, int64_t priority, int64_t margin) {
  const int64_t threshold = priority - (margin <= 0 ? 1 : margin);
  auto w = loadClaimWorker(s, worker_id);
  if (!w) return Fail(w.error());
  auto [cost, cost_err] = DispatchCost(s, ctx, worker_id);
  // A cost that cannot be read counts as paid, and an unreadable egress below as not local, so a
  // failed lookup cannot make work look claimable.
  const bool paid = cost_err || cost.Paid;
  auto [egress, egress_err] = DispatchEgress(s, ctx, worker_id);
  const bool local = !egress_err && egress.Local;

  const candidateQuery query = queuedCandidateQuery(project, threshold);
  auto cur = db(s).OpenCursor(query.sql, query.params);
  if (!cur) return Fail(Errorf("scan for higher-priority work: %w", cur.error()));

  const int64_t now = unixNow(s);
  std::map<std::string, bool, std::less<>> local_only;  // per project, read once per call
  for (;;) {
    auto more = cur->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    auto c = decodeCandidate(*cur);
    if (!c) return Fail(c.error());
    bool has_caps = true;
    for (const auto& need : c->required) has_caps = has_caps && wire::Contains(w->capabilities, need);
    if (!has_caps) continue;
    // The grace limit is inclusive: at 120 seconds, a task aged 120 is still skipped for a worker
    // of too low a tier, and one aged 121 passes unless it is strict.
    if (c->complexity > 0 && w->maxTier < c->complexity && (c->tierStrict || now - c->created <= kTierGraceSeconds))
      continue;
    if (!wire::ScheduleAllows(c->schedule, std::chrono::system_clock::time_point{std::chrono::seconds{now}})) continue;
    if (!c->avoidWorker.empty() && c->avoidWorker == w->id && now - c->created < kAvoidWorkerHoldSeconds) continue;
    if (paid || !local) continue;
    auto lo = local_only.find(c->project);
    if (lo == local_only.end()) lo = local_only.emplace(c->project, LocalOnly(s, ctx, c->project)).first;
    if (lo->second && !egress.TaskModelEgress(c->contextRefs).first.empty()) continue;
    auto deps = DepsBlockReason(s, ctx, c->deps);
    if (!deps) return Fail(deps.error());
    if (deps->empty()) return true;
  }
  return false;
}

// The bool says whether the task went back to the queue and the error whether a step failed. Both
// can be set, because the event is written after the update has taken effect.
base::WithError<bool> PreemptTask(Store& s, const base::Context& ctx, std::string_view task_id,
                                  std::string_view worker_id, std::string_view reason) {
  auto up = db(s).Exec(
      "UPDATE tasks SET status = 'queued', assigned_worker = '', updated = ?, "
      "preemptions = COALESCE(preemptions, 0) + 1 WHERE id = ? AND status = 'claimed' AND assigned_worker = ?",
      {unixNow(s), task_id, worker_id});
  if (!up) return {false, Errorf("preempt task %q: %w", task_id, up.error())};
  // No matching row means this worker does not hold the task; that is a plain false, and tokens
  // and events stay untouched.
  if (up->RowsAffected == 0) return {false, Error()};
  RevokeTaskTokensAfter(s, ctx, task_id, "preempt");
  auto ev = AppendEvent(s, ctx, "task.preempted", task_id, worker_id, reason);
  return {true, ev ? Error() : ev.error()};
}

// An unset counter reads as 0, while an unknown task is a no-rows error, so callers can tell the
// two apart.
Result<int64_t> Preemptions(Store& s, const base::Context&, std::string_view task_id) {
  auto row = db(s).QueryRow("SELECT COALESCE(preemptions, 0) FROM tasks WHERE id = ?", {task_id});
  if (!row) return Fail(Errorf("preemptions for %q: %w", task_id, row.error()));
  RowReader c(*row);
  return c.Done(c.Int());
}

}  // namespace zk::store
