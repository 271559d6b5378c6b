// Handing queued work to workers: the next eligible task under the claim
// lock, the dry run for one task, the direct claim, release, the reaping of
// claims whose worker went quiet, and the dependency check.
#include <string>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "store/access/tokens.h"
#include "store/audit/audit.h"
#include "store/claim/claim.h"
#include "store/claim/claim_internal.h"
#include "store/events.h"
#include "store/events_internal.h"
#include "store/settings.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"
#include "wire/branch.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Task;

ZK_FIXED_ERROR(ErrHeldClaimCap, "worker is at its held-claim cap")

ZK_FIXED_ERROR(ErrBelowRequiredTier, "claimant model is below the task's required tier")

const char* const kClaimUpdateSQL =
    "UPDATE tasks SET status = 'claimed', assigned_worker = ?, branch = ?, updated = ? "
    "WHERE id = ? AND status = 'queued' AND (? <= 0 OR "
    "(SELECT COUNT(*) FROM tasks WHERE status = 'claimed' AND assigned_worker = ?) < ?)";

namespace {

// The UPDATE decides the claim by itself: it takes effect only while the task is still queued and,
// with a positive cap, while the worker holds fewer than cap claims. One row affected means won,
// none means lost. With a cap of 2 and two claims held, 2 < 2 is false and nothing changes; a cap
// of 0 or less sets no limit.
Result<ExecResult> claimUpdate(Store& s, Querier& q, std::string_view task_id, std::string_view worker_id,
                               std::string_view branch, int64_t cap) {
  return q.Exec(kClaimUpdateSQL, {worker_id, branch, unixNow(s), task_id, cap, worker_id, cap});
}

// The worker's registered name, else its id.
std::string workerRefName(Store& s, std::string_view worker_id) {
  auto row = db(s).QueryRow("SELECT COALESCE(name, '') FROM workers WHERE id = ?", {worker_id});
  // The name only goes into the branch name, so an unknown worker, a failed read or an empty name
  // falls back to the id and does not stop the claim.
  if (!row) return std::string(worker_id);
  RowReader c(*row);
  auto name = c.Done(c.Text());
  if (!name || name->empty()) return std::string(worker_id);
  return *name;
}

}  // namespace

