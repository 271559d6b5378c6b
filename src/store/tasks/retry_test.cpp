/*
 * Runs the retry setters, the count of limit failures and the draft repair against a test store
 * with a fixed clock. Tests seed rows with raw SQL, call the store functions, then read the rows
 * and events back. Refusals are listed in tables that pair a call with its message and, where
 * there is one, the sentinel it wraps. The repair has two tests: one shows that refusals leave
 * rows and events alone, the other follows a successful repair through draft, parent, pipeline and
 * event.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/error.h"
#include "store/events.h"
#include "store/tasks/retry.h"
#include "store/testutil_test.h"
#include "wire/resultref.h"

namespace zk::store {
namespace {

using ::testing::HasSubstr;

class RetryTest : public testing::ClockedStoreTest {
 protected:
  // Seeded tasks carry 1 as their updated time, so reading 9000 back proves that the call under
  // test stamped the row.
  RetryTest() : ClockedStoreTest(9000) {}
  // Omitted fields are stored as empty strings, not NULL, so these rows do not exercise the
  // COALESCE calls in the queries.
  void Task(const std::string& id, const std::string& status, const std::string& ref = "",
            const std::string& spawned_from = "", const std::string& fail_class = "") {
    Exec(
        "INSERT INTO tasks (id, status, result_ref, spawned_from, fail_class, created, updated) "
        "VALUES (?, ?, ?, ?, ?, 1, 1)",
        {id, status, ref, spawned_from, fail_class});
  }
  // The query result is used unchecked, so the parent must already have a pipeline row.
  std::string PipelineStatus(const std::string& parent) {
    return db().QueryRow("SELECT status FROM pipelines WHERE parent_task = ?", {parent})->Text(0);
  }
};

TEST_F(RetryTest, TaskSetters) {
  Task("t", "queued");
  ASSERT_TRUE(SetTaskAvoidWorker(*store_, ctx_, "t", "w1").has_value());
  EXPECT_EQ(Get("t").AvoidWorker, "w1");
  EXPECT_EQ(Get("t").Updated, 9000);
  // The second call shows that an empty worker replaces w1 and is not ignored.
  ASSERT_TRUE(SetTaskAvoidWorker(*store_, ctx_, "t", "").has_value());
  EXPECT_EQ(Get("t").AvoidWorker, "");
  ASSERT_TRUE(SetTaskContextRefs(*store_, ctx_, "t", {"escalated=1", "model=x"}).has_value());
  EXPECT_EQ(Get("t").ContextRefs, (wire::StrList{"escalated=1", "model=x"}));
  // No project of this name is created first, which pins down that the setter does not check it.
  ASSERT_TRUE(UpdateTaskProject(*store_, ctx_, "t", "no-such-project").has_value());
  EXPECT_EQ(Get("t").Project, "no-such-project");

  // The calls run while the array is being built, so each case holds a finished result and the
  // loop only inspects it.
  struct Case {
    Result<> result;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {SetTaskAvoidWorker(*store_, ctx_, "nope", "w"),
       "set task avoid_worker for \"nope\": sql: no rows in result set"},
      {SetTaskContextRefs(*store_, ctx_, "nope", {}), "set task context_refs for \"nope\": sql: no rows in result set"},
      {UpdateTaskProject(*store_, ctx_, "nope", "p"), "update task \"nope\" project: sql: no rows in result set"},
      {SetWorkerUnavailableUntil(*store_, ctx_, "nope", 1),
       "set worker unavailable_until for \"nope\": sql: no rows in result set"},
  };
  // clang-format on
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    // The whole message is compared, which also catches a setter that passes its two format
    // strings in the wrong order.
    EXPECT_EQ(c.result.error().Message(), c.message);
    // The cause must survive the wrapping, because callers tell a missing row from a database
    // failure by it.
    EXPECT_TRUE(base::Is(c.result.error(), base::ErrNoRows()));
  }
}

TEST_F(RetryTest, WorkerHold) {
  Exec("INSERT INTO workers (id, name) VALUES ('w', 'w')");
  // The insert names only id and name, so this 0 stands for a worker that was never put on hold.
  EXPECT_EQ(*WorkerUnavailableUntil(*store_, ctx_, "w"), 0);
  ASSERT_TRUE(SetWorkerUnavailableUntil(*store_, ctx_, "w", 12600).has_value());
  EXPECT_EQ(*WorkerUnavailableUntil(*store_, ctx_, "w"), 12600);
  // An unknown worker has to be an error and not 0, or it would look available.
  auto missing = WorkerUnavailableUntil(*store_, ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "worker unavailable_until for \"nope\": sql: no rows in result set");
}

TEST_F(RetryTest, LimitFailureRun) {
  struct Child {
    std::string status, fail_class;
  };
  struct Case {
    // Children are inserted in this order, so the last entry gets the highest rowid and is the
    // first one the count looks at.
    std::vector<Child> oldest_first;
    int64_t run;
  };
  // clang-format off
  const Case cases[] = {
      {{{"done", ""}, {"failed", "limit"}, {"failed", "limit"}}, 2},
      {{{"failed", "limit"}, {"done", ""}}, 0},
      {{}, 0},
      {{{"failed", "limit"}, {"failed", "push"}, {"failed", "limit"}}, 1},
      // Unfinished children do not break the run.
      {{{"failed", "limit"}, {"failed", "limit"}, {"queued", ""}, {"claimed", ""}}, 2},
      {{{"failed", "limit"}, {"failed", "limit"}, {"failed", "limit"}}, 3},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    // The cases share one store, so each needs its own parent; otherwise children from earlier
    // cases would add to its run.
    std::string parent = "parent-" + std::to_string(n++);
    int k = 0;
    for (const Child& ch : c.oldest_first)
      Task(parent + "-c" + std::to_string(k++), ch.status, "", parent, ch.fail_class);
    auto run = LimitFailureRun(*store_, ctx_, parent);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(*run, c.run) << parent;
  }
}

TEST_F(RetryTest, RepairRefusals) {
  // 18 characters of prefix and 80 of filler make 98, which is over the 60 shown in a refusal.
  const std::string long_ref = "no review opened: " + std::string(80, 'x');
  // This pair could really be repaired, so the d-ok cases can only be refused because of their
  // arguments.
  Task("p-ok", "failed", "no review opened: the draft has no branch");
  Task("d-ok", "done", "garbage");
  // It failed, but without the expected prefix, so the ref alone causes the refusal.
  Task("p-wrong", "failed", "rejected three times");
  // The reverse of p-wrong: the prefix is there but the status is done, so the status alone causes
  // the refusal.
  Task("p-long", "done", long_ref);
  // This parent passes the check on status and ref, so the refusal has to come from the cancelled
  // pipeline.
  Task("p-cancel", "failed", "no review opened: x");
  Task("d-none", "done", "x");  // no pipeline's draft
  // d-wrong, d-long and d-cancel have no task rows. That is enough here, because these refusals
  // are decided from the pipeline and its parent before the draft's own row is touched.
  Exec(
      "INSERT INTO pipelines (parent_task, draft_task, status) VALUES "
      "('p-ok', 'd-ok', 'failed'), ('p-wrong', 'd-wrong', 'failed'), ('p-long', 'd-long', 'failed'), "
      "('p-cancel', 'd-cancel', 'cancelled')");
  const std::string good = "branch=co/x committed=true";
  struct Case {
    std::string draft, ref, by, reason;
    std::string message;
    // Null means the refusal wraps no sentinel and only its text is checked.
    const Error* sentinel;
  };
  // clang-format off
  const Case cases[] = {
      {"d-ok", good, "op", "",
       "repair \"d-ok\": repairedBy and reason are required — a rewritten write-once field must say who and why",
       nullptr},
      {"d-ok", good, "", "why", "repair \"d-ok\": repairedBy and reason", nullptr},
      {"d-ok", "passed=true passed=false", "op", "why", "repair \"d-ok\": ", &wire::ErrMultiplePassed()},
      {"d-none", good, "op", "why",
       "repair \"d-none\": task is not a stranded draft: its parent did not fail with an unreviewable ref",
       &ErrNotStrandedDraft()},
      {"d-ghost", good, "op", "why", "repair \"d-ghost\": sql: no rows in result set", &base::ErrNoRows()},
      {"", good, "op", "why", "repair \"\": task is not a stranded draft", &ErrNotStrandedDraft()},
      {"d-wrong", good, "op", "why",
       "repair \"d-wrong\": parent p-wrong is \"failed\" with ref \"rejected three times\": task is not a stranded "
       "draft",
       &ErrNotStrandedDraft()},
      {"d-long", good, "op", "why",
       "repair \"d-long\": parent p-long is \"done\" with ref \"" + long_ref.substr(0, 60) + "…\": task is not",
       &ErrNotStrandedDraft()},
      {"d-cancel", good, "op", "why",
       "repair \"d-cancel\": pipeline for parent p-cancel is CANCELLED — repairing would silently reactivate work an "
       "operator deliberately stopped (forge #29). Un-cancel it explicitly first if that is intended: task is not a "
       "stranded draft",
       &ErrNotStrandedDraft()},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto r = RepairStrandedResultRef(*store_, ctx_, c.draft, c.ref, c.by, c.reason);
    ASSERT_FALSE(r.has_value()) << c.draft;
    // A substring is enough because some cases give only the start of the message, such as the one
    // whose ending comes from the ref validation.
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message)) << c.draft;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << c.draft;
    }
  }
  // d-ok was refused three times, so its old ref and its parent's status show that no refusal
  // wrote anything.
  EXPECT_EQ(Get("d-ok").ResultRef, "garbage");
  EXPECT_EQ(Get("p-ok").Status, "failed");
  EXPECT_EQ(PipelineStatus("p-cancel"), "cancelled");
  // A refused repair must not leave an event claiming that it happened.
  EXPECT_TRUE(EventsSince(*store_, ctx_, 0)->empty());
}

TEST_F(RetryTest, RepairReopensThePipeline) {
  Task("parent", "failed", "no review opened: draft ref unreadable");
  Task("draft", "done", "branch=co/x garbage==");
  Exec("INSERT INTO pipelines (parent_task, draft_task, status, updated) VALUES ('parent', 'draft', 'failed', 1)");
  const std::string ref = "branch=co/x committed=true";
  ASSERT_TRUE(RepairStrandedResultRef(*store_, ctx_, "draft", ref, "alice", "ref was mangled").has_value());

  auto draft = Get("draft");
  EXPECT_EQ(draft.ResultRef, ref);
  EXPECT_EQ(draft.Updated, 9000);
  auto parent = Get("parent");
  EXPECT_EQ(parent.Status, "blocked");
  // The old failure text has to go along with the status, or the blocked parent would still carry
  // the stranded prefix.
  EXPECT_EQ(parent.ResultRef, "");
  EXPECT_EQ(PipelineStatus("parent"), "active");
  auto events = EventsSince(*store_, ctx_, 0);
  ASSERT_EQ(events->size(), 1u);
  const wire::Event& e = events->front();
  EXPECT_EQ(e.Kind, "task.result_ref_repaired");
  EXPECT_EQ(e.TaskID, "draft");
  // The event has no field of its own for the person repairing, so the name travels as the worker.
  EXPECT_EQ(e.WorkerID, "alice");
  EXPECT_EQ(e.Data, "reason=ref was mangled parent=parent newRef=" + ref);

  // Done once; the parent is no longer stranded.
  auto again = RepairStrandedResultRef(*store_, ctx_, "draft", ref, "alice", "again");
  // The first repair left the parent blocked with an empty ref, so the same call now fails the
  // check on the parent.
  EXPECT_TRUE(base::Is(again.error(), ErrNotStrandedDraft()));
  // A task that does not exist is not found rather than not stranded.
  auto missing = RepairStrandedResultRef(*store_, ctx_, "ghost", ref, "alice", "why");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  EXPECT_FALSE(base::Is(missing.error(), ErrNotStrandedDraft()));

  // A draft that is not done keeps its ref while the pipeline reopens.
  Task("parent2", "failed", "no review opened");
  // The rewrite requires status done, so this failed draft is skipped by it. The prefix alone,
  // with nothing after it, is enough for parent2 to count as stranded.
  Task("draft2", "failed", "crashed");
  Exec("INSERT INTO pipelines (parent_task, draft_task, status) VALUES ('parent2', 'draft2', 'failed')");
  ASSERT_TRUE(RepairStrandedResultRef(*store_, ctx_, "draft2", ref, "bob", "retry").has_value());
  EXPECT_EQ(Get("draft2").ResultRef, "crashed");
  EXPECT_EQ(Get("parent2").Status, "blocked");
}

}  // namespace
}  // namespace zk::store
