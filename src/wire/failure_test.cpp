/*
 * Holds the failure classifier to tables of sample texts. Rows for Classify check the kind and the
 * cause together, so a right kind with a wrong cause still fails. Many rows satisfy two rules at
 * once or miss one narrowly, which pins the order of the rules as well as their wording. The
 * internal header is needed because the HTTP marker is also tested by itself, apart from the
 * cancellation text that Classify requires beside it.
 */
#include "wire/failure.h"

#include <gtest/gtest.h>

#include "wire/failure_internal.h"

namespace zk::wire {
namespace {

// Some rows depend on rule order: "status 500: Your credit balance is too low" fits two
// operational rules, and the credit rule is tried first. The upper-case POST row stays Unknown
// because "https:" does not contain "http:" and the method marker is matched in its own case.
TEST(FailureTest, Classify) {
  struct Case {
    std::string text;
    FailureKind kind;
    std::string cause;
    // clang-format off
  } cases[] = {
      {"", FailureKind::Unknown, ""},
      {"Execute Stage FAILED after max attempts", FailureKind::Work, ""},
      // The ladder's reason quotes the last attempt first: still the work's,
      // whatever that attempt said.
      {"draft failed: call: context deadline exceeded; execute stage failed after max attempts", FailureKind::Work, ""},
      {"hit max iterations after context deadline exceeded", FailureKind::Work, ""},
      {"pipeline failed by on_failure rung 2", FailureKind::Work, ""},
      {"pipeline failed by on_failure rung", FailureKind::Unknown, ""},  // the phrase ends in a blank
      {"pipeline handed off to ops", FailureKind::Work, ""},
      {"PIPELINE STALLED: NO STAGE LEFT TO RUN", FailureKind::Work, ""},
      {"CANCELLED BY OPERATOR", FailureKind::Work, ""},
      {"call: context deadline exceeded", FailureKind::Operational, "provider timeout"},
      {"net/http: Client.Timeout exceeded while awaiting headers", FailureKind::Operational, "provider timeout"},
      {"Post \"https://api.example/v1\": context canceled", FailureKind::Operational, "provider connection lost"},
      {"Get \"http://x\": context canceled", FailureKind::Operational, "provider connection lost"},
      {"context canceled", FailureKind::Unknown, ""},
      {"POST \"https://api.example/v1\": context canceled", FailureKind::Unknown, ""},
      {"dial tcp 10.0.0.1:443: connection refused", FailureKind::Operational, "provider connection lost"},
      {"dial tcp 10.0.0.1:443: i/o timeout", FailureKind::Unknown, ""},
      {"git: fetch origin/main failed: exit 128", FailureKind::Operational, "git fetch failed"},
      {"status 500: Your credit balance is too low", FailureKind::Operational, "provider credit exhausted"},
      {"anthropic: status 500", FailureKind::Operational, "provider server error"},
      {"decomposition(shared): review rejected", FailureKind::Unknown, ""},
      {"decomposition(shared): a subtask did not reach a passing build", FailureKind::Unknown, ""},
      {"no review opened: result ref parses but names no branch: \"x\"", FailureKind::Unknown, ""},
      // Unicode lower case: the dotted capital I lowers to a plain i.
      {"H\xc4\xb0T MAX ITERATIONS", FailureKind::Work, ""},
      {"\xc3\x84 hit max iterations", FailureKind::Work, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    FailureCause got = Classify(c.text);
    EXPECT_EQ(got.Kind, c.kind) << c.text;
    // Also compared for Work and Unknown rows, where the cause must stay empty.
    EXPECT_EQ(got.Cause, c.cause) << c.text;
  }
}

// The search runs on the text as given, never on a lowered copy, so lower-casing before the call
// would lose the "Post" and "Get" markers.
TEST(FailureTest, HTTPMarkerKeepsItsCase) {
  EXPECT_TRUE(hasHTTPMarker("see http://x"));
  EXPECT_TRUE(hasHTTPMarker("Post \"u\""));
  EXPECT_FALSE(hasHTTPMarker("HTTP://x"));
  EXPECT_FALSE(hasHTTPMarker("post \"u\""));
  // The opening quote is part of the marker, so the method name alone is not enough.
  EXPECT_FALSE(hasHTTPMarker("Get u"));
}

// The stage marker must be the whole trimmed text or, for execute alone, follow "; " at the very
// end. Hence a trailing " (3)" or a later "; pipeline stalled" clause gives "", and so does a
// review marker after a draft's reason.
TEST(FailureTest, ExhaustionStage) {
  struct Case {
    std::string text, want;
    // clang-format off
  } cases[] = {
      {"execute stage failed after max attempts", "execute"},
      {" Execute stage failed after max attempts\n", "execute"},
      {"REVIEW REJECTED AFTER MAX ATTEMPTS", "review"},
      {"execute stage failed after max attempts (3)", ""},
      {"pipeline: review rejected after max attempts", ""},
      {"draft failed: the checkout changed while the attempt ran; execute stage failed after max attempts", "execute"},
      {"draft failed its checks; Execute stage failed after max attempts\n", "execute"},
      {"draft failed: x; execute stage failed after max attempts; pipeline stalled: no stage left to run", ""},
      {"draft failed: x; review rejected after max attempts", ""},
      {"", ""},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ExhaustionStage(c.text), c.want) << c.text;
  // Classify finds the phrase anywhere, so a text for which ExhaustionStage names no stage can
  // still be a work failure.
  EXPECT_EQ(Classify("pipeline: review rejected after max attempts").Kind, FailureKind::Work);
}

}  // namespace
}  // namespace zk::wire
