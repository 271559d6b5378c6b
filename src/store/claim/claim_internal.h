// What the claim paths share: the worker as claiming reads it, one queued
// task as eligibility judges it, the facts read once per call, and the
// judgement itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "wire/common.h"
#include "wire/fleet.h"
#include "wire/task.h"

namespace zk::store {

inline constexpr int64_t kTierGraceSeconds = 120;
inline constexpr int64_t kAvoidWorkerHoldSeconds = 600;

struct claimWorker {
  std::string id;
  std::string name;
  wire::StrList capabilities;
  int64_t maxTier = 0;
  wire::StrList pipelines;
  int64_t unavailableUntil = 0;
};

// "load worker %q: %w"; the not-found cause stays recognisable.
Result<claimWorker> loadClaimWorker(Store& s, std::string_view worker_id);

struct claimCandidate {
  std::string id;
  std::string taskType;
  wire::StrList deps;
  wire::StrList required;
  std::string project;
  int64_t complexity = 0;
  bool tierStrict = false;
  int64_t created = 0;
  std::string schedule;
  wire::StrList contextRefs;
  std::string avoidWorker;
};

// The candidate columns in the order decodeCandidate reads them.
extern const char* const kCandidateColumns;
// Reads the candidate columns, leaving r after them.
Result<claimCandidate> decodeCandidate(RowReader& r);
// A row of the candidate columns alone.
Result<claimCandidate> decodeCandidate(const Row& row);
Result<claimCandidate> decodeCandidate(const Cursor& row);

// The queued tasks outside any pipeline in claim order (priority, then age),
// in one project when it is given and up to a priority ceiling when that is
// given; each row reads with decodeCandidate.
struct candidateQuery {
  std::string sql;
  Params params;
};
candidateQuery queuedCandidateQuery(std::string_view project, std::optional<int64_t> max_priority = std::nullopt);

// The claim itself: the queued status and the cap are tested inside the
// statement that claims, so no interleaving hands a task out twice or passes
// the cap. Parameters: worker, branch, now, task, cap, worker, cap.
extern const char* const kClaimUpdateSQL;
// A worker's claimed tasks; parameter: the worker.
extern const char* const kHeldClaimsSQL;

struct claimFacts {
  int64_t now = 0;
  std::string frontierMode;
  wire::DispatchCost cost;
  wire::DispatchEgress egress;
  int64_t cap = 0;
  std::string capRefusal;
  std::map<std::string, std::string> budgetRefusal;      // per project, filled on first use
  std::map<std::string, bool> localOnly;                 // per project, filled on first use
  std::optional<std::vector<wire::Endpoint>> endpoints;  // every endpoint, listed on first use

  bool PaidUncovered() const { return cost.Paid && !cost.Quota; }
};

struct capCheck {
  std::string refusal;  // "" under the cap or with the cap off
  int64_t cap = 0;
};
Result<capCheck> claimCapRefusal(Store& s, const base::Context& ctx, std::string_view worker_id);
Result<int64_t> heldClaims(Store& s, std::string_view worker_id);
// Cost and egress failures take their closed values; a cap failure is
// returned.
Result<claimFacts> computeClaimFacts(Store& s, const base::Context& ctx, const claimWorker& w,
                                     std::string frontier_mode);

// The pipeline rows that name a task as parent, draft or review, and the
// first row started that lists it as a subtask, by role and then age;
// parameter: the task.
extern const char* const kPipelinesOfStageSQL;
// The template of the pipeline the task belongs to, "" when none: the
// answer of templateForTask in one keyed read.
Result<std::string> candidateTemplate(Store& s, const base::Context& ctx, const std::string& task_id);

// The first refusal among the dispatch rules; "" when the task may go to w.
Result<std::string> candidateEligible(Store& s, const base::Context& ctx, const claimWorker& w, const claimCandidate& c,
                                      claimFacts& f);

// The highest tier among w's available linked endpoints whose model is not
// blank and not the same model as draft_model.
std::optional<int64_t> bestDifferentModelEndpointTier(const std::vector<wire::Endpoint>& endpoints,
                                                      std::string_view worker_id, std::string_view draft_model);

}  // namespace zk::store