// Walks the queue in order, takes the first candidate that candidateEligible accepts, and returns
// it as stored after the claim. An empty optional means that nothing suited this worker or that
// its cap is full. The mutex keeps out other ClaimNext calls and DeleteWorker, but
// ClaimTaskAsWithTier does not take it, so the UPDATE can still lose and the loop must cope.
Result<std::optional<Task>> ClaimNext(Store& s, const base::Context& ctx, std::string_view worker_id,
                                      std::string_view project) {
  std::lock_guard<std::mutex> lock(claimMu(s));
  // Candidates are judged as they are stepped, so a claim reads the queue
  // only as far as its first claimable task. The queue's first step comes
  // before the other reads so that they all share its snapshot and its read
  // lock; their failures are still reported in their own order.
  const candidateQuery query = queuedCandidateQuery(project);
  auto cur = db(s).OpenCursor(query.sql, query.params);
  // If the cursor did not open, false is only a placeholder: the failure is reported through cur
  // below, after the worker and mode errors.
  Result<bool> more = cur ? cur->Next() : Result<bool>(false);
  auto w = loadClaimWorker(s, worker_id);
  if (!w) return Fail(w.error());
  auto [mode, mode_err] = FrontierMode(s, ctx);
  if (mode_err) return Fail(Errorf("frontier mode: %w", mode_err));
  if (!cur) return Fail(Errorf("select queued tasks: %w", cur.error()));
  if (!more) return Fail(Errorf("select queued tasks: %w", more.error()));

  auto facts = computeClaimFacts(s, ctx, *w, mode);
  if (!facts) return Fail(facts.error());

  // After a lost claim the queue is read again from its head, passing over
  // every candidate already judged.
  std::vector<std::string> judged;
  std::unordered_set<std::string> passed;
  // The first pass uses the step already taken above. After a continue or a reopened cursor the
  // loop's increment takes the next step, so the body must not call Next itself.
  for (;; more = cur->Next()) {
    if (!more) return Fail(Errorf("iterate candidates: %w", more.error()));
    if (!*more) break;
    if (!passed.empty() && passed.contains(std::string(RowReader(*cur).TextView()))) continue;
    auto c = decodeCandidate(*cur);
    if (!c) return Fail(Errorf("scan candidate: %w", c.error()));
    auto refusal = candidateEligible(s, ctx, *w, *c, *facts);
    if (!refusal) return Fail(refusal.error());
    if (!refusal->empty()) {
      judged.push_back(std::move(c->id));
      continue;
    }

    // The claim writes and may take the audit lock: the connection goes
    // back first.
    cur->Close();
    if (auto [n, err] = RevokeTaskTokens(s, ctx, c->id, "reclaim", TaskTokenScope::WhileUnclaimed); err)
      return Fail(err);
    std::string branch = wire::ProvisionalBranch(c->id, w->name, c->contextRefs);
    auto up = claimUpdate(s, db(s), c->id, w->id, branch, facts->cap);
    if (!up) return Fail(Errorf("claim task %q: %w", c->id, up.error()));
    if (up->RowsAffected == 1) {
      if (auto r = AppendEvent(s, ctx, "task.assigned", c->id, w->id, ""); !r) return Fail(r.error());
      if (auto it = facts->localOnly.find(c->project); it != facts->localOnly.end() && it->second) {
        auto [refusal_text, note] = facts->egress.TaskModelEgress(c->contextRefs);
        if (!note.empty()) {
          base::Logf("task %s claimed by worker %s in local-only project %q: %s", c->id, w->id, c->project, note);
        }
      }
      auto t = GetTask(s, ctx, c->id);
      if (!t) return Fail(Errorf("load claimed task %q: %w", c->id, t.error()));
      return std::optional<Task>(std::move(*t));
    }
    // Lost to another claim, or the cap filled meanwhile.
    auto held = heldClaims(s, w->id);
    if (!held) return Fail(held.error());
    if (facts->cap > 0 && *held >= facts->cap) return std::optional<Task>();
    // The lost candidate joins the judged ones too; otherwise a row that still reads as queued
    // could be tried again without end.
    judged.push_back(std::move(c->id));
    passed.insert(judged.begin(), judged.end());
    judged.clear();
    // The old cursor was closed before the writes, so a new one is opened on the same query; the
    // loop's increment takes its first step.
    cur = db(s).OpenCursor(query.sql, query.params);
    if (!cur) return Fail(Errorf("select queued tasks: %w", cur.error()));
  }
  return std::optional<Task>();
}

// Puts one task through the same eligibility test as ClaimNext, without the lock and without
// claiming, so the answer may be out of date by the time a claim is made. A refusal is a normal
// result with its reason; an error means the question could not be answered.
Result<ClaimVerdict> WouldClaim(Store& s, const base::Context& ctx, std::string_view worker_id,
                                std::string_view task_id) {
  auto w = loadClaimWorker(s, worker_id);
  if (!w) return Fail(w.error());
  auto [mode, mode_err] = FrontierMode(s, ctx);
  if (mode_err) return Fail(Errorf("frontier mode: %w", mode_err));
  // The two extra columns must stay behind kCandidateColumns: decodeCandidate reads its own
  // columns first, and the same reader then goes on to status and pipeline.
  auto row = db(s).QueryRow(std::string("SELECT ") + kCandidateColumns +
                                ", COALESCE(status, ''), COALESCE(pipeline, '') FROM tasks WHERE id = ?",
                            {task_id});
  if (!row) return Fail(Errorf("load task %q: %w", task_id, row.error()));
  RowReader reader(*row);
  auto c = decodeCandidate(reader);
  if (!c) return Fail(Errorf("load task %q: %w", task_id, c.error()));
  const std::string status = reader.Text();
  const std::string pipeline = reader.Text();
  if (auto r = reader.Done(); !r) return Fail(Errorf("load task %q: %w", task_id, r.error()));
  if (status != "queued") return ClaimVerdict{false, base::Sprintf("task is %s, not queued", status)};
  if (!pipeline.empty()) return ClaimVerdict{false, "task is a pipeline parent, which is never dispatched to a runner"};
  auto facts = computeClaimFacts(s, ctx, *w, mode);
  if (!facts) return Fail(facts.error());
  auto refusal = candidateEligible(s, ctx, *w, *c, *facts);
  if (!refusal) return Fail(refusal.error());
  return ClaimVerdict{refusal->empty(), *refusal};
}

