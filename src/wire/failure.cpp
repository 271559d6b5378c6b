#include "wire/failure.h"

#include <array>

#include "base/text.h"
#include "wire/failure_internal.h"

namespace zk::wire {

namespace {

// Each is, or is part of, a reason some component writes when the work
// itself is at fault; two end in a blank because a name follows them.
// clang-format off
constexpr std::array<std::string_view, 12> kWorkPhrases = {
    "hit max iterations",
    "pipeline failed by on_failure rung ",
    "pipeline handed off to ",
    "review rejected after max attempts",
    "execute stage failed after max attempts",
    "no change produced",
    "branch mismatch",
    "pipeline stalled: no stage left to run",
    "a subtask failed",
    "planner produced no usable subtasks",
    "review: no execute branch in context",
    "cancelled by operator",
};
// clang-format on

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool isWorkFailure(std::string_view lower) {
  for (std::string_view p : kWorkPhrases) {
    if (has(lower, p)) return true;
  }
  return false;
}

bool hasHTTPMarker(std::string_view text) { return has(text, "http:") || has(text, "Post \"") || has(text, "Get \""); }

FailureCause isOperationalFailure(std::string_view text, std::string_view lower) {
  auto operational = [](const char* cause) { return FailureCause{FailureKind::Operational, cause}; };
  if (has(lower, "context deadline exceeded") || has(lower, "client.timeout exceeded"))
    return operational("provider timeout");
  if ((hasHTTPMarker(text) && has(lower, "context canceled")) ||
      (has(lower, "dial tcp") && has(lower, "connection refused")))
    return operational("provider connection lost");
  if (has(lower, "fetch origin/main failed")) return operational("git fetch failed");
  if (has(lower, "credit balance is too low")) return operational("provider credit exhausted");
  if (has(lower, "status 500")) return operational("provider server error");
  return {};
}

FailureCause Classify(std::string_view text) {
  const std::string lower = base::ToLower(text);
  if (isWorkFailure(lower)) return {FailureKind::Work, ""};
  return isOperationalFailure(text, lower);
}

std::string ExhaustionStage(std::string_view text) {
  constexpr std::string_view kReview = "review rejected after max attempts";
  constexpr std::string_view kExecute = "execute stage failed after max attempts";
  const std::string t = base::ToLower(base::TrimSpace(text));
  if (t == kReview) return "review";
  if (t == kExecute) return "execute";
  // The ladder puts the last attempt's reason before its marker ("draft
  // failed: <why>; " and the marker); the marker is always last, so a reason
  // that quotes it earlier does not count.
  if (t.ends_with(std::string("; ") + std::string(kExecute))) return "execute";
  return "";
}

}  // namespace zk::wire
