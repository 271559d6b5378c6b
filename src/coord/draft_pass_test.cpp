/*
 * Drives the draft pass through whole reactor ticks and then reads the outcome back from the store
 * and the log. Most cases seed a parent, a draft that has already ended and the pipeline joining
 * them, then tick once for each decision. Where a case needs several rounds, it ends the current
 * draft again by SQL between ticks. The brief and clamping helpers are called directly, without a
 * tick. The last test uses the simulator instead, so its draft is created by the reactor and not
 * by hand.
 */
#include "coord/fixture_test.h"
#include "coord/passes_internal.h"
#include "coord/sim_test.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines.h"

namespace zk::coord::testing {
namespace {

using ::testing::HasSubstr;

class DraftPassTest : public ReactorTest {
 protected:
  // A parent with a solo-style pipeline (execute on the host, then review)
  // whose draft ended as status with ref.
  void Draft(const std::string& parent, const std::string& tmpl, const std::string& status, const std::string& ref,
             const std::string& fail_class = "", const std::string& worker = "") {
    // The parent is blocked because it waits on its draft. The draft's id is the parent's with
    // "-d" added, which the expected refs and messages below rely on.
    Row(parent, "blocked", tmpl);
    const std::string draft = parent + "-d";
    Row(draft, status, "", ", spawned_from, result_ref, fail_class, assigned_worker",
        ", '" + parent + "', '" + ref + "', '" + fail_class + "', '" + worker + "'");
    Pipe(parent, tmpl, draft);
  }
  wire::Pipeline Pipeline(const std::string& parent) {
    auto p = store::PipelineFor(*st_, ctx_, parent);
    EXPECT_TRUE(p.has_value());
    // An empty pipeline after the recorded failure lets the test carry on to its own checks
    // instead of dereferencing a missing value.
    return p ? *p : wire::Pipeline{};
  }
  // Looks the draft up through the pipeline, because each re-run puts a new task in DraftTask and
  // the id made by Draft goes stale.
  void FailCurrent(const std::string& parent, const std::string& fail_class, const std::string& worker) {
    SQL("UPDATE tasks SET status = 'failed', result_ref = 'x', fail_class = '" + fail_class + "', assigned_worker = '" +
        worker + "' WHERE id = '" + Pipeline(parent).DraftTask + "'");
  }
};

TEST_F(DraftPassTest, ReviewOpensWithItsFields) {
  Draft("P", "execute-review", "done", "committed=true passed=true branch=feat/a");
  // Sets P above the review floor while Q keeps its default, so one tick shows both sides of the
  // maximum: 90 from the parent for P, and 60 for Q.
  SQL("UPDATE tasks SET complexity = 90 WHERE id = 'P'");
  Draft("Q", "execute-review", "done", "committed=true passed=true branch=feat/b");
  ASSERT_TRUE(Tick());
  wire::Pipeline p = Pipeline("P");
  ASSERT_FALSE(p.ReviewTask.empty());
  wire::Task review = Get(p.ReviewTask);
  EXPECT_EQ(review.Type, "review");
  EXPECT_TRUE(review.TierStrict);
  EXPECT_EQ(review.Complexity, 90);
  EXPECT_EQ(Get(Pipeline("Q").ReviewTask).Complexity, 60);
  EXPECT_EQ(review.Deps, std::vector<std::string>{"P-d"});
  // The order is part of the expectation: the draft's result ref comes first, then the subject. No
  // check report ref follows, as no report was involved.
  EXPECT_EQ(review.ContextRefs, (std::vector<std::string>{"committed=true passed=true branch=feat/a", "subject=P"}));
  EXPECT_EQ(review.RequiredCaps, std::vector<std::string>{"can-review"});
  EXPECT_EQ(review.Brief,
            "Review the draft for task P\n\n--- THE TASK UNDER REVIEW (the brief the writer was given, including its "
            "done checks) ---\nbrief of P-d");
}

// Each row ends the parent in one tick without a review. The blank solo-human ref is stopped by
// the branch check, so its reason speaks of parsing and not of a missing result ref.
TEST_F(DraftPassTest, FinishedDraftOutcomes) {
  struct Case {
    std::string name, tmpl, ref, parent_status, pipeline_status, parent_result_prefix;
    // clang-format off
  } cases[] = {
      {"already landed", "execute-review", "already-landed=true branch=b", "done", "done", "already-landed=true"},
      {"committed=false", "execute-review", "committed=false branch=b", "failed", "failed",
       "no review opened: draft C1-d executor reported committed=false"},
      {"solo-human", "solo-human", "committed=true passed=true branch=b", "done", "done",
       "committed=true passed=true branch=b | note: solo-human: no AI review ran."},
      {"solo-human blank", "solo-human", " ", "failed", "failed",
       "no review opened: draft C3-d result ref does not parse"},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    // The row's index goes into the parent id, so the expected prefixes naming C1-d and C3-d
    // depend on the order of the table.
    const std::string parent = "C" + std::to_string(n++);
    Draft(parent, c.tmpl, "done", c.ref);
    ASSERT_TRUE(Tick()) << c.name;
    EXPECT_EQ(Get(parent).Status, c.parent_status) << c.name;
    EXPECT_EQ(PipelineStatus(parent), c.pipeline_status) << c.name;
    EXPECT_THAT(Get(parent).ResultRef, ::testing::StartsWith(c.parent_result_prefix)) << c.name;
    EXPECT_TRUE(Pipeline(parent).ReviewTask.empty()) << c.name;
  }
}

// Every draft reports passed=false on the same branch. The first two ticks each open a
// continuation; the third finds the count at the cap of 2 and opens a review.
TEST_F(DraftPassTest, ContinuationsUpToTheCap) {
  Draft("P", "execute-review", "done", "committed=true passed=false branch=feat/c");
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Tick());
    wire::Pipeline p = Pipeline("P");
    EXPECT_EQ(p.Continuations, i);
    wire::Task next = Get(p.DraftTask);
    ASSERT_FALSE(next.ContextRefs.empty());
    EXPECT_EQ(next.ContextRefs[0], "continue=feat/c");
    EXPECT_THAT(TakeLog(), HasSubstr("continuation " + std::to_string(i) + "/2 for pipeline P"));
    // Ends the continuation as incomplete again, so the next tick faces the same choice with a
    // higher count.
    SQL("UPDATE tasks SET status = 'done', result_ref = 'committed=true passed=false branch=feat/c' WHERE id = '" +
        p.DraftTask + "'");
  }
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Pipeline("P").Continuations, 2);
  EXPECT_FALSE(Pipeline("P").ReviewTask.empty());
}

