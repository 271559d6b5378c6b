/*
 * Tests the splitting of a plan twice over: as plain functions on tables of texts, and as whole
 * pipelines moved on tick by tick. In the pipeline tests one tick creates the plan task, the test
 * completes it with an answer, and the next tick turns that answer into children or fails the
 * parent. The tests complete or fail the children by hand, so their own review stages do not have
 * to run. Statuses, results and log lines are then compared.
 */
#include "coord/fixture_test.h"
#include "coord/passes_internal.h"
#include "coord/sim_test.h"
#include "store/pipelines/pipelines.h"

namespace zk::coord::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Does not escape anything, so the items must not contain quotes or backslashes.
std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Checks the log of every case as well as its result, so a subtask dropped without a log line, or
// a line logged for a kept one, fails the test.
TEST_F(ReactorTest, ParseSubtasksTable) {
  std::vector<std::string> many;
  // 25 usable items against a limit of 20: the first 20 must come back in order, without a log
  // line for the rest.
  for (int i = 0; i < 25; ++i) many.push_back("change " + std::to_string(i));
  const std::vector<std::string> first20(many.begin(), many.begin() + 20);
  // 112 characters long, so the log line must show only the first 80.
  const std::string long_drop = "Run go test " + std::string(100, 'x');
  struct Case {
    std::string name, plan;
    std::vector<std::string> want;
    std::vector<std::string> logged;  // drop lines, in order
    // clang-format off
  } cases[] = {
      {"prose around the array", "Here is the plan:\n[\"add a\", \"add b\", \"add c\"]\nGood luck.",
       {"add a", "add b", "add c"}, {}},
      {"a second bracket pair after the array", "[\"add a\", \"add b\"] and also [\"add c\"]", {}, {}},
      {"no opening bracket", "nothing here]", {}, {}},
      {"closing bracket before the opening one", "] then [", {}, {}},
      {"not strings", "[1, 2]", {}, {}},
      {"blank items and white space", "[\"  add a \", \"   \", \"\"]", {"add a"}, {}},
      {"twenty five usable", jsonList(many), first20, {}},
      {"drops",
       "[\"RUN GO TEST ./...\", \"add a\", \"Then only run the test suite\", \"Temporarily break b\", \"" + long_drop +
           "\"]",
       {"add a"},
       {"planner: dropping subtask (bare verification or commit step): \"RUN GO TEST ./...\"",
        "planner: dropping subtask (bare verification or commit step): \"Then only run the test suite\"",
        "planner: dropping subtask (temporary edit with no owning revert): \"Temporarily break b\"",
        "planner: dropping subtask (bare verification or commit step): \"" + long_drop.substr(0, 80) + "\""}},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(parseSubtasks(c.plan), c.want) << c.name;
    std::string want_log;
    for (const std::string& line : c.logged) want_log += line + "\n";
    EXPECT_EQ(TakeLog(), want_log) << c.name;
  }
}

