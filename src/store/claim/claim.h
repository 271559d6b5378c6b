// Handing queued work to workers: the next eligible task, the dry run for
// one task, the direct claim, release, reaping quiet claims, and preemption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "wire/audit.h"
#include "wire/task.h"

namespace zk::store {

// Claim refusals that callers recognise through wrapping.
const Error& ErrHeldClaimCap();       // "worker is at its held-claim cap"
const Error& ErrBelowRequiredTier();  // "claimant model is below the task's required tier"

// Claims the first queued runnable task every dispatch rule allows;
// nullopt when there is none. project "" means any project.
Result<std::optional<wire::Task>> ClaimNext(Store& s, const base::Context& ctx, std::string_view worker_id,
                                            std::string_view project);
// The same rules as a dry run for one task.
struct ClaimVerdict {
  bool Eligible = false;
  std::string Refusal;  // "" when eligible
};
Result<ClaimVerdict> WouldClaim(Store& s, const base::Context& ctx, std::string_view worker_id,
                                std::string_view task_id);
// A direct claim of a named task; only the tier and the cap apply. With
// audit, that row is written in the claim's own transaction.
Result<> ClaimTaskAsWithTier(Store& s, const base::Context& ctx, std::string_view task_id, std::string_view worker_id,
                             int64_t tier, wire::AuditEntry* audit = nullptr);
// The held-claim cap refusal; "" while under the cap or with the cap off.
Result<std::string> ClaimRefusal(Store& s, const base::Context& ctx, std::string_view worker_id);
// With audit, that row is written in the release's own transaction.
Result<> Release(Store& s, const base::Context& ctx, std::string_view task_id, std::string_view worker_id,
                 wire::AuditEntry* audit = nullptr);
// The ids released, in order; on a failure those released so far come
// beside it. Each release event keeps StaleClaimReason as its data.
base::WithError<std::vector<std::string>> ReleaseStaleClaims(Store& s, const base::Context& ctx, int64_t ttl_seconds);
// "claiming worker stopped heartbeating (>300s)" for 300.
std::string StaleClaimReason(int64_t ttl_seconds);

// A queued task whose claim last ended by a release or a preemption of one
// of the workers asked about.
struct TakenBack {
  std::string TaskID;
  std::string WorkerID;
  std::string Kind;  // "task.released" or "task.preempted"
  std::string Why;   // the event's data: "" for a release its holder asked for
  int64_t At = 0;
};
// Those tasks, in the queue's order; a task claimed again since is not one.
// A task released because a worker of this name was removed is one too.
Result<std::vector<TakenBack>> TakenBackFrom(Store& s, const base::Context& ctx,
                                             const std::vector<std::string>& worker_ids, std::string_view name);
// Deletes the worker and, in the same transaction, puts each task it held
// back in the queue, the release saying RemovedWorkerReason; the ids of
// those tasks, in id order. Its endpoints stay.
Result<std::vector<std::string>> DeleteWorker(Store& s, const base::Context& ctx, std::string_view id);
// The data of the release of a removed worker's claim: "its worker \"ann\"
// was removed by an administrator" for ann.
std::string RemovedWorkerReason(std::string_view name);

// ---- preemption (claim_preempt.cpp) ----

Result<bool> HasHigherPriorityWork(Store& s, const base::Context& ctx, std::string_view worker_id,
                                   std::string_view project, int64_t priority, int64_t margin);
// Whether the task went back to the queue; true also beside an event
// failure.
base::WithError<bool> PreemptTask(Store& s, const base::Context& ctx, std::string_view task_id,
                                  std::string_view worker_id, std::string_view reason);
Result<int64_t> Preemptions(Store& s, const base::Context& ctx, std::string_view task_id);

}  // namespace zk::store
