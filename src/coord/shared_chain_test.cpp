/*
 * Drives shared-branch decompositions through reactor ticks and checks the stored tasks, the
 * pipeline state and the log. The simulation tests submit a parent, complete its plan with a JSON
 * list of parts, then finish the parts in order, with a tick after each step so the reactor can
 * react. The table test instead writes a half-finished chain straight into the store and judges a
 * single tick. Together they cover readying, the shared review, approval through to landing,
 * rejection, and the ways a chain ends without a review.
 */
#include "coord/fixture_test.h"
#include "coord/passes_internal.h"
#include "coord/sim_test.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines.h"
#include "store/settings.h"

namespace zk::coord::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Three parts on one branch: each passing part readies the next with the
// branch first in its refs, and the last opens one review of the whole.
TEST_F(Sim, SharedChainReadiesEachPartThenOpensOneReview) {
  submit("P", "plan-execute-shared", "rework the parser");
  // The parent carries one ref that should not reach the parts, rejected-review, and two that
  // should. The capabilities are stored out of alphabetical order, while the parts are expected to
  // list can-execute first.
  SQL("UPDATE tasks SET required_caps = '[\"has-gpu\",\"can-execute\"]', context_refs = "
      "'[\"rejected-review=r0\",\"continue=old\",\"forge-issue=u\"]' WHERE id = 'P'");
  tick();
  // At this point the draft task is the plan; its result, a JSON array, becomes one part per
  // element on the next tick.
  complete(draftOf("P"), "[\"part A\", \"part B\", \"part C\"]");
  tick();
  const std::vector<std::string> parts = subtasksOf("P");
  ASSERT_EQ(parts.size(), 3u) << TakeLog();
  EXPECT_EQ(Get(parts[0]).Status, "queued");
  EXPECT_EQ(Get(parts[1]).Status, "blocked");
  EXPECT_EQ(Get(parts[2]).Status, "blocked");
  for (const std::string& id : parts) {
    const wire::Task t = Get(id);
    EXPECT_EQ(t.Type, "execute");
    EXPECT_EQ(t.RequiredCaps, (std::vector<std::string>{"can-execute", "has-gpu"}));
    EXPECT_EQ(t.ContextRefs, (std::vector<std::string>{"continue=old", "forge-issue=u"}));
    // Order within the chain is held by the blocked status alone, so the parts carry no
    // dependencies on each other.
    EXPECT_TRUE(t.Deps.empty());
    EXPECT_TRUE(t.Pipeline.empty());
  }
  EXPECT_THAT(TakeLog(), HasSubstr("decomposed pipeline P (plan-execute-shared) into 3 subtasks"));

  const std::string ref = "committed=true passed=true branch=feat/parser";
  complete(parts[0], ref);
  tick();
  EXPECT_EQ(Get(parts[1]).Status, "queued");
  // The inherited continue=old is gone: the branch reported by part 0 took its place at the front,
  // and the other ref survived.
  EXPECT_EQ(Get(parts[1]).ContextRefs, (std::vector<std::string>{"continue=feat/parser", "forge-issue=u"}));
  EXPECT_EQ(Get(parts[2]).Status, "blocked");
  EXPECT_THAT(TakeLog(), HasSubstr("decomposition(shared) P: part 0 passed on feat/parser -> readied part 1\n"));
  // Part 1 is put in the hands of a registered worker with a fresh heartbeat, so the next tick
  // meets a part really in progress.
  auto worker = store::RegisterWorker(*st_, ctx_, "w1", {"can-execute"});
  ASSERT_TRUE(worker.has_value());
  ASSERT_TRUE(store::Heartbeat(*st_, ctx_, worker->ID, "busy", std::nullopt, "").has_value());
  SQL("UPDATE tasks SET status = 'claimed', assigned_worker = '" + worker->ID + "' WHERE id = '" + parts[1] + "'");
  // Part 0 is still the last finished part, so the pass looks at part 1 again. It finds it claimed
  // rather than blocked and must leave it alone; queueing it again would take it from its worker.
  tick();
  EXPECT_EQ(Get(parts[1]).Status, "claimed") << "a readied part is readied once";
  EXPECT_EQ(Get(parts[2]).Status, "blocked") << "part 1 has not finished";
  complete(parts[1], ref);
  tick();
  EXPECT_EQ(Get(parts[2]).Status, "queued");
  EXPECT_EQ(Get(parts[2]).ContextRefs.front(), "continue=feat/parser");
  EXPECT_TRUE(reviewOf("P").empty());

  // The extra line after the outcome shows that the review receives the result ref whole, not just
  // the parsed fields.
  complete(parts[2], ref + "\nall three parts in");
  tick();
  const std::string review = reviewOf("P");
  ASSERT_FALSE(review.empty());
  // The draft has moved from the plan to the last part, whose result names the branch under
  // review.
  EXPECT_EQ(draftOf("P"), parts[2]);
  const wire::Task r = Get(review);
  EXPECT_EQ(r.Type, "review");
  EXPECT_TRUE(r.TierStrict);
  EXPECT_EQ(r.Complexity, 60);
  EXPECT_EQ(r.RequiredCaps, std::vector<std::string>{"can-review"});
  EXPECT_EQ(r.Deps, std::vector<std::string>{parts[2]});
  EXPECT_EQ(r.ContextRefs, (std::vector<std::string>{ref + "\nall three parts in", "subject=P"}));
  EXPECT_EQ(r.SpawnedFrom, "P");
  EXPECT_EQ(r.Brief,
            "Review the decomposed change for task P\n\n--- THE TASK UNDER REVIEW (the brief the writer was given, "
            "including its done checks) ---\nrework the parser");
  EXPECT_THAT(TakeLog(), HasSubstr("decomposition(shared) P: all 3 parts passed on feat/parser -> review\n"));
  // A further tick with the review still open must neither add a second one nor end the pipeline.
  tick();
  EXPECT_EQ(tasksOfType("review"), std::vector<std::string>{review});
  EXPECT_EQ(PipelineStatus("P"), "active");
}