// Claims a task by id, with the tier and the cap as its only tests besides the queued status;
// candidateEligible is not consulted.
Result<> ClaimTaskAsWithTier(Store& s, const base::Context& ctx, std::string_view task_id, std::string_view worker_id,
                             int64_t tier, wire::AuditEntry* audit) {
  auto t = GetTask(s, ctx, task_id);
  if (!t) return Fail(t.error());
  // A complexity of 0 sets no requirement. With 3, tier 2 is refused and tier 3 passes.
  if (t->Complexity > 0 && tier < t->Complexity) return Fail(ErrBelowRequiredTier());
  int64_t cap = MaxHeldClaims(s, ctx);
  if (auto [n, err] = RevokeTaskTokens(s, ctx, task_id, "reclaim", TaskTokenScope::WhileUnclaimed); err)
    return Fail(err);
  std::string branch = wire::ProvisionalBranch(task_id, workerRefName(s, worker_id), t->ContextRefs);
  if (Error e = ctx.Err()) return Fail(Errorf("claim task: %w", e));
  // The UPDATE and its event go through the same q, so they belong to one change. Returning false
  // reports a lost claim without an error, and no event is written for it.
  auto claimed = WithChangeAudit(s, audit, [&](Querier& q) -> Result<bool> {
    auto up = claimUpdate(s, q, task_id, worker_id, branch, cap);
    if (!up) return Fail(up.error());
    if (up->RowsAffected == 0) return false;
    if (auto r = appendEventOn(q, unixNow(s), "task.claimed", task_id, worker_id, ""); !r) return Fail(r.error());
    return true;
  });
  if (!claimed) return Fail(Errorf("claim task: %w", claimed.error()));
  if (*claimed) return {};
  // A lost UPDATE does not say why, so the cap is asked afterwards. If it does not refuse, or
  // cannot be read, the caller gets ErrNoRows, which covers a task that is no longer queued.
  auto refusal = claimCapRefusal(s, ctx, worker_id);
  if (refusal && !refusal->refusal.empty())
    return Fail(Errorf("claim task %q: %w: %s", task_id, ErrHeldClaimCap(), refusal->refusal));
  return Fail(Errorf("claim task %q: %w", task_id, base::ErrNoRows()));
}

Result<std::string> ClaimRefusal(Store& s, const base::Context& ctx, std::string_view worker_id) {
  auto r = claimCapRefusal(s, ctx, worker_id);
  if (!r) return Fail(r.error());
  return r->refusal;
}

