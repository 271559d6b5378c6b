// Where stage configuration blocks may stand, and what a failure policy, its
// fail_when tokens and its decomposition target may say.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "config/definition.h"
#include "config/definition_internal.h"

namespace zk::config {

using base::Error;
using base::Errorf;

// Validates the policy settings of a pipeline definition and stops at the first fault.
// validateStagePolicy judges blocks carried by single stages. validateFailurePolicy judges the
// work ladder, the operational policy, the fail_when tokens and the decomposition name, and also
// looks at which stages exist, since a rebrief needs a brief stage. Both only read the definition,
// and each wraps one of these fixed errors with the place of the fault. An empty Error means the
// checks passed.
ZK_FIXED_ERROR(ErrConfigMisplaced, "a stage config block is only legal on the stage it configures")
ZK_FIXED_ERROR(ErrNegativeMinApprovers, "land_config min_approvers is negative")
ZK_FIXED_ERROR(ErrEmptyLander, "land_config allowed_landers has an empty entry")
ZK_FIXED_ERROR(ErrNegativeExecuteBudget, "execute_config has a negative budget")
ZK_FIXED_ERROR(ErrReviewRequiredCaps,
               "a review stage may not set required_caps; review caps come from the coordinator's review chain")
ZK_FIXED_ERROR(ErrReviewBelowFloor, "review minimum_complexity is below MinReviewFloor")
ZK_FIXED_ERROR(ErrUnknownAction, "unknown failure action")
ZK_FIXED_ERROR(ErrUnreachableRung, "rung follows a terminal rung and is unreachable")
ZK_FIXED_ERROR(ErrUnknownBriefMode, "unknown brief mode")
ZK_FIXED_ERROR(ErrBriefModeMisplaced, "brief mode is only legal on rebrief or escalate")
ZK_FIXED_ERROR(ErrHandoffNoTarget, "handoff names no target")
ZK_FIXED_ERROR(ErrHandoffTargetNotBare, "handoff target is not a bare address")
ZK_FIXED_ERROR(ErrToMisplaced, "to is only legal on handoff")
ZK_FIXED_ERROR(ErrRebriefNeedsBrief, "rebrief requires a brief stage in the definition")
ZK_FIXED_ERROR(ErrNoPositiveMax, "operational policy has no positive max")
ZK_FIXED_ERROR(ErrUnknownBackoff, "unknown backoff mode")
ZK_FIXED_ERROR(ErrUnknownFailWhen, "unknown fail_when token")
ZK_FIXED_ERROR(ErrBadPipelineName, "not a well-formed pipeline name")
ZK_FIXED_ERROR(ErrNotYetRunnable, "the reactor cannot run this action yet")

namespace {

// Used for ladder rungs and for the operational policy alike, so a word added here is accepted in
// both unless a later test refuses it.
const std::vector<std::string> kActions = {"retry", "rebrief", "escalate", "handoff", "fail"};
const std::vector<std::string> kBriefModes = {"amend", "fresh"};
const std::vector<std::string> kBackoffModes = {"none", "exponential"};
const std::vector<std::string> kFailWhenTokens = {"committed=true", "committed=false", "passed=true", "passed=false",
                                                  "already-landed=true"};
// Only quoted in the error message; wellFormedName tests the same rule by hand, so the two must
// change together.
constexpr std::string_view kPipelineNamePattern = "^[a-z0-9][a-z0-9_-]*$";

bool oneOf(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool terminal(std::string_view action) { return action == "handoff" || action == "fail"; }

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9:_-]+$
bool bareAddress(std::string_view s) {
  // all_of is true for an empty range, so without this line an empty string would pass as an
  // address.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lowerOrDigit(c) || c == ':' || c == '_' || c == '-'; });
}

// ^[a-z0-9][a-z0-9_-]*$
bool wellFormedName(std::string_view s) {
  // The emptiness test comes first because s[0] and begin() + 1 need a character. "a" passes with
  // nothing left to scan, "-a" fails here, "a-" passes.
  if (s.empty() || !lowerOrDigit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return lowerOrDigit(c) || c == '_' || c == '-'; });
}

}  // namespace