TEST_F(DraftPassTest, AnUnusableBranchGetsNoContinuation) {
  Draft("P", "execute-review", "done", "committed=true passed=false branch=a..b");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Pipeline("P").Continuations, 0);
  // The log must give the reason, since a count of 0 alone would also fit a draft that never asked
  // to continue.
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline P: no continuation opens, without continue=: branch \"a..b\""));
}

// Three limit failures re-run for free and leave both counters at 0; the fourth spends a work
// attempt. The worker is really registered, so the hold has a row to land in.
TEST_F(DraftPassTest, UsageLimitFreeThenLaddered) {
  auto w = store::RegisterWorker(*st_, ctx_, "w1", {"can-execute"});
  ASSERT_TRUE(w.has_value());
  Draft("P", "execute-review", "failed", "x", "limit", w->ID);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Tick());
    wire::Pipeline p = Pipeline("P");
    EXPECT_EQ(p.Attempts, 0);
    EXPECT_EQ(p.OperationalAttempts, 0);
    EXPECT_EQ(Scalar("SELECT unavailable_until FROM workers WHERE id = '" + w->ID + "'"), std::to_string(kNow + 3600));
    EXPECT_THAT(TakeLog(), HasSubstr("free re-run " + std::to_string(i) + " of 3"));
    // Fails the fresh draft with the same class, which makes the run of limit failures one longer
    // for the next tick.
    FailCurrent("P", "limit", w->ID);
  }
  ASSERT_TRUE(Tick());
  EXPECT_THAT(TakeLog(), HasSubstr("limit failure 4 in a row, past the cap of 3 free re-runs"));
  EXPECT_EQ(Pipeline("P").Attempts, 1);

  // Without a recorded worker the hold is skipped, yet the tick must succeed and the log must show
  // the placeholder.
  Draft("N", "execute-review", "failed", "x", "limit", "");
  ASSERT_TRUE(Tick());
  EXPECT_THAT(TakeLog(), HasSubstr("usage limit for pipeline N on worker (none recorded): worker out of dispatch"));
}