namespace {

// Puts the task back in the queue when the worker holds it, appending the
// release event with why as its data ("" for a release its holder asked
// for); false when it does not hold it, or the task has ended.
Result<bool> releaseClaimOn(Querier& q, int64_t now, std::string_view task_id, std::string_view worker_id,
                            std::string_view why) {
  // Matching on the holder means a late release from an earlier worker changes nothing. A held
  // task in a status other than failed or done goes back to queued, not just a claimed one. The
  // branch is left as it was; the next claim overwrites it.
  auto up = q.Exec(
      "UPDATE tasks SET status = 'queued', assigned_worker = '', updated = ? "
      "WHERE id = ? AND assigned_worker = ? AND status NOT IN ('failed', 'done')",
      {now, task_id, worker_id});
  if (!up) return Fail(up.error());
  if (up->RowsAffected == 0) return false;
  if (auto r = appendEventOn(q, now, "task.released", task_id, worker_id, why); !r) return Fail(r.error());
  return true;
}

Result<> releaseFor(Store& s, const base::Context& ctx, std::string_view task_id, std::string_view worker_id,
                    wire::AuditEntry* audit, std::string_view why) {
  auto released =
      WithChangeAudit(s, audit, [&](Querier& q) { return releaseClaimOn(q, unixNow(s), task_id, worker_id, why); });
  if (!released) return Fail(Errorf("release task: %w", released.error()));
  if (*released) {
    // Token revocations write audit rows of their own, after the release.
    RevokeTaskTokensAfter(s, ctx, task_id, "release");
    return {};
  }
  // Nothing was released, so this read picks the error: a task that ended while still assigned to
  // this worker gives ErrTaskTerminal, and everything else, a failed read included, gives
  // ErrNoRows.
  auto row = db(s).QueryRow("SELECT COALESCE(status, '') FROM tasks WHERE id = ? AND assigned_worker = ?",
                            {task_id, worker_id});
  if (row) {
    RowReader c(*row);
    auto status = c.Done(c.Text());
    if (status && (*status == "failed" || *status == "done"))
      return Fail(Errorf("release task %q: status is %q: %w", task_id, *status, ErrTaskTerminal()));
  }
  return Fail(Errorf("release task %q by %q: %w", task_id, worker_id, base::ErrNoRows()));
}

}  // namespace

Result<> Release(Store& s, const base::Context& ctx, std::string_view task_id, std::string_view worker_id,
                 wire::AuditEntry* audit) {
  return releaseFor(s, ctx, task_id, worker_id, audit, "");
}

std::string StaleClaimReason(int64_t ttl_seconds) {
  return base::Sprintf("claiming worker stopped heartbeating (>%ds)", ttl_seconds);
}

// Returns the ids released so far even beside an error, because those releases already stand. A
// ttl of 0 or less turns reaping off.
base::WithError<std::vector<std::string>> ReleaseStaleClaims(Store& s, const base::Context& ctx, int64_t ttl_seconds) {
  std::vector<std::string> released;
  if (ttl_seconds <= 0) return {released, Error()};
  // The LEFT JOIN keeps claims whose worker row is gone; w.id is then NULL and they count as
  // stale. Otherwise, at time 1000 with a ttl of 90 the cutoff is 910: a heartbeat of 909 is
  // stale, one of 910 is not.
  auto rows = db(s).Query(
      "SELECT t.id, t.assigned_worker FROM tasks t LEFT JOIN workers w ON w.id = t.assigned_worker "
      "WHERE t.status = 'claimed' AND COALESCE(t.assigned_worker, '') <> '' "
      "AND (w.id IS NULL OR w.last_heartbeat < ?) ORDER BY t.id",
      {unixNow(s) - ttl_seconds});
  if (!rows) return {released, Errorf("select stale claims: %w", rows.error())};
  for (const auto& row : *rows) {
    RowReader c(row);
    std::string id = c.Text();
    std::string worker = c.Text();
    if (auto r = c.Done(); !r) return {released, Errorf("select stale claims: %w", r.error())};
    if (auto r = releaseFor(s, ctx, id, worker, nullptr, StaleClaimReason(ttl_seconds)); !r)
      return {released, Errorf("release stale claim %q: %w", id, r.error())};
    released.push_back(std::move(id));
  }
  return {released, Error()};
}

// More than a message: DeleteWorker stores this text as the release event's data, and
// TakenBackFrom finds such events by exact equality. A change of wording would stop it from
// matching events already stored.
std::string RemovedWorkerReason(std::string_view name) {
  return base::Sprintf("its worker %q was removed by an administrator", name);
}

