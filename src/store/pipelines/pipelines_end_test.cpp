/*
 * Checks landing and cancelling of pipelines, and of single queued tasks, by the rows and events
 * they leave in a store. Tests seed tasks and pipelines mostly with raw SQL through the fixture's
 * helpers, make the store calls under test, then read back statuses, result refs and the event
 * log. Seeding writes no events, so a log compared in full holds just what those calls wrote.
 * Later tests swap the plain call for a small-stack thread or two racing threads, to cover stack
 * use and the conditional status updates.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/error.h"
#include "store/events.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/tasks.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using base::Fail;
using ::testing::HasSubstr;

// The ref a cancel leaves on a live stage or plain subtask, where parent is the direct owner and
// not the top of the cascade. It is spelled out in full instead of using the store's constant, so
// a change to the stored wording fails here.
std::string abandoned(const std::string& parent) {
  return "committed=false no-branch\n\nRetired: this stage was abandoned when its pipeline parent " + parent +
         " was cancelled. No work was produced and no branch exists.";
}

class LandCancelTest : public testing::ClockedStoreTest {
 protected:
  LandCancelTest() : ClockedStoreTest(1'700'000'000) {}

  // Inserts the row directly, so a test can start from any status and ref, terminal ones included,
  // without passing the store's transition rules.
  void Task(const std::string& id, const std::string& status, const std::string& ref = "") {
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, status, result_ref, created, updated) "
        "VALUES (?, 'b', 'execute', 2, ?, ?, 1, 1)",
        {id, status, ref});
  }
  // An omitted draft or review is stored as an empty string, which land and cancel skip as having
  // no stage.
  void Pipe(const std::string& parent, const std::string& status, const std::string& draft = "",
            const std::string& review = "", const wire::StrList& subtasks = {}) {
    Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task, status, updated) "
        "VALUES (?, 'solo', ?, ?, ?, 1)",
        {parent, draft, review, status});
    // The list goes through SetSubtasks because it lives both in the row and in a side table. A
    // failing ASSERT here returns from this helper only, and the test body carries on.
    if (!subtasks.empty()) {
      ASSERT_TRUE(SetSubtasks(*store_, ctx_, parent, subtasks).has_value());
    }
  }
  // Gives "<missing>" for a failed query as well as for an absent row, so a broken statement shows
  // up as a mismatch instead of a crash.
  std::string Col(const std::string& sql, const Params& params = {}) {
    auto r = db().QueryRow(sql, params);
    return r ? r->Text(0) : "<missing>";
  }
  std::string PipeStatus(const std::string& parent) {
    return Col("SELECT status FROM pipelines WHERE parent_task = ?", {parent});
  }
  // Joins both columns so that one comparison covers them, as in "done|ok". COALESCE is needed
  // because concatenating NULL in SQLite yields NULL; a NULL ref and an empty one therefore look
  // the same here.
  std::string TaskState(const std::string& id) {
    return Col("SELECT status || '|' || COALESCE(result_ref, '') FROM tasks WHERE id = ?", {id});
  }
  // Reads the log from the beginning. An event with empty data leaves a trailing space, which is
  // why a land is expected as "pipeline.landed p " below.
  std::vector<std::string> EventLines() {
    std::vector<std::string> out;
    auto ev = EventsSince(*store_, ctx_, 0);
    EXPECT_TRUE(ev.has_value());
    if (ev) {
      for (const wire::Event& e : *ev) out.push_back(e.Kind + " " + e.TaskID + " " + e.Data);
    }
    return out;
  }
};

TEST_F(LandCancelTest, LandCompletesTheParentWithTheDraftRefAndExtraLines) {
  Task("p", "blocked");
  Task("d", "done", "branch=zk/d committed=true passed=true\n\nworked\n\n\n");
  Pipe("p", "approved", "d");
  // The first kept line strips the draft ref's three trailing newlines and adds "\na"; the empty
  // and blank lines are skipped, and the last one adds "\nlanded-sha=abc".
  auto ref = LandPipeline(*store_, ctx_, "p", {" a ", "", "  ", "landed-sha=abc"});
  ASSERT_TRUE(ref.has_value()) << ref.error().Message();
  const std::string want = "branch=zk/d committed=true passed=true\n\nworked\na\nlanded-sha=abc";
  EXPECT_EQ(*ref, want);
  EXPECT_EQ(TaskState("p"), "done|" + want);
  // Seeding leaves the branch column unset, so this value must have been taken from the ref when
  // the parent was completed.
  EXPECT_EQ(Col("SELECT branch FROM tasks WHERE id = 'p'"), "zk/d");
  EXPECT_EQ(PipeStatus("p"), "done");
  EXPECT_EQ(EventLines(), (std::vector<std::string>{"task.completed p " + want, "pipeline.landed p "}));
}

TEST_F(LandCancelTest, LandWithoutADraftRefUsesTheExtraLinesAlone) {
  Task("p", "blocked");
  // The draft id names no task. Land treats a failed draft read as an empty ref and goes on.
  Pipe("p", "approved", "ghost");
  auto ref = LandPipeline(*store_, ctx_, "p", {" a ", ""});
  ASSERT_TRUE(ref.has_value()) << ref.error().Message();
  // The leading newline stays because each extra line is added with one in front, even to an empty
  // ref.
  EXPECT_EQ(*ref, "\na");
}

TEST_F(LandCancelTest, LandRefusesAnythingButApproved) {
  // Each status gets its own parent, so the rows cannot affect one another. The refusal comes from
  // the first read, before a transaction is opened.
  for (const char* status : {"active", "done", "failed", "cancelled"}) {
    const std::string parent = std::string("p-") + status;
    Task(parent, "blocked");
    Pipe(parent, status);
    auto r = LandPipeline(*store_, ctx_, parent, {});
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error().Message(),
              "pipeline for \"" + parent + "\" is \"" + status + "\", not approved — nothing to land");
    EXPECT_EQ(PipeStatus(parent), status);
    EXPECT_EQ(TaskState(parent), "blocked|");
  }
  // A parent without a row reports the lookup error, which callers can tell apart from a pipeline
  // in the wrong status.
  auto missing = LandPipeline(*store_, ctx_, "ghost", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  EXPECT_TRUE(EventLines().empty());
}

TEST_F(LandCancelTest, LandRollsBackWhenTheParentCannotBeCompleted) {
  // A parent retired by a cancel refuses any further completion.
  Task("p", "done", abandoned("up"));
  // Approved and without a draft, so land passes its status check and moves the row to done before
  // completing the parent fails. The status read back below shows that the move was undone with
  // the rest of the transaction.
  Pipe("p", "approved");
  auto r = LandPipeline(*store_, ctx_, "p", {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("complete parent \"p\" with draft \"\"'s result ref: "));
  EXPECT_TRUE(base::Is(r.error(), ErrTaskRetired()));
  EXPECT_EQ(PipeStatus("p"), "approved");
  EXPECT_TRUE(EventLines().empty());
}

TEST_F(LandCancelTest, CancelRetiresLiveStagesAndAnswersThePreviousStatus) {
  Task("p", "blocked");
  Task("d", "claimed");
  Task("r", "done", "approve");
  Pipe("p", "active", "d", "r");
  auto before = CancelPipeline(*store_, ctx_, "p");
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_EQ(*before, "active");
  EXPECT_EQ(PipeStatus("p"), "cancelled");
  EXPECT_EQ(TaskState("p"), "done|");  // only the status moves
  EXPECT_EQ(TaskState("d"), "done|" + abandoned("p"));
  // The review task was already done, so it is not live and keeps its own result.
  EXPECT_EQ(TaskState("r"), "done|approve");
  // Only the draft's retirement is logged; setting the parent task to done writes no event.
  EXPECT_EQ(EventLines(), (std::vector<std::string>{"task.completed d " + abandoned("p")}));

  // A second cancel changes nothing; a late completion cannot revive the draft.
  auto again = CancelPipeline(*store_, ctx_, "p");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "cancelled");
  EXPECT_EQ(EventLines().size(), 1u);
  // The retired ref, not just the done status, is what makes the store answer ErrTaskRetired here.
  auto late = CompleteTask(*store_, ctx_, "d", "branch=late committed=true\n\nfinished");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), ErrTaskRetired()));
}

TEST_F(LandCancelTest, CancelRefusesDoneAndMissing) {
  Task("p", "done");
  Pipe("p", "done");
  auto done = CancelPipeline(*store_, ctx_, "p");
  ASSERT_FALSE(done.has_value());
  // The sentinel is wrapped, so Is finds it, and its own text closes the full message checked
  // next.
  EXPECT_TRUE(base::Is(done.error(), ErrPipelineAlreadyDone()));
  EXPECT_EQ(done.error().Message(),
            "pipeline \"p\" is already done — cannot cancel completed work: pipeline is already done");
  EXPECT_EQ(PipeStatus("p"), "done");
  auto missing = CancelPipeline(*store_, ctx_, "ghost");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  EXPECT_TRUE(EventLines().empty());
}

// A decomposed parent: plain subtasks, nested sub-pipelines (one with its
// own part), a failed one, an unreadable one and a cycle back to the top.
TEST_F(LandCancelTest, CascadeWalksNestedSubPipelinesInOrder) {
  Task("top", "blocked");
  Task("plain-live", "queued");
  Task("plain-done", "done", "ok");
  Task("sub-a", "blocked");
  Task("sub-a-draft", "claimed");
  Task("sub-a-part", "queued");
  Task("sub-a-inner", "blocked");
  Task("sub-a-inner-draft", "queued");
  Task("sub-failed", "failed");
  Task("sub-failed-draft", "queued");
  Task("sub-b", "blocked");
  Pipe("sub-a-inner", "active", "sub-a-inner-draft");
  // Listing "top" closes the cycle. The walk ends because top is already cancelled when it is
  // reached, and only active or approved sub-pipelines are entered.
  Pipe("sub-a", "approved", "sub-a-draft", "", {"sub-a-part", "sub-a-inner", "top"});
  // A failed sub-pipeline is not entered, so its queued draft must come through untouched.
  Pipe("sub-failed", "failed", "sub-failed-draft");
  Pipe("sub-b", "active");
  // The empty id is skipped, and "bad" stands before sub-b to show that the walk continues past a
  // row it cannot read.
  Pipe("top", "active", "", "", {"plain-live", "", "sub-a", "plain-done", "sub-failed", "bad", "sub-b"});
  // "bad" has a row whose subtasks no longer read.
  Exec(
      "INSERT INTO pipelines (parent_task, template, status, subtasks, updated) VALUES ('bad', 'solo', 'active', "
      "'not json', 1)");

  auto before = CancelPipeline(*store_, ctx_, "top");
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_EQ(*before, "active");
  for (const char* p : {"top", "sub-a", "sub-a-inner", "sub-b"}) EXPECT_EQ(PipeStatus(p), "cancelled") << p;
  EXPECT_EQ(PipeStatus("sub-failed"), "failed");
  EXPECT_EQ(PipeStatus("bad"), "active");
  EXPECT_EQ(TaskState("plain-live"), "done|" + abandoned("top"));
  EXPECT_EQ(TaskState("plain-done"), "done|ok");
  EXPECT_EQ(TaskState("sub-a-draft"), "done|" + abandoned("sub-a"));
  // The part names sub-a, the pipeline that lists it, although the cancel began at top.
  EXPECT_EQ(TaskState("sub-a-part"), "done|" + abandoned("sub-a"));
  EXPECT_EQ(TaskState("sub-a-inner-draft"), "done|" + abandoned("sub-a-inner"));
  EXPECT_EQ(TaskState("sub-failed-draft"), "queued|");
  EXPECT_EQ(TaskState("sub-a"), "done|");
  EXPECT_EQ(TaskState("sub-failed"), "failed|");
  const std::vector<std::string> events = EventLines();
  // Three retired stages or parts, one plain subtask and one failed read make five. Cancelling the
  // pipelines themselves adds none, and neither does sub-b, which has no stages.
  ASSERT_EQ(events.size(), 5u);
  // Depth first, in list order: the sub-pipeline's own work comes before the
  // parent's next subtask.
  EXPECT_EQ(events[0], "task.completed plain-live " + abandoned("top"));
  EXPECT_EQ(events[1], "task.completed sub-a-draft " + abandoned("sub-a"));
  EXPECT_EQ(events[2], "task.completed sub-a-part " + abandoned("sub-a"));
  EXPECT_EQ(events[3], "task.completed sub-a-inner-draft " + abandoned("sub-a-inner"));
  EXPECT_THAT(events[4], ::testing::StartsWith("pipeline.cancel_cascade_failed bad cancel of pipeline top could not "
                                               "read the pipeline of subtask bad: pipeline for \"bad\": "));
}

TEST_F(LandCancelTest, CascadeRecordsASubPipelineThatCannotBeCancelled) {
  Task("top", "blocked");
  Task("sub", "blocked");
  Pipe("top", "active", "", "", {"sub"});
  Pipe("sub", "active");
  // The trigger aborts status updates for sub alone, so top's own cancel succeeds and the failure
  // arises inside the cascade. The caller still gets top's previous status, and the event is the
  // only trace of the failure.
  Exec(
      "CREATE TRIGGER keep_sub BEFORE UPDATE OF status ON pipelines WHEN OLD.parent_task = 'sub' "
      "BEGIN SELECT RAISE(ABORT, 'sub is pinned'); END");
  auto before = CancelPipeline(*store_, ctx_, "top");
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_EQ(PipeStatus("sub"), "active");
  EXPECT_EQ(EventLines(),
            (std::vector<std::string>{"pipeline.cancel_cascade_failed sub cancel of pipeline top could not retire "
                                      "per-part sub-pipeline sub: set pipeline status: sub is pinned"}));
}

// Runs fn on a thread with a small stack: a walk that recursed once per
// nesting level would overflow it long before the chain ends.
void onSmallStack(const std::function<void()>& fn) {
  // The pthread calls are used directly because std::thread offers no way to set a stack size.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so fn
  // travels through the void pointer argument.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only satisfies the void* parameter, and the trampoline restores const. Passing
  // the address of fn is sound because the join below keeps this call, and so the reference, alive
  // until the thread ends.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(LandCancelTest, DeepNestingNeedsNoRecursion) {
  constexpr int kDepth = 3000;
  Exec("PRAGMA synchronous = NORMAL");  // thousands of commits; durability is not under test
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO pipelines (parent_task, template, status, subtasks, updated) "
      "SELECT 'n' || i, 'solo', 'active', json_array('n' || (i + 1)), 1 FROM n",
      {kDepth});
  // The rows run from n0 to n2999, each listing the next. The last lists n3000, which has a task
  // but no pipeline, so it is retired as a plain subtask naming n2999.
  const std::string leaf = "n" + std::to_string(kDepth);
  Task(leaf, "queued");
  // If the thread cannot be started, the ASSERT leaves only onSmallStack; this starting error then
  // fails the check below.
  Result<std::string> before = Fail(base::NewError("not run"));
  onSmallStack([&] { before = CancelPipeline(*store_, ctx_, "n0"); });
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  // None of the 3000 parents has a task row, which cancel tolerates: it updates a parent's task
  // only when it can read a live one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pipelines WHERE status = 'cancelled'"), kDepth);
  EXPECT_EQ(TaskState(leaf), "done|" + abandoned("n" + std::to_string(kDepth - 1)));
}

TEST_F(LandCancelTest, CancelQueuedTaskOutcomes) {
  Task("q", "queued");
  ASSERT_TRUE(CancelQueuedTask(*store_, ctx_, "q").has_value());
  EXPECT_EQ(TaskState("q"),
            "done|committed=false no-branch\n\nRetired: this task was cancelled while still queued, before any "
            "pipeline started. Nothing was dispatched and no branch exists.");
  EXPECT_EQ(EventLines(), (std::vector<std::string>{"task.cancelled q cancelled while queued"}));

  Task("f", "failed");
  Task("c", "claimed");
  // Queued, but with a pipeline of its own, so the update's NOT EXISTS clause leaves it alone and
  // the error reports the status as it stands.
  Task("parent", "queued");
  Pipe("parent", "active");
  struct Case {
    std::string id, want;
    // Holds the accessor function for the sentinel, called when the case is checked.
    const Error& (*sentinel)();
  };
  // clang-format off
  const Case cases[] = {
      {"q", "cancel task \"q\": it is already done: task is already in a terminal state", ErrTaskTerminal},
      {"f", "cancel task \"f\": it is already failed: task is already in a terminal state", ErrTaskTerminal},
      {"c", "cancel task \"c\": status is \"claimed\": task has no pipeline and is not queued",
       ErrTaskNotQueuedNoPipeline},
      {"parent", "cancel task \"parent\": status is \"queued\": task has no pipeline and is not queued",
       ErrTaskNotQueuedNoPipeline},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto r = CancelQueuedTask(*store_, ctx_, c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(base::Is(r.error(), c.sentinel())) << c.id;
  }
  auto ghost = CancelQueuedTask(*store_, ctx_, "ghost");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_TRUE(base::Is(ghost.error(), base::ErrNoRows()));
  EXPECT_THAT(ghost.error().Message(), ::testing::StartsWith("cancel task \"ghost\": "));
  EXPECT_EQ(TaskState("parent"), "queued|");
  // Still the single event from the first cancel, so no refusal logged anything.
  EXPECT_EQ(EventLines().size(), 1u);
}

TEST_F(LandCancelTest, SetTaskStatusHasNoCondition) {
  // Starts from done to show that the write goes back to queued without objection and keeps the
  // old ref; checking the current status is left to the caller.
  Task("t", "done", "kept");
  ASSERT_TRUE(SetTaskStatus(*store_, ctx_, "t", "queued").has_value());
  EXPECT_EQ(TaskState("t"), "queued|kept");
  auto missing = SetTaskStatus(*store_, ctx_, "ghost", "done");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "set task status for \"ghost\": sql: no rows in result set");
}

// Two lands, or a land and a cancel, started together: exactly one wins and
// the parent is landed at most once.
TEST_F(LandCancelTest, LandAndCancelRacesHaveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    // All rounds share one store, so each needs fresh ids.
    const std::string p = "p" + std::to_string(round);
    Task(p, "blocked");
    Task(p + "-d", "done", "branch=b committed=true passed=true\n\nok");
    Pipe(p, "approved", p + "-d");
    // Even rounds race two lands; odd rounds race a land against a cancel.
    const bool with_cancel = round % 2 == 1;
    std::atomic<int> landed{0}, cancelled{0}, refused{0};
    auto land = [&] {
      auto r = LandPipeline(*store_, ctx_, p, {});
      (r ? landed : refused)++;
    };
    auto cancel = [&] {
      auto r = CancelPipeline(*store_, ctx_, p);
      // A winning cancel reports the status it replaced, which is approved here. One that finds
      // the pipeline landed returns an error and counts as refused.
      if (r && *r == "approved") {
        cancelled++;
      } else {
        refused++;
      }
    };
    // Both lambdas are wrapped in std::function because the conditional operator needs one common
    // type.
    std::thread a(land), b(with_cancel ? std::function<void()>(cancel) : std::function<void()>(land));
    a.join();
    b.join();
    EXPECT_EQ(landed + cancelled, 1) << p;
    EXPECT_EQ(refused, 1) << p;
    // Counting events as well as return values shows that a refused land left no record behind.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'pipeline.landed' AND task_id = ?", {p}), landed.load());
    EXPECT_EQ(PipeStatus(p), landed == 1 ? "done" : "cancelled");
  }
}

}  // namespace
}  // namespace zk::store