// A shared chain of two parts run up to its review, with a land
// capability configured.
class SharedReviewSim : public Sim {
 protected:
  const std::string ref_ = "committed=true passed=true branch=feat/lexer";

  // Leaves the parent with its review open and returns the ids of the parts in chain order. The
  // land capability is set before the submit, so it is in place for whatever follows the approval.
  std::vector<std::string> toReview(const std::string& parent) {
    EXPECT_TRUE(store::SetLandTaskCapability(*st_, ctx_, "can-land").has_value());
    submit(parent, "plan-execute-shared", "split the lexer out");
    tick();
    complete(draftOf(parent), "[\"extract the lexer\", \"use it in the parser\"]");
    tick();
    const std::vector<std::string> parts = subtasksOf(parent);
    EXPECT_EQ(parts.size(), 2u) << TakeLog();
    // The ASSERT macros need a function returning void, so this helper checks with EXPECT and
    // returns early before indexing parts that may not exist. Callers repeat the size check with
    // ASSERT.
    if (parts.size() != 2) return parts;
    complete(parts[0], ref_);
    tick();
    complete(parts[1], ref_);
    tick();
    EXPECT_FALSE(reviewOf(parent).empty()) << TakeLog();
    return parts;
  }
  std::vector<std::string> landTasks() { return tasksOfType("land"); }
};