// Makes one pass per kind of rule, so a land fault on the last stage is reported before an execute
// fault on the first.
Error validateStagePolicy(const Definition& d) {
  for (const StageDef& s : d.Stages) {
    if (!s.LandConfig) continue;
    if (s.Name != "land") return Errorf("pipeline %q stage %q: %w", d.Name, s.Name, ErrConfigMisplaced());
    if (s.LandConfig->MinApprovers < 0) {
      return Errorf("pipeline %q stage %q: %w (%d)", d.Name, s.Name, ErrNegativeMinApprovers(),
                    s.LandConfig->MinApprovers);
    }
    const auto& landers = s.LandConfig->AllowedLanders;
    for (size_t n = 0; n < landers.size(); ++n) {
      // An entry made only of spaces counts as empty, while a list without entries passes.
      if (base::TrimSpace(landers[n]).empty()) {
        return Errorf("pipeline %q stage %q allowed_landers %d: %w", d.Name, s.Name, n, ErrEmptyLander());
      }
    }
  }
  for (const StageDef& s : d.Stages) {
    if (!s.ExecuteConfig) continue;
    if (s.Name != "execute") {
      return Errorf("pipeline %q stage %q: %w (execute_config belongs on the %q stage)", d.Name, s.Name,
                    ErrConfigMisplaced(), "execute");
    }
    // Zero passes for both budgets; max_iters is the one reported when both are negative.
    if (s.ExecuteConfig->MaxIters < 0) {
      return Errorf("pipeline %q stage %q: %w: max_iters=%d", d.Name, s.Name, ErrNegativeExecuteBudget(),
                    s.ExecuteConfig->MaxIters);
    }
    if (s.ExecuteConfig->MaxTokens < 0) {
      return Errorf("pipeline %q stage %q: %w: max_tokens=%d", d.Name, s.Name, ErrNegativeExecuteBudget(),
                    s.ExecuteConfig->MaxTokens);
    }
  }
  for (const StageDef& s : d.Stages) {
    if (s.Name != "review") continue;
    if (s.RequiredCaps) return Errorf("pipeline %q stage %q: %w", d.Name, s.Name, ErrReviewRequiredCaps());
    // Zero skips the comparison, and a value equal to the floor passes.
    if (s.MinimumComplexity != 0 && s.MinimumComplexity < MinReviewFloor) {
      return Errorf("pipeline %q stage %q: %w (%d < %d)", d.Name, s.Name, ErrReviewBelowFloor(), s.MinimumComplexity,
                    MinReviewFloor);
    }
  }
  return Error();
}

