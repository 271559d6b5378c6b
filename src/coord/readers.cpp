// Readers of a stage task's result-ref header; pure functions of the text.
#include "base/format.h"
#include "base/text.h"
#include "coord/reactor_internal.h"
#include "wire/resultref.h"

namespace zk::coord {

using base::Errorf;
using base::Fail;

// A fixed error value, so a caller can tell this outcome apart with base::Is instead of comparing
// message text.
ZK_FIXED_ERROR(errAlreadyLandedNoReview, "already landed: no review needed")

namespace {

// Both views point into the token that was split, so a keyValue must not outlive that text.
struct keyValue {
  std::string_view key, value;
};

// A token's key and value, cut at its first "="; none without one.
std::optional<keyValue> splitToken(std::string_view tok) {
  size_t eq = tok.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Only the first "=" cuts: "a=b=c" gives value "b=c", and "branch=" gives an empty value, not
  // nullopt.
  return keyValue{tok.substr(0, eq), tok.substr(eq + 1)};
}

}  // namespace

// The last pr= or branch= wins, even an empty one: "branch=a branch= committed=true" ends with no
// branch. Neither key sets Recognised.
execOutcome parseExecOutcomeFull(std::string_view ref) {
  execOutcome out;
  for (std::string_view tok : wire::HeaderTokens(ref)) {
    auto kv = splitToken(tok);
    if (!kv) continue;
    if (kv->key == "pr") {
      out.PR = std::string(kv->value);
    } else if (kv->key == "branch") {
      out.Branch = std::string(kv->value);
    } else if (kv->key == "passed") {
      // The key alone marks the ref as an outcome; the value is left to ParsePassed below.
      out.Recognised = true;
    } else if (kv->key == "committed") {
      out.Recognised = true;
      // Another value, such as "maybe", still counts as recognised but leaves Committed and
      // CommittedSet as they were.
      if (kv->value == "true" || kv->value == "false") {
        out.Committed = kv->value == "true";
        out.CommittedSet = true;
      }
    } else if (kv->key == "already-landed" && kv->value == "true") {
      out.AlreadyLanded = true;
      out.Recognised = true;
    }
  }
  auto [passed, stated] = wire::ParsePassed(ref);
  if (stated) {
    out.Passed = passed;
    out.PassedSet = true;
  }
  return out;
}

// The already-landed check comes first because such a ref never yields a branch to review, even
// when it names one as evidence.
Result<std::string> reviewableBranch(std::string_view ref) {
  execOutcome o = parseExecOutcomeFull(ref);
  if (o.AlreadyLanded) {
    if (!o.Branch.empty() || !o.PR.empty()) return Fail(errAlreadyLandedNoReview());
    return Fail(Errorf("already-landed=true carries no evidence (needs branch= or pr=): %q", ref));
  }
  if (!o.Recognised) {
    return Fail(Errorf(
        "result ref does not parse as an execution outcome (needs committed=, passed= or already-landed=; branch= "
        "alone does not count): %q",
        ref));
  }
  if (!o.Branch.empty()) {
    // Only a stated committed=false blocks the review; "branch=b1 passed=true" says nothing about
    // committing and returns b1.
    if (o.CommittedSet && !o.Committed)
      return Fail(Errorf("executor reported committed=false — no work exists on %q to review", o.Branch));
    return o.Branch;
  }
  return Fail(Errorf("result ref parses but names no branch: %q", ref));
}

std::optional<std::string> draftNeedsContinuation(const wire::Task& draft) {
  execOutcome o = parseExecOutcomeFull(draft.ResultRef);
  // Passed is also false when no passed= was given, so "branch=b committed=true" is continued.
  if (o.Recognised && o.Committed && !o.Passed && !o.Branch.empty()) return o.Branch;
  return std::nullopt;
}

bool producedNothing(std::string_view ref) {
  bool nothing = false;
  for (std::string_view tok : wire::HeaderTokens(ref)) {
    // Whole tokens are compared and the last one wins; "committed=maybe" changes nothing.
    if (tok == "committed=true") nothing = false;
    if (tok == "committed=false") nothing = true;
  }
  return nothing;
}

bool resultMatchesToken(std::string_view ref, std::string_view token) {
  auto want = splitToken(token);
  if (!want) return false;
  for (std::string_view tok : wire::HeaderTokens(ref)) {
    auto kv = splitToken(tok);
    // The first token with the wanted key decides, and later ones are not looked at.
    if (kv && kv->key == want->key) return kv->value == want->value;
  }
  return false;
}

bool failWhenTriggered(const std::vector<std::string>& tokens, std::string_view ref) {
  for (const std::string& tok : tokens) {
    // committed=false needs the last-wins reading: on "committed=true committed=false"
    // resultMatchesToken would stop at the first token and miss it.
    if (tok == "committed=false" ? producedNothing(ref) : resultMatchesToken(ref, tok)) return true;
  }
  return false;
}

std::string rejectedReviewID(const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) {
    if (ref.starts_with(kRefRejectedReview))
      return base::TrimSpace(std::string_view(ref).substr(kRefRejectedReview.size()));
  }
  return "";
}

namespace {

// The text after a leading marker and one ":", trimmed.
std::string trimMarker(std::string_view text, std::string_view marker) {
  text.remove_prefix(marker.size());
  if (text.starts_with(':')) text.remove_prefix(1);
  return base::TrimSpace(text);
}

}  // namespace

rejection rejectionAsks(std::string_view review_result) {
  std::string rest(review_result);
  if (rest.starts_with("reject")) rest = trimMarker(rest, "reject");
  // The ":" is optional and both markers may follow each other, so "rejectescalate" gives empty
  // asks with escalate set.
  if (rest.starts_with("escalate")) return {trimMarker(rest, "escalate"), true};
  return {rest, false};
}

}  // namespace zk::coord
