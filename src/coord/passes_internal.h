// The five passes' shared operations: re-running a failed draft, the work
// ladder and handoff, and the brief markers they leave on the parent.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_gate.h"
#include "config/definition.h"
#include "coord/reactor_internal.h"
#include "wire/pipeline.h"
#include "wire/task.h"

namespace zk::coord {

inline constexpr std::string_view kRejectionMarker = "\n\n## \u26a0 A PREVIOUS ATTEMPT WAS REJECTED\n\n";
inline constexpr std::string_view kBriefCapNote = "\n\n[brief truncated \u2014 exceeded size limit]\n";
inline constexpr size_t kBriefLimit = 65536;
inline constexpr int64_t kEscalatedComplexityFloor = 60;
// The claim rule's hold of a task off its avoided worker, in seconds.
inline constexpr int64_t kAvoidHoldSeconds = 600;

// Whether refs holds ref.
inline bool hasRef(const std::vector<std::string>& refs, std::string_view ref) {
  return std::find(refs.begin(), refs.end(), ref) != refs.end();
}

// ---- re-runs ----

struct redraftRequest {
  wire::Pipeline pipeline;
  wire::Task failed;
  bool escalate = false;
  bool countAttempt = false;
  std::string briefMode;  // "", "amend" or "fresh"
  std::string avoidWorker;
  std::string extraBrief;
};

Result<std::string> rerunFailedDraft(Reactor& r, const base::Context& ctx, const pipelineShape& shape,
                                     const redraftRequest& req);
std::string executeFailurePostMortem(const wire::Task& failed);
Result<std::string> checkRedraftBase(Reactor& r, const base::Context& ctx, const wire::Task& parent,
                                     const wire::Task& failed);
std::string routeInfraRetryAway(Reactor& r, const base::Context& ctx, std::string_view new_draft,
                                std::string_view failed_worker);
void notifyOperationalCapReached(Reactor& r, const base::Context& ctx, int64_t limit, int64_t spent,
                                 const wire::Pipeline& p);
std::string operationalLedgerLines(const std::vector<wire::OperationalFailure>& entries, int64_t spent);
std::string capBrief(std::string_view brief, size_t limit);
base::Result<> markParentEscalated(Reactor& r, const base::Context& ctx, wire::Task& parent);
base::Result<> setRejectedReviewRef(Reactor& r, const base::Context& ctx, wire::Task& parent, bool fresh,
                                    std::string_view review_id);
// The refs' "continue=" item for branch, or none (logged) when git would
// refuse the name: the store refuses such a ref on every write.
std::optional<std::string> continueRef(std::string_view branch, std::string_view parent, std::string_view what);

// ---- the work ladder ----

struct rungBudget {
  bool left = false;
  const config::Rung* rung = nullptr;  // the rung that applies; none without a ladder
  int64_t total = 0;                   // rungs, or maxAttempts without a ladder
};
// The same rule for failed drafts, rejected reviews and the stall sweep.
rungBudget rungFor(const Reactor& r, const pipelineShape& shape, int64_t attempts);

struct ladderRequest {
  wire::Pipeline pipeline;
  wire::Task failed;
  tickState* tick = nullptr;
  std::string extraBrief;
  bool escalateUnclassified = false;
};

base::Result<> failedDraftLadder(Reactor& r, const base::Context& ctx, const pipelineShape& shape,
                                 const ladderRequest& req);
base::Result<> handoffPipeline(Reactor& r, const base::Context& ctx, int64_t rung, std::string_view to,
                               std::string_view last_result, const wire::Pipeline& p);
std::string handoffResultOrNone(std::string_view text);

}  // namespace zk::coord