TEST_F(DraftPassTest, OperationalRetriesThenNoticeThenLadder) {
  config::Definition d = *config::ForTemplate("execute-review");
  ASSERT_TRUE(d.OnFailure.has_value());
  // The expected path depends on the template's own policy, so the test reads it from the
  // definition rather than assuming a retry budget.
  const bool shipped_has_policy = d.OnFailure->Operational && d.OnFailure->Operational->Action == "retry";
  Draft("P", "execute-review", "failed", "x", "push", "");
  ASSERT_TRUE(Tick());
  if (!shipped_has_policy) {
    // Without an operational policy a push failure spends a rung.
    EXPECT_EQ(Pipeline("P").Attempts, 1);
    EXPECT_EQ(Pipeline("P").OperationalAttempts, 0);
    return;
  }
  const int64_t max = d.OnFailure->Operational->Max;
  // Starts at 1 because the tick above already used the first retry. With Max 2 the loop runs
  // once, which brings the count to 2.
  for (int64_t i = 1; i < max; ++i) {
    FailCurrent("P", "push", "");
    ASSERT_TRUE(Tick());
  }
  EXPECT_EQ(Pipeline("P").OperationalAttempts, max);
  EXPECT_EQ(Pipeline("P").Attempts, 0);
  EXPECT_THAT(TakeLog(), HasSubstr("INFRA BUDGET NOTICE NOT DELIVERED: pipeline P"));
  // One failure beyond the budget is the first to cost a work attempt.
  FailCurrent("P", "push", "");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Pipeline("P").Attempts, 1);
}

TEST(ReviewBrief, CarryTable) {
  const std::string m(kRejectionMarker);
  const std::string note = "\n\u2026 [brief truncated at 8192 bytes]";
  // Padded to exactly 1000 bytes, marker included, which leaves 8192 - 1000 = 7192 bytes for the
  // text in front of it.
  const std::string section = m + std::string(1000 - m.size(), 's');
  struct Case {
    std::string name, brief, want;
    // clang-format off
  } cases[] = {
      {"no marker", std::string(20000, 'a'), std::string(8192, 'a') + note},
      {"section at the end", std::string(20000, 'a') + section, std::string(7192, 'a') + note + section},
      {"long section", "head" + m + std::string(9000, 't'), (m + std::string(9000, 't')).substr(0, 8192) + note},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(carryWithinBudget(c.brief), c.want) << c.name;
}

// Covers blank parts, which add no heading, and both sides of the limit: 8192 bytes pass uncut,
// while 8193 lose one byte and gain the note.
TEST(ReviewBrief, Asks) {
  const std::string head = "Review the draft for task P";
  const std::string asks_head =
      "\n\n--- WHAT THE PREVIOUS ROUND WAS ASKED TO FIX (a FRESH redraft: the writer was NOT given this) ---\n";
  EXPECT_EQ(reviewBrief(head, "  ", "  "), head);
  EXPECT_EQ(reviewBrief(head, "", std::string(8192, 'k')), head + asks_head + std::string(8192, 'k'));
  EXPECT_EQ(reviewBrief(head, "", std::string(8193, 'k')),
            head + asks_head + std::string(8192, 'k') + "\n\u2026 [asks truncated at 8192 bytes]");
}

// The chain has two different entries, so the result shows which end an out-of-range stage was
// clamped to.
TEST_F(DraftPassTest, ReviewChainEntryClamped) {
  reactor_ = NewReactor(*st_, {.LocalCaps = {"can-execute"},
                               .ExecuteCaps = {"can-execute"},
                               .ReviewChain = {{"can-review"}, {"can-test"}},
                               .MaxAttempts = 2,
                               .MaxContinuations = 2,
                               .DecomposeOnFail = true});
  EXPECT_EQ(reviewCapsFor(*reactor_, -1), std::vector<std::string>{"can-review"});
  EXPECT_EQ(reviewCapsFor(*reactor_, 5), std::vector<std::string>{"can-test"});
}

// Submitted, drafted, reviewed: the whole way from a queued parent to its
// review task, driven as workers would drive it.
TEST_F(Sim, SubmittedParentReachesReview) {
  submit("P", "execute-review", "add a flag");
  tick();
  const std::string draft = draftOf("P");
  ASSERT_FALSE(draft.empty());
  EXPECT_EQ(Get("P").Status, "blocked");
  // This tick runs while the draft is still unfinished and must not open a review.
  tick();
  EXPECT_TRUE(reviewOf("P").empty()) << "the draft has not finished";
  complete(draft, "committed=true passed=true branch=feat/flag");
  advance(5);
  tick();
  ASSERT_FALSE(reviewOf("P").empty());
  // Exactly one review task may exist, and it must be the one the pipeline points at.
  EXPECT_EQ(tasksOfType("review"), std::vector<std::string>{reviewOf("P")});
}

}  // namespace
}  // namespace zk::coord::testing
