/*
 * Checks the pure readers that turn a result ref, a review text or a list of part statuses into
 * decisions, without a store or a running reactor. Larger sets of inputs sit in tables whose loop
 * prints the failing input; smaller ones are checked line by line. Many inputs repeat a key or put
 * a token after a line feed, because the readers differ in whether the first or the last token
 * wins and read only the header line.
 */
#include <gtest/gtest.h>

#include "coord/reactor.h"
#include "coord/reactor_internal.h"

namespace zk::coord {
namespace {

// Each row gives either the expected branch or the exact error text. The rows with two branch=
// tokens pin that the last one wins, even when it is empty.
TEST(ReadersTest, ReviewableBranch) {
  struct Case {
    std::string ref, branch, err;
    // clang-format off
  } cases[] = {
      {"branch=b1 committed=true", "b1", ""},
      {"branch=b1 committed=false", "", "executor reported committed=false — no work exists on \"b1\" to review"},
      {"branch=b1",
       "",
       "result ref does not parse as an execution outcome (needs committed=, passed= or already-landed=; branch= "
       "alone does not count): \"branch=b1\""},
      {"branch=b1 passed=true", "b1", ""},
      {"already-landed=true branch=b1", "", "already landed: no review needed"},
      {"already-landed=true pr=42", "", "already landed: no review needed"},
      {"already-landed=true", "", "already-landed=true carries no evidence (needs branch= or pr=): \"already-landed=true\""},
      {"committed=true passed=false", "", "result ref parses but names no branch: \"committed=true passed=false\""},
      {"branch=a branch=b committed=true", "b", ""},
      {"branch=a branch= committed=true", "", "result ref parses but names no branch: \"branch=a branch= committed=true\""},
      {"branch=b1\ncommitted=true", "", "result ref does not parse as an execution outcome (needs committed=, passed= "
                                        "or already-landed=; branch= alone does not count): \"branch=b1\\ncommitted=true\""},
      {"branch=b1 committed=maybe", "b1", ""},  // recognised, committed not stated
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = reviewableBranch(c.ref);
    // An empty err marks a row that must succeed. The ASSERT in each arm stops the test before a
    // missing value or error is read.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.ref << ": " << got.error().Message();
      EXPECT_EQ(*got, c.branch) << c.ref;
    } else {
      ASSERT_FALSE(got.has_value()) << c.ref;
      EXPECT_EQ(got.error().Message(), c.err) << c.ref;
    }
  }
  // Equal text would not prove that the error is the fixed one callers match on, so its identity
  // is checked too.
  EXPECT_TRUE(base::Is(reviewableBranch("already-landed=true branch=b").error(), errAlreadyLandedNoReview()));
}

TEST(ReadersTest, ParseExecOutcome) {
  // Repeated keys on purpose: the later pr=2 replaces pr=1, already-landed=no is not "true" and is
  // ignored, and the bare x has no "=" and is skipped.
  execOutcome o = parseExecOutcomeFull("pr=1 pr=2 committed=true passed=true passed=false already-landed=no x");
  EXPECT_EQ(o.PR, "2");
  EXPECT_TRUE(o.Committed && o.CommittedSet && o.Recognised);
  EXPECT_TRUE(o.PassedSet);
  EXPECT_FALSE(o.Passed);  // any passed=false wins
  EXPECT_FALSE(o.AlreadyLanded);
  // "no-branch" has no "=" and is skipped. The branch is still read, though branch= alone leaves
  // the ref unrecognised.
  execOutcome none = parseExecOutcomeFull("no-branch branch=b");
  EXPECT_FALSE(none.Recognised);
  EXPECT_EQ(none.Branch, "b");
}

TEST(ReadersTest, ProducedNothingAndFailWhen) {
  // The same two tokens in both orders show that the last one decides.
  EXPECT_TRUE(producedNothing("committed=true committed=false"));
  EXPECT_FALSE(producedNothing("committed=false committed=true"));
  EXPECT_FALSE(producedNothing("branch=b"));
  // The token after the line feed lies outside the header, so it does not count.
  EXPECT_FALSE(producedNothing("branch=b\ncommitted=false"));

  EXPECT_TRUE(resultMatchesToken("passed=false passed=true", "passed=false"));  // the first with the key decides
  EXPECT_FALSE(resultMatchesToken("passed=true passed=false", "passed=false"));
  // A wanted token without "=" has no key to look for and matches nothing.
  EXPECT_FALSE(resultMatchesToken("passed=false", "passed"));
  EXPECT_FALSE(resultMatchesToken("branch=b", "passed=false"));

  const std::vector<std::string> only_failed = {"passed=false"};
  EXPECT_TRUE(failWhenTriggered(only_failed, "branch=b committed=true passed=false"));
  EXPECT_FALSE(failWhenTriggered(only_failed, "branch=b committed=true passed=true"));
  EXPECT_FALSE(failWhenTriggered(only_failed, "branch=b committed=true"));
  // Passes only because committed=false is sent to producedNothing; a first-token match would see
  // committed=true and answer false.
  EXPECT_TRUE(failWhenTriggered({"committed=false"}, "committed=true committed=false"));
  EXPECT_FALSE(failWhenTriggered({}, "committed=false"));
}

TEST(ReadersTest, ContinuationRejectionAndRejectedReview) {
  wire::Task draft;
  // No passed= at all counts as not passed, so the committed work is continued.
  draft.ResultRef = "branch=b committed=true";
  EXPECT_EQ(draftNeedsContinuation(draft), std::optional<std::string>("b"));
  draft.ResultRef = "branch=b committed=true passed=true";
  EXPECT_EQ(draftNeedsContinuation(draft), std::nullopt);
  draft.ResultRef = "branch=b committed=false";
  EXPECT_EQ(draftNeedsContinuation(draft), std::nullopt);

  struct Case {
    std::string text, asks;
    bool escalate;
    // clang-format off
  } cases[] = {
      {"reject: escalate: needs a bigger model", "needs a bigger model", true},
      {"reject: fix the tests", "fix the tests", false},
      {"escalate: too hard", "too hard", true},
      {"  approve with notes ", "  approve with notes ", false},
      {"rejectescalate", "", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The "approve" row keeps its outer spaces, since text is trimmed only after a marker has been
    // removed.
    rejection got = rejectionAsks(c.text);
    EXPECT_EQ(got.asks, c.asks) << c.text;
    EXPECT_EQ(got.escalate, c.escalate) << c.text;
  }
  // The first matching ref wins and its value is trimmed, so " r1 " gives r1 and r2 is never
  // reached.
  EXPECT_EQ(rejectedReviewID({"continue=b", "rejected-review= r1 ", "rejected-review=r2"}), "r1");
  EXPECT_EQ(rejectedReviewID({"continue=b"}), "");
}

// The lookup is dereferenced unchecked, so name must be a template that ForTemplate knows.
pipelineShape shapeOf(const char* name) { return pipelineShape{*config::ForTemplate(name), true}; }

TEST(ReadersTest, DecompositionWouldResolve) {
  wire::Pipeline p;
  const pipelineShape per_part = shapeOf("plan-execute");
  const pipelineShape shared = shapeOf("plan-execute-shared");
  ASSERT_TRUE(per_part.isPerPart());
  ASSERT_TRUE(shared.isSharedChain());
  // With a part per task, one queued part keeps the decomposition open; done and failed parts
  // together, or no parts, let it resolve.
  EXPECT_FALSE(decompositionWouldResolve(per_part, {"done", "queued"}, p));
  EXPECT_TRUE(decompositionWouldResolve(per_part, {"done", "failed"}, p));
  EXPECT_TRUE(decompositionWouldResolve(per_part, {}, p));
  // In a shared chain the order counts: a failed part resolves it when it comes before the queued
  // one, but not after.
  EXPECT_FALSE(decompositionWouldResolve(shared, {"queued", "failed"}, p));
  EXPECT_TRUE(decompositionWouldResolve(shared, {"failed", "queued"}, p));
  EXPECT_TRUE(decompositionWouldResolve(shared, {"done", "done"}, p));
  // With a review task on the pipeline, the same finished chain no longer resolves.
  p.ReviewTask = "r";
  EXPECT_FALSE(decompositionWouldResolve(shared, {"done", "done"}, p));
  EXPECT_FALSE(decompositionWouldResolve(shapeOf("solo"), {"done"}, wire::Pipeline{}));
}

// The long rows test the 160-byte window. 150 filler bytes, a space and "passed=" take 158, so two
// bytes of the value remain and show as "tr" plus the ellipsis. With 170 filler bytes the key
// falls outside.
TEST(ReadersTest, FirstJunkValue) {
  struct Case {
    std::string ref;
    std::optional<std::string> key, value;
    // clang-format off
  } cases[] = {
      {"branch=b committed=true passed=yes", "passed", "yes"},
      {"branch=b committed=true already-landed=false", std::nullopt, std::nullopt},
      {"branch=b committed=true\npassed=yes", std::nullopt, std::nullopt},
      {"committed=TRUE branch=b", "committed", "TRUE"},
      // Without a line feed only the first 160 bytes count, and the cut
      // value carries the ellipsis.
      {std::string(150, 'x') + " passed=truetrue", "passed", "tr\u2026"},
      {std::string(170, 'x') + " passed=yes", std::nullopt, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = firstJunkValue(c.ref);
    // Presence is compared first, so the row's key and value are read only when they are set.
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.ref;
    if (got) {
      EXPECT_EQ(got->key, *c.key);
      EXPECT_EQ(got->value, *c.value);
    }
  }
}

}  // namespace
}  // namespace zk::coord