// The first two texts are kept. The second contains a listed phrase, but neither at its start nor
// after "only ". The mixed case in the others shows that letter case does not matter.
TEST(NotASubtask, Table) {
  struct Case {
    std::string text, want;
    // clang-format off
  } cases[] = {
      {"Add the flag and its test", ""},
      {"Add the flag, then run the test suite", ""},
      {"Stage and commit the work", "bare verification or commit step"},
      {"commit all changes", "bare verification or commit step"},
      {"Run the full test suite", "bare verification or commit step"},
      {"Execute go build for every package", "bare verification or commit step"},
      {"Check that it builds; ONLY commit the changes", "bare verification or commit step"},
      {"Add a temporary change to main.go", "temporary edit with no owning revert"},
      {"Undo the change from step 2", "temporary edit with no owning revert"},
      {"Revert the mutation", "temporary edit with no owning revert"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(notASubtask(c.text), c.want) << c.text;
}

// The fixture's reactor brings "can-execute" itself. The parent names it again and out of order,
// yet it must appear once, with the list sorted.
TEST_F(ReactorTest, SharedChainCapsAreAUnionInByteOrder) {
  EXPECT_EQ(sharedChainCaps(*reactor_, {"gpu", "can-execute"}), (std::vector<std::string>{"can-execute", "gpu"}));
  EXPECT_EQ(sharedChainCaps(*reactor_, {}), std::vector<std::string>{"can-execute"});
}

// A plan's answer, wrapped in prose and with one step that is no change of
// its own, becomes two chained child pipelines; the parent ends when both
// have landed.
TEST_F(Sim, PlanExecuteRunsItsChildrenInTurn) {
  submit("P", "plan-execute", "rework the parser");
  // Sets values that can be recognised in the children later. Of the two references only the issue
  // may be passed on, because the other belongs to a rejected review of the parent.
  SQL("UPDATE tasks SET priority = 1, complexity = 70, context_refs = '[\"rejected-review=r0\",\"forge-issue=u\"]' "
      "WHERE id = 'P'");
  tick();
  const std::string plan = draftOf("P");
  EXPECT_EQ(Get(plan).Type, "plan");
  // The middle item is a bare test run, so three items give two children, and the prose on both
  // sides must not matter.
  complete(plan, "Sure. The plan:\n[\"split the lexer\", \"run go test ./...\", \"use the new lexer\"]\nDone.");
  tick();
  const std::vector<std::string> subs = subtasksOf("P");
  ASSERT_EQ(subs.size(), 2u);
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("planner: dropping subtask (bare verification or commit step): \"run go test ./...\"\n"));
  EXPECT_THAT(log,
              HasSubstr("decomposed pipeline P (plan-execute) into 2 subtasks: [" + subs[0] + " " + subs[1] + "]\n"));
  const wire::Task first = Get(subs[0]), second = Get(subs[1]);
  EXPECT_EQ(first.Brief, "split the lexer");
  EXPECT_EQ(second.Brief, "use the new lexer");
  for (const wire::Task& t : {first, second}) {
    EXPECT_EQ(t.Type, "pipeline");
    EXPECT_EQ(t.Pipeline, "execute-review");
    EXPECT_EQ(t.Priority, 1);
    EXPECT_EQ(t.Complexity, 70);
    EXPECT_EQ(t.SpawnedFrom, "P");
    EXPECT_EQ(t.ContextRefs, std::vector<std::string>{"forge-issue=u"});
    EXPECT_TRUE(t.RequiredCaps.empty());
  }
  EXPECT_TRUE(first.Deps.empty());
  // Child pipelines are chained by a dependency on the child before, not by a blocked status as in
  // a shared chain. That is why the second can be queued and still not start.
  EXPECT_EQ(second.Deps, std::vector<std::string>{subs[0]});

  tick();
  // A pipeline's own task is blocked while its stages run, so this status means that the child has
  // started, not that it is held up.
  EXPECT_EQ(Get(subs[0]).Status, "blocked") << "the first child's pipeline started";
  EXPECT_EQ(Get(subs[1]).Status, "queued") << "the second waits for the first";
  EXPECT_FALSE(draftOf(subs[0]).empty());
  // Stands for the whole run of the child's pipeline. The next tick then finds the dependency met
  // and starts the second child.
  complete(subs[0], "landed");
  tick();
  EXPECT_EQ(Get(subs[1]).Status, "blocked");
  // One child is done and the other is not, so the parent must go on waiting.
  EXPECT_EQ(Get("P").Status, "blocked");
  complete(subs[1], "landed");
  tick();
  EXPECT_EQ(Get("P").Status, "done");
  EXPECT_EQ(Get("P").ResultRef, "decomposed into 2 subtasks, all landed");
  EXPECT_EQ(PipelineStatus("P"), "done");
  EXPECT_THAT(TakeLog(), HasSubstr("decomposition P complete: all 2 subtasks done\n"));
}

TEST_F(Sim, OneFailedChildFailsThePlanParent) {
  submit("P", "plan-execute", "rework the parser");
  tick();
  complete(draftOf("P"), "[\"split the lexer\", \"use the new lexer\"]");
  tick();
  const std::vector<std::string> subs = subtasksOf("P");
  ASSERT_EQ(subs.size(), 2u);
  // Starts the first child's pipeline, so that the failure below hits a child already under way.
  tick();
  fail(subs[0], "review rejected after max attempts");
  tick();
  EXPECT_EQ(Get("P").Status, "failed");
  EXPECT_EQ(Get("P").ResultRef, "decomposition: a subtask failed");
  EXPECT_EQ(PipelineStatus("P"), "failed");
  tick();
  // Its dependency ended as failed and not as done, so a further tick must leave it where it is.
  EXPECT_EQ(Get(subs[1]).Status, "queued") << "a child after a failed one never starts";
}

TEST_F(Sim, APlanWithNothingUsableFailsTheParent) {
  // Three ways to end up with nothing: no bracket at all, two arrays whose joined span is not
  // valid JSON, and a valid array in which one item is a bare step and the other is blank.
  const std::string plans[] = {"I could not plan this.", "[\"add a\"] or maybe [\"add b\"]",
                               "[\"run the test suite\", \"  \"]"};
  int n = 0;
  for (const std::string& text : plans) {
    const std::string parent = "P" + std::to_string(n++);
    submit(parent, "plan-execute", "rework the parser");
    tick();
    complete(draftOf(parent), text);
    tick();
    EXPECT_EQ(Get(parent).Status, "failed") << text;
    EXPECT_EQ(Get(parent).ResultRef, "decomposition: planner produced no usable subtasks") << text;
    EXPECT_EQ(PipelineStatus(parent), "failed") << text;
  }
  // None of the three plans may leave a child pipeline behind.
  EXPECT_TRUE(tasksOfType("pipeline").empty());
}

// A store failure part-way through the creations leaves nothing behind, so
// the next tick's decomposition is the only one.
TEST_F(Sim, AFailedDecompositionIsRedoneWholeAndOnce) {
  submit("P", "plan-execute", "rework the parser");
  tick();
  complete(draftOf("P"), "[\"one\", \"two\", \"three\"]");
  // Aborts an insert when P already has exactly one child pipeline, so the first child goes in and
  // the second fails. If the creations did not share a transaction, the first would remain.
  SQL("CREATE TRIGGER second_fails BEFORE INSERT ON tasks WHEN NEW.spawned_from = 'P' AND (SELECT COUNT(*) FROM "
      "tasks WHERE spawned_from = 'P' AND type = 'pipeline') = 1 BEGIN SELECT RAISE(ABORT, 'injected'); END");
  tick();
  // The error from planPass costs the pipeline only this tick. Its status does not change, which
  // is what makes the retry possible.
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline P: skipped this tick: create subtask for \"P\": create task: injected"));
  EXPECT_TRUE(tasksOfType("pipeline").empty());
  EXPECT_TRUE(subtasksOf("P").empty());
  SQL("DROP TRIGGER second_fails");
  // The plan task is still done, so this tick reads the same answer again and creates all three
  // children.
  tick();
  const std::vector<std::string> subs = subtasksOf("P");
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(tasksOfType("pipeline"), subs);
  for (const std::string& id : subs) {
    tick();
    // The tick started this child, which must have created exactly one task of its own. The child
    // is then completed so that the next one can start.
    EXPECT_EQ(ids("spawned_from", id).size(), 1u) << id << ": one first stage";
    complete(id, "landed");
  }
  // Further ticks after the last child must add neither stages nor children.
  tick();
  tick();
  for (const std::string& id : subs) EXPECT_EQ(ids("spawned_from", id).size(), 1u) << id;
  EXPECT_EQ(tasksOfType("pipeline"), subs);
  EXPECT_EQ(Get("P").ResultRef, "decomposed into 3 subtasks, all landed");
}