// Words that are valid but cannot run yet are refused last, so that a plain mistake in the ladder,
// fail_when or decompose_on_fail is reported first.
Error validateFailurePolicy(const Definition& d) {
  bool has_brief = std::any_of(d.Stages.begin(), d.Stages.end(), [](const StageDef& s) { return s.Name == "brief"; });
  // Stays null without an operational policy; otherwise it points into d for the two tests at the
  // end.
  const OperationalPolicy* op = nullptr;
  if (d.OnFailure) {
    // Stands in for a missing ladder: the loop then runs zero times and the operational policy is
    // still checked.
    static const std::vector<Rung> none;
    const std::vector<Rung>& ladder = d.OnFailure->WorkLadder ? *d.OnFailure->WorkLadder : none;
    for (size_t i = 0; i < ladder.size(); ++i) {
      const Rung& r = ladder[i];
      if (!oneOf(kActions, r.Action)) {
        return Errorf("pipeline %q rung %d: %w %q; valid actions are: %v", d.Name, i, ErrUnknownAction(), r.Action,
                      kActions);
      }
      // Looking one rung back is enough, because the loop returns at the first offender. With
      // retry, fail, escalate, rung 2 is refused since rung 1 is "fail"; a terminal rung in last
      // place is fine.
      if (i > 0 && terminal(ladder[i - 1].Action)) {
        return Errorf("pipeline %q rung %d (%s): %w — rung %d is %q", d.Name, i, r.Action, ErrUnreachableRung(), i - 1,
                      ladder[i - 1].Action);
      }
      // An empty mode is accepted with any known action; a mode on retry, handoff or fail is
      // refused even when the word is valid.
      if (!r.Brief.empty()) {
        if (r.Action == "rebrief" || r.Action == "escalate") {
          if (!oneOf(kBriefModes, r.Brief)) {
            return Errorf("pipeline %q rung %d: %w %q; valid modes are: %v", d.Name, i, ErrUnknownBriefMode(), r.Brief,
                          kBriefModes);
          }
        } else {
          return Errorf("pipeline %q rung %d (%s): %w", d.Name, i, r.Action, ErrBriefModeMisplaced());
        }
      }
      // Once a rung passes this step, To is filled exactly when the action is handoff.
      if (r.Action == "handoff") {
        if (r.To.empty()) return Errorf("pipeline %q rung %d: %w", d.Name, i, ErrHandoffNoTarget());
        if (!bareAddress(r.To)) return Errorf("pipeline %q rung %d: %w %q", d.Name, i, ErrHandoffTargetNotBare(), r.To);
      } else if (!r.To.empty()) {
        return Errorf("pipeline %q rung %d (%s): %w", d.Name, i, r.Action, ErrToMisplaced());
      }
      if (r.Action == "rebrief" && !has_brief) {
        return Errorf("pipeline %q rung %d: %w", d.Name, i, ErrRebriefNeedsBrief());
      }
    }
    if (d.OnFailure->Operational) {
      op = &*d.OnFailure->Operational;
      if (!oneOf(kActions, op->Action)) {
        return Errorf("pipeline %q operational: %w %q; valid actions are: %v", d.Name, ErrUnknownAction(), op->Action,
                      kActions);
      }
      // handoff is in kActions and so passes the test above; it has to be ruled out by name.
      if (op->Action == "handoff") {
        return Errorf("pipeline %q operational: %w — an operational policy has no `to` field", d.Name,
                      ErrHandoffNoTarget());
      }
      if (op->Action == "rebrief" && !has_brief) {
        return Errorf("pipeline %q operational: %w", d.Name, ErrRebriefNeedsBrief());
      }
      if (op->Max < 1) return Errorf("pipeline %q operational: %w (max %d)", d.Name, ErrNoPositiveMax(), op->Max);
      if (!oneOf(kBackoffModes, op->Backoff)) {
        return Errorf("pipeline %q operational: %w %q; valid modes are: %v", d.Name, ErrUnknownBackoff(), op->Backoff,
                      kBackoffModes);
      }
    }
  }
  for (size_t k = 0; k < d.FailWhen.size(); ++k) {
    if (!oneOf(kFailWhenTokens, d.FailWhen[k])) {
      return Errorf("pipeline %q fail_when %d: %w %q; valid tokens are: %v", d.Name, k, ErrUnknownFailWhen(),
                    d.FailWhen[k], kFailWhenTokens);
    }
  }
  // Empty means no target and is skipped. Only the spelling is judged, not whether such a pipeline
  // exists.
  if (!d.DecomposeOnFail.empty() && !wellFormedName(d.DecomposeOnFail)) {
    return Errorf("pipeline %q decompose_on_fail: %w %q; want %s", d.Name, ErrBadPipelineName(), d.DecomposeOnFail,
                  kPipelineNamePattern);
  }
  if (op && op->Action == "rebrief") {
    return Errorf("pipeline %q operational: %w — %q lands in a later slice", d.Name, ErrNotYetRunnable(), "rebrief");
  }
  // "exponential" stays in kBackoffModes so that it is reported here as not yet runnable rather
  // than as an unknown word.
  if (op && op->Backoff == "exponential") {
    return Errorf("pipeline %q operational: %w — backoff %q lands in a later slice", d.Name, ErrNotYetRunnable(),
                  "exponential");
  }
  return Error();
}

}  // namespace zk::config