namespace zk::coord {

// ---- draft outcomes and review dispatch ----

inline constexpr int64_t kUsageLimitFreeReruns = 3;
inline constexpr int64_t kUsageLimitHoldSeconds = 3600;
inline constexpr size_t kReviewCarryBudget = 8192;
inline constexpr int64_t kReviewComplexityFloor = 60;

struct checkStageResult {
  std::string reportID;  // "" when no report came back
  bool wait = false;     // the pipeline waits for its check task
};
Result<checkStageResult> checkStage(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                                    const wire::Pipeline& p, const wire::Task& draft);

// One pipeline's finished draft, as every step of the check stage sees it.
struct checkCall {
  Reactor& r;
  const base::Context& ctx;
  tickState& tick;
  const pipelineShape& shape;
  const wire::Pipeline& p;
  const wire::Task& draft;
};
// The check task bound to the current draft, by its status.
Result<checkStageResult> resolveCheckTask(const checkCall& c, const config::CheckGate& gate, const wire::Task& check,
                                          int64_t deadline);
// A refused cancel means the task finished meanwhile: its report is used.
Result<checkStageResult> cancelCheckTask(const checkCall& c, const wire::Task& check, std::string_view reason);
Result<checkStageResult> readCheckOutcome(const checkCall& c, const wire::Task& check);
// Stores the coordinator's own report; the review opens citing it.
Result<checkStageResult> checkNotRun(const checkCall& c, std::string_view reason, std::string_view check_task);
Result<bool> checkWorkerOnline(Reactor& r, const base::Context& ctx, const std::vector<std::string>& caps,
                               std::string_view leave_out);
Result<std::string> checkTaskBrief(const config::CheckGate& gate, const std::vector<std::string>& ids,
                                   std::string_view head_sha, std::string_view base_sha, int64_t deadline,
                                   const wire::Pipeline& p, const wire::Task& draft);
struct draftCommits {
  std::string head;
  std::string base;
};
// Exactly one head= and one base= in the header, each 40 lower-case hex.
std::optional<draftCommits> draftHeadBase(std::string_view ref);
// The first report= value of a check task's result header, or "".
std::string checkTaskReport(std::string_view ref);

std::string reviewBrief(std::string_view head, std::string_view task_brief, std::string_view asks);
std::string carryWithinBudget(std::string_view brief);
int64_t reviewFloor(const pipelineShape& shape);
// The chain entry of a review stage; out-of-range stages are clamped.
const std::vector<std::string>& reviewCapsFor(const Reactor& r, int64_t stage);

// A finished draft is read without its brief (draftPass); the steps that
// write the brief into a new task read it with this.
Result<wire::Task> withBrief(Reactor& r, const base::Context& ctx, const wire::Task& draft);
base::Result<> draftPass(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                         const wire::Pipeline& p);

}  // namespace zk::coord

namespace zk::coord {

// ---- decomposition ----

// The parent failed or completed with texts of the caller's own ("%q" the
// parent, "%w" the store's error); a parent that already ended still fails.
base::Result<> failWith(Reactor& r, const base::Context& ctx, std::string_view parent, std::string_view reason,
                        std::string_view fail_text, std::string_view mark_text);
base::Result<> completeWith(Reactor& r, const base::Context& ctx, std::string_view parent, std::string_view result,
                            std::string_view complete_text, std::string_view mark_text);

// The usable subtasks of a plan's result, at most kPlanSubtaskLimit; each
// dropped one is logged.
std::vector<std::string> parseSubtasks(std::string_view plan_result);
// Why a subtask is not a change of its own; "" for a real one.
std::string notASubtask(std::string_view subtask);
// The execute capabilities and the parent's, once each, in byte order.
std::vector<std::string> sharedChainCaps(const Reactor& r, const std::vector<std::string>& parent_caps);

base::Result<> planPass(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                        const wire::Pipeline& p);
base::Result<> perPartPass(Reactor& r, const base::Context& ctx, const wire::Pipeline& p);
base::Result<> sharedChainPass(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                               const wire::Pipeline& p);
// ---- review outcomes and land tasks ----

// Exactly "approve", or "approve:" and a condition.
bool isApproval(std::string_view verdict);
// Whether token stands in text on its own, between white space or the ends.
bool hasToken(std::string_view text, std::string_view token);
base::Result<> reviewPass(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                          const wire::Pipeline& p);
// Nothing without a configured land capability, and nothing when a land
// task for the parent already exists, whatever its status.
base::Result<> emitLandTask(Reactor& r, const base::Context& ctx, const wire::Pipeline& p);
// "land-parent=" first; "land-mode=auto" only for exactly one auto-land gate.
std::vector<std::string> landTaskRefs(Reactor& r, const base::Context& ctx, const wire::Pipeline& p);

}  // namespace zk::coord