// An operator ends the parent while its plan is being split: no child is
// created and the pipeline is cancelled.
TEST_F(Sim, AParentEndedMidDecompositionGetsNoChildren) {
  submit("P", "plan-execute", "rework the parser");
  tick();
  complete(draftOf("P"), "[\"one\", \"two\"]");
  // Ends the parent during pass 3, after the tick has picked up the pipeline but before its
  // children are created. The empty error returned lets the pass carry on into that state.
  ReactorAccess::setPassObserver(*reactor_, [&](const base::Context& ctx, int pass, const wire::Pipeline& p) {
    if (pass == 3) {
      EXPECT_TRUE(store::CompleteTask(*st_, ctx, p.ParentTask, "done by hand").has_value());
    }
    return Error();
  });
  tick();
  EXPECT_TRUE(tasksOfType("pipeline").empty());
  // The parent was completed by hand, so the pipeline ends as cancelled, neither done nor failed.
  EXPECT_EQ(PipelineStatus("P"), "cancelled");
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("decompose: P went terminal outside its pipeline; no stage created, pipeline cancelled"));
  // planPass must return before its success line once the creation has been refused.
  EXPECT_THAT(log, Not(HasSubstr("decomposed pipeline")));
}

}  // namespace
}  // namespace zk::coord::testing
