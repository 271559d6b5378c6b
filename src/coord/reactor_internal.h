// The reactor's inside: pipeline shapes, the result-ref readers, the tick's
// shared state and procedures, step A, the stall sweep and the check texts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/definition.h"
#include "coord/reactor.h"
#include "store/tasks/checks.h"
#include "wire/pipeline.h"
#include "wire/task.h"

namespace zk::coord {

// ---- context refs: key=value items stage tasks carry between stages ----

inline constexpr std::string_view kRefSubject = "subject=";
inline constexpr std::string_view kRefCheckReport = "check-report=";
inline constexpr std::string_view kRefContinue = "continue=";
inline constexpr std::string_view kRefEscalated = "escalated=true";
inline constexpr std::string_view kRefRejectedReview = "rejected-review=";
inline constexpr std::string_view kRefLandParent = "land-parent=";
inline constexpr std::string_view kRefLandModeAuto = "land-mode=auto";
inline constexpr std::string_view kRefCheckDraft = "check-draft=";
inline constexpr std::string_view kRefCheckHead = "check-head=";
inline constexpr std::string_view kRefCheckBase = "check-base=";
inline constexpr std::string_view kRefCheckIDsSHA256 = "check-ids-sha256=";
inline constexpr std::string_view kRefForgeIssue = "forge-issue=";

// The most subtasks a plan may ask for; the planner prompt states it.
inline constexpr int kPlanSubtaskLimit = 20;

// The shipped template names, in order.
const std::vector<std::string>& shippedTemplateNames();

// ---- shapes ----

struct pipelineShape {
  config::Definition Definition;
  bool found = false;