// Each entry of the review chain reviews the whole branch in turn; the
// last approval leaves the pipeline approved with one land task.
TEST_F(SharedReviewSim, ApprovedThroughTheChainQueuesOneLandTask) {
  // The reactor is replaced before anything is submitted, so the whole run sees a chain of two
  // review entries that ask for different capabilities.
  reactor_ = NewReactor(*st_, {.LocalCaps = {"can-execute"},
                               .ExecuteCaps = {"can-execute"},
                               .ReviewChain = {{"can-review"}, {"frontier"}},
                               .MaxAttempts = 2,
                               .MaxContinuations = 2,
                               .DecomposeOnFail = true});
  const std::vector<std::string> parts = toReview("P");
  ASSERT_EQ(parts.size(), 2u);
  const std::string first = reviewOf("P");
  EXPECT_EQ(Get(first).RequiredCaps, std::vector<std::string>{"can-review"});

  complete(first, "approve: the lexer reads well");
  tick();
  tick();
  EXPECT_EQ(PipelineStatus("P"), "active");
  // ReviewStage counts from zero into ReviewChain, so 1 selects the entry asking for frontier,
  // which the second review must carry.
  EXPECT_EQ(pipeline("P").ReviewStage, 1);
  const std::string second = reviewOf("P");
  ASSERT_FALSE(second.empty()) << TakeLog();
  ASSERT_NE(second, first);
  const wire::Task r = Get(second);
  EXPECT_EQ(r.RequiredCaps, std::vector<std::string>{"frontier"});
  // The second review hangs on the last part, not on the first review, and is given the same refs:
  // both judge the same finished branch.
  EXPECT_EQ(r.Deps, std::vector<std::string>{parts[1]});
  EXPECT_EQ(r.ContextRefs, (std::vector<std::string>{ref_, "subject=P"}));
  EXPECT_TRUE(landTasks().empty());

  complete(second, "approve");
  tick();
  // Approval is not the end for the parent: the pipeline turns approved while the parent stays
  // blocked until the land task has run.
  EXPECT_EQ(PipelineStatus("P"), "approved");
  EXPECT_EQ(Get("P").Status, "blocked") << "the parent waits for its land";
  const std::vector<std::string> lands = landTasks();
  ASSERT_EQ(lands.size(), 1u);
  EXPECT_EQ(Get(lands[0]).RequiredCaps, std::vector<std::string>{"can-land"});
  EXPECT_EQ(Get(lands[0]).ContextRefs, std::vector<std::string>{"land-parent=P"});
  EXPECT_EQ(Get(lands[0]).SpawnedFrom, "P");
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline P approved: queued land task " + lands[0] + " (caps=can-land)"));
  // Time moves on between these ticks, so a land task or review queued again after a delay would
  // show up in the lists below.
  for (int i = 0; i < 3; ++i) {
    advance(30);
    tick();
  }
  EXPECT_EQ(landTasks(), lands);
  EXPECT_EQ(tasksOfType("review"), (std::vector<std::string>{first, second}));
}

// A rejected shared review fails the whole chain: no redraft of a part, no
// second review, no land task.
TEST_F(SharedReviewSim, RejectedReviewFailsTheChain) {
  const std::vector<std::string> parts = toReview("P");
  ASSERT_EQ(parts.size(), 2u);
  const std::string review = reviewOf("P");
  // The ids are captured before the verdict so that the later comparison catches any task spawned
  // by the rejection, whatever its type.
  const std::vector<std::string> spawned = ids("spawned_from", "P");
  ASSERT_EQ(spawned.size(), 4u) << "the plan, two parts and the review";
  complete(review, "reject: the parser now drops comments");
  tick();
  EXPECT_EQ(PipelineStatus("P"), "failed");
  EXPECT_EQ(Get("P").Status, "failed");
  EXPECT_EQ(Get("P").ResultRef, "decomposition(shared): review rejected");
  for (int i = 0; i < 3; ++i) {
    advance(30);
    tick();
  }
  // Attempts staying at zero shows that the rejection was not counted as a try to be repeated.
  EXPECT_EQ(pipeline("P").Attempts, 0);
  EXPECT_EQ(ids("spawned_from", "P"), spawned);
  EXPECT_EQ(Get(parts[1]).Status, "done");
}

// Builds chains directly as store rows instead of playing them through, so a test can start from a
// mix of part states and see what one tick makes of it.
class SharedChainTest : public ReactorTest {
 protected:
  struct Part {
    std::string status, ref;
  };
  // A shared-chain parent whose plan is done and whose parts stand as given.
  void Chain(const std::string& parent, const std::vector<Part>& parts) {
    Row(parent, "blocked", "plan-execute-shared");
    Row(parent + "-plan", "done", "", ", spawned_from", ", '" + parent + "'");
    std::string list = "[";
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string id = parent + "-" + std::to_string(i);
      Row(id, parts[i].status, "", ", spawned_from, result_ref", ", '" + parent + "', '" + parts[i].ref + "'");
      list += (i ? ",\"" : "\"") + id + "\"";
    }
    Pipe(parent, "plan-execute-shared", parent + "-plan", "", list + "]");
  }
};