// Releases the worker's claims and deletes its row in one transaction, so neither is committed
// without the other. Returns the ids put back in the queue; an unknown id gives ErrNoRows.
Result<std::vector<std::string>> DeleteWorker(Store& s, const base::Context& ctx, std::string_view id) {
  std::vector<std::string> released;
  std::string why;
  {
    // No claim of the worker's may land between its releases and its end.
    std::lock_guard<std::mutex> claiming(claimMu(s));
    auto tx = db(s).Begin();
    if (!tx) return Fail(Errorf("delete worker: %w", tx.error()));
    Querier& q = **tx;
    auto row = q.QueryRow("SELECT COALESCE(name, '') FROM workers WHERE id = ?", {id});
    if (!row && base::Is(row.error(), base::ErrNoRows()))
      return Fail(Errorf("delete worker %q: %w", id, base::ErrNoRows()));
    if (!row) return Fail(Errorf("delete worker: %w", row.error()));
    RowReader c(*row);
    auto name = c.Done(c.Text());
    if (!name) return Fail(Errorf("delete worker: %w", name.error()));
    // Released now, saying why, rather than later as if the worker had
    // gone quiet.
    auto held = q.Query("SELECT id FROM tasks WHERE assigned_worker = ? AND status = 'claimed' ORDER BY id", {id});
    if (!held) return Fail(Errorf("delete worker: claims held: %w", held.error()));
    why = RemovedWorkerReason(*name);
    const int64_t now = unixNow(s);
    for (const auto& h : *held) {
      RowReader t(h);
      auto task = t.Done(t.Text());
      if (!task) return Fail(Errorf("delete worker: claims held: %w", task.error()));
      auto done = releaseClaimOn(q, now, *task, id, why);
      if (!done) return Fail(Errorf("delete worker: release %q: %w", *task, done.error()));
      if (*done) released.push_back(std::move(*task));
    }
    if (auto r = q.Exec("DELETE FROM workers WHERE id = ?", {id}); !r)
      return Fail(Errorf("delete worker: %w", r.error()));
    if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("delete worker: %w", r.error()));
  }
  // Past the block both the lock and the transaction are done, so a release is logged only once it
  // has been committed.
  for (const std::string& task : released) {
    base::Logf("released task %s: %s", task, why);
    // Token revocations write audit rows of their own, after the release.
    RevokeTaskTokensAfter(s, ctx, task, "release");
  }
  return released;
}

Result<std::vector<TakenBack>> TakenBackFrom(Store& s, const base::Context&, const std::vector<std::string>& worker_ids,
                                             std::string_view name) {
  std::vector<TakenBack> out;
  // Also keeps the SQL below from getting an empty IN list. With no ids nothing is looked up by
  // name either.
  if (worker_ids.empty()) return out;
  // Per queued task (idx_tasks_queue), its last claim event by its own
  // index (idx_events_task): a task claimed again since ends on that claim.
  // A removed worker's id is no longer among them; its releases say its name.
  std::string in;
  std::vector<Value> args;
  for (const std::string& id : worker_ids) {
    in += in.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  // Must be added last, since its question mark follows the IN list: two ids give "?, ?" and three
  // arguments.
  args.emplace_back(RemovedWorkerReason(name));
  // The subquery picks the latest claim, release or preemption before the filters on worker and
  // kind apply. A task these workers once held but another worker released last is therefore left
  // out.
  auto rows = db(s).Query(
      "SELECT t.id, e.worker_id, e.kind, COALESCE(e.data, ''), e.ts FROM tasks t JOIN events e ON e.id = ("
      "SELECT MAX(x.id) FROM events x WHERE x.task_id = t.id AND x.kind IN ('task.claimed', 'task.released', "
      "'task.preempted')) WHERE t.status = 'queued' AND e.kind <> 'task.claimed' AND (e.worker_id IN (" +
          in + ") OR (e.kind = 'task.released' AND e.data = ?)) ORDER BY t.priority, t.created, t.id",
      args);
  if (!rows) return Fail(Errorf("tasks taken back: %w", rows.error()));
  for (const auto& row : *rows) {
    RowReader c(row);
    TakenBack t;
    t.TaskID = c.Text();
    t.WorkerID = c.Text();
    t.Kind = c.Text();
    t.Why = c.Text();
    t.At = c.Int();
    if (auto r = c.Done(); !r) return Fail(Errorf("tasks taken back: %w", r.error()));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zk::store