  // The first stage not named "brief"; none without a definition.
  const config::StageDef* firstStage() const;
  // The first stage fans out into child pipelines, not a shared chain.
  bool isPerPart() const;
  // The first stage fans out, shared or not.
  bool fansOut() const;
  // The first stage fans out onto one shared branch.
  bool isSharedChain() const;
};

struct resolvedShape {
  pipelineShape shape;
  bool ok = true;  // false: pass over the pipeline this tick
};

// The definitions among the shipped ones; never fails.
class shippedPipelines final : public PipelineSource {
 public:
  Result<std::optional<config::Definition>> Definition(const base::Context& ctx, std::string_view name) override;
};

// ---- result-ref readers ----

struct execOutcome {
  std::string Branch;
  bool Committed = false;
  bool Passed = false;
  bool CommittedSet = false;
  bool PassedSet = false;
  bool Recognised = false;
  bool AlreadyLanded = false;
  std::string PR;
};

// "already landed: no review needed"
const Error& errAlreadyLandedNoReview();

execOutcome parseExecOutcomeFull(std::string_view ref);
Result<std::string> reviewableBranch(std::string_view ref);
// The branch to continue on, when the draft committed without passing.
std::optional<std::string> draftNeedsContinuation(const wire::Task& draft);
bool producedNothing(std::string_view ref);
bool resultMatchesToken(std::string_view ref, std::string_view token);
bool failWhenTriggered(const std::vector<std::string>& tokens, std::string_view ref);
std::string rejectedReviewID(const std::vector<std::string>& refs);
struct rejection {
  std::string asks;
  bool escalate = false;
};
rejection rejectionAsks(std::string_view review_result);
bool decompositionWouldResolve(const pipelineShape& shape, const std::vector<std::string>& statuses,
                               const wire::Pipeline& p);

// ---- the tick ----

struct tickState {
  std::set<std::string, std::less<>> skip;  // parents every later step passes over
  bool skipped(std::string_view parent) const { return skip.find(parent) != skip.end(); }
};

struct firstStageChoice {
  std::string Type;
  std::vector<std::string> Caps;
  bool OnExecuteHost = false;
};

enum class sweepState : int { unknown = 0, live = 1, pendingResolution = 2, stalled = 3 };
std::string_view sweepStateText(sweepState s);

struct classified {
  sweepState state = sweepState::unknown;
  Error err;  // the first stage lookup error
};

// Reaches the Reactor's fields and holds the operations that need them.
struct ReactorAccess {
  static store::Store& st(Reactor& r) { return r.st_; }
  static const std::vector<std::string>& localCaps(const Reactor& r) { return r.local_caps_; }
  static const std::vector<std::string>& executeCaps(const Reactor& r) { return r.execute_caps_; }
  static const std::vector<std::vector<std::string>>& reviewChain(const Reactor& r) { return r.review_chain_; }
  static int64_t maxAttempts(const Reactor& r) { return r.max_attempts_; }
  static int64_t maxContinuations(const Reactor& r) { return r.max_continuations_; }
  static bool decomposeOnFail(const Reactor& r) { return r.decompose_on_fail_; }
  static PipelineSource& pipelines(Reactor& r);
  static void setPassObserver(Reactor& r, std::function<Error(const base::Context&, int, const wire::Pipeline&)> f) {
    r.pass_observer_ = std::move(f);
  }
  static const std::function<Error(const base::Context&, int, const wire::Pipeline&)>& passObserver(const Reactor& r) {
    return r.pass_observer_;
  }
};

resolvedShape shapeFor(Reactor& r, const base::Context& ctx, std::string_view template_name);
bool isDecompositionTemplate(Reactor& r, const base::Context& ctx, std::string_view template_name);
int64_t staleClaimTTL(Reactor& r, const base::Context& ctx);
firstStageChoice firstStageSpec(const Reactor& r, const pipelineShape& shape, std::string_view parent_type);
std::string plannerPrompt(std::string_view brief);

// True when err was the refusal of a stage for a parent that went terminal:
// the pipeline is cancelled and the parent skipped for the rest of the tick.
bool spawnGuard(Reactor& r, const base::Context& ctx, tickState& tick, const Error& err, std::string_view parent,
                std::string_view step);
// A fault tied to one pipeline's data, not the store's own failure: log it,
// skip the parent for the rest of the tick and go on. False when err must
// end the tick.
bool skipPipeline(tickState& tick, std::string_view parent, const Error& err);
// The shared ends of a pipeline.
// The words a parent's failure opens with for a stage task that ended:
// the stage, how it ended and the first line of its result ("draft failed:
// <why>"), so that the marker after it is not all a person reads.
std::string stageEnd(std::string_view label, std::string_view status, std::string_view result);
base::Result<> failPipeline(Reactor& r, const base::Context& ctx, std::string_view parent, std::string_view reason);
base::Result<> completePipeline(Reactor& r, const base::Context& ctx, std::string_view parent, std::string_view result);

base::Result<> stepA(Reactor& r, const base::Context& ctx, tickState& tick, const std::vector<wire::Task>& queued);
base::Result<> runPasses(Reactor& r, const base::Context& ctx, tickState& tick,
                         const std::vector<wire::Pipeline>& snapshot);
base::Result<> finalStallSweep(Reactor& r, const base::Context& ctx, tickState& tick);
classified classifyPipeline(Reactor& r, const base::Context& ctx, const wire::Pipeline& p);
// With the shape already resolved.
classified classifyPipeline(Reactor& r, const base::Context& ctx, const wire::Pipeline& p,
                            const resolvedShape& resolved);

// ---- check report texts in briefs ----

std::string checkReportSummary(std::string_view report_id, const std::optional<wire::CheckReport>& report);
std::string checkCounts(const std::vector<wire::CheckResult>& checks);
std::string checkNotPassing(const std::vector<wire::CheckResult>& checks);
std::string redraftCheckSection(std::string_view report_id, const std::vector<wire::CheckResult>& checks);
Result<std::string> generatedCheckSection(Reactor& r, const base::Context& ctx, std::string_view parent,
                                          std::string_view brief);
Result<std::string> renderStoredCheckSection(Reactor& r, const base::Context& ctx, std::string_view parent,
                                             std::string_view report_id);
std::string checkDataLine(std::string_view text, size_t cap);
std::string checkDataTail(std::string_view text, size_t cap);
std::string capBacktickRuns(std::string_view text);
std::string checkDataFence(std::string_view block);
// The longest prefix of at most cap bytes that ends on a character boundary.
std::string_view cutAtCharBoundary(std::string_view s, size_t cap);

// ---- stranded-ref repair ----

struct junkValue {
  std::string key, value;
};
std::optional<junkValue> firstJunkValue(std::string_view ref);

}  // namespace zk::coord