// Each row gives the parts and the expected parent status, the start of its result, and a piece of
// the log. Parents are named by position in the table, and the last two rows spell out C5 and C6
// in their texts, so a row inserted before them means changing those ids.
TEST_F(SharedChainTest, Outcomes) {
  const std::string ok = "committed=true passed=true branch=feat/x";
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string parent_status, parent_result, log;
    // clang-format off
  } cases[] = {
      {"committed=false", {{"done", "committed=false branch=feat/x"}, {"blocked", ""}}, "failed",
       "decomposition(shared): a subtask did not reach a passing build", ""},
      {"passed=false", {{"done", ok}, {"done", "committed=true passed=false branch=feat/x"}}, "failed",
       "decomposition(shared): a subtask did not reach a passing build", ""},
      {"a part failed", {{"done", ok}, {"failed", "boom"}, {"blocked", ""}}, "failed",
       "decomposition(shared): a subtask failed", ""},
      {"waits at a live part before a failed one", {{"queued", ""}, {"failed", "boom"}}, "blocked", "", ""},
      {"a branch git refuses", {{"done", "committed=true passed=true branch=a..b"}, {"blocked", ""}}, "failed",
       "decomposition(shared): a subtask did not reach a passing build",
       "part 1 cannot be readied without continue=: branch \"a..b\" is not a name git accepts"},
      {"last part unreviewable", {{"done", ok}, {"done", "all good"}}, "failed",
       "no review opened: last subtask C5-1 result ref does not parse as an execution outcome",
       "no review opened: last subtask C5-1 result ref does not parse"},
      {"last part already landed", {{"done", ok}, {"done", "already-landed=true branch=feat/x"}}, "done",
       "already-landed=true branch=feat/x", "last subtask C6-1 reports already-landed; closing without review"},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    const std::string parent = "C" + std::to_string(n++);
    Chain(parent, c.parts);
    ASSERT_TRUE(Tick()) << c.name;
    const wire::Task got = Get(parent);
    EXPECT_EQ(got.Status, c.parent_status) << c.name;
    // An empty expected result matches anything, so the waiting row puts no condition on the
    // result.
    EXPECT_THAT(got.ResultRef, StartsWith(c.parent_result)) << c.name;
    // A parent still blocked goes with an active pipeline; in the ended rows both carry the same
    // word, failed or done.
    EXPECT_EQ(PipelineStatus(parent), c.parent_status == "blocked" ? "active" : c.parent_status) << c.name;
    EXPECT_TRUE(store::PipelineFor(*st_, ctx_, parent)->ReviewTask.empty()) << c.name;
    const std::string log = TakeLog();
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr("pipeline " + parent + ": " + c.log)) << c.name;
    }
  }
  // C4 is the row with the refused branch a..b, and C4-1 its second part. Failing the pipeline
  // must not queue that part on the way.
  EXPECT_EQ(Get("C4-1").Status, "blocked") << "a part is never readied without its branch";
}

// A chain of one finished part goes straight to opening the review, but the parent was already set
// to done by hand. Creating the review is then refused, and the guard cancels the pipeline. The
// tick itself must still succeed, since this ending is handled and not reported as an error.
TEST_F(SharedChainTest, AParentEndedBeforeTheReviewCancelsThePipeline) {
  Chain("P", {{"done", "committed=true passed=true branch=feat/x"}});
  SQL("UPDATE tasks SET status = 'done' WHERE id = 'P'");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(PipelineStatus("P"), "cancelled");
  EXPECT_THAT(TakeLog(), HasSubstr("shared review: P went terminal outside its pipeline; no stage created, pipeline "
                                   "cancelled"));
}

}  // namespace
}  // namespace zk::coord::testing
