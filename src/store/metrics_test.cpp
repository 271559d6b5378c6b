/*
 * Tests the metrics snapshot against a store seeded with raw rows. The cases turn on how rows fall
 * into groups: NULL beside empty text, ledger entries without a task, pipeline states that are
 * left out, and lands recorded in two ways. The tests insert rows, take one snapshot and compare
 * its lists by position, which relies on the queries' sorted output.
 */
#include <gtest/gtest.h>

#include "store/metrics.h"
#include "store/tasks/tasks_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

class MetricsTest : public testing::StoreTest {
 protected:
  // Project, status and priority are Values so that a test can store NULL by passing Value(). The
  // parent and the result are strings, so their default is empty text, not NULL.
  void Task(const std::string& id, const Value& project, const Value& status, const std::string& type = "execute",
            const Value& priority = Value(), const std::string& spawned_from = "", const std::string& result = "") {
    Exec(
        "INSERT INTO tasks (id, project, status, type, priority, spawned_from, result_ref) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, project, status, type, priority, spawned_from, result});
  }
  wire::MetricsSnapshot Snapshot() {
    auto m = MetricsSnapshot(*store_, ctx_);
    // EXPECT lets the helper go on after a failure, so it returns an empty snapshot then instead
    // of reading a missing value.
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? *m : wire::MetricsSnapshot{};
  }
};

// The counts are grouped, so without rows there are no groups: the lists are empty and hold no
// zero entries.
TEST_F(MetricsTest, EmptyDatabaseGivesFiveEmptyLists) {
  auto m = Snapshot();
  EXPECT_TRUE(m.TasksByProjectStatus.empty());
  EXPECT_TRUE(m.QueuedByPriority.empty());
  EXPECT_TRUE(m.LedgerTokens.empty());
  EXPECT_TRUE(m.PipelineOutcomes.empty());
  EXPECT_TRUE(m.LandsByProject.empty());
}

// Every nullable label appears both as NULL and in a plain form, so a query that dropped its
// COALESCE would split a group or change a label.
TEST_F(MetricsTest, CountsGroupNullWithEmpty) {
  Task("a", "p", "queued", "execute", 2);
  Task("b", "p", "queued", "execute", Value());  // NULL priority counts as 0
  Task("c", Value(), "done");
  Task("d", "", "done");
  Task("e", "p", "queued", "execute", 0);
  Exec(
      "INSERT INTO ledger (task_id, stage, tokens_in, tokens_out) VALUES "
      "('a', 'execute', 10, 1), ('a', 'execute', 5, 2), ('missing', 'review', 7, 3), ('', NULL, NULL, 4)");
  Exec(
      "INSERT INTO pipelines (parent_task, status) VALUES "
      "('p1', 'active'), ('p2', 'approved'), ('p3', 'done'), ('p4', 'failed'), ('p5', 'done'), ('p6', NULL)");

  auto m = Snapshot();
  // Tasks c (NULL project) and d (empty project) share one group with N = 2; a, b and e form the
  // other with N = 3.
  ASSERT_EQ(m.TasksByProjectStatus.size(), 2u);
  EXPECT_EQ(m.TasksByProjectStatus[0].Project, "");
  EXPECT_EQ(m.TasksByProjectStatus[0].Status, "done");
  EXPECT_EQ(m.TasksByProjectStatus[0].N, 2);
  EXPECT_EQ(m.TasksByProjectStatus[1].Project, "p");
  EXPECT_EQ(m.TasksByProjectStatus[1].N, 3);

  ASSERT_EQ(m.QueuedByPriority.size(), 2u);
  EXPECT_EQ(m.QueuedByPriority[0].Priority, 0);
  EXPECT_EQ(m.QueuedByPriority[0].N, 2);
  EXPECT_EQ(m.QueuedByPriority[1].Priority, 2);
  EXPECT_EQ(m.QueuedByPriority[1].N, 1);

  // Project p sums 10 + 5 = 15 tokens in and 1 + 2 = 3 out. The entry for the missing task keeps
  // its stage under an empty project, and the entry with NULL tokens_in still yields 0 beside its
  // 4 out.
  ASSERT_EQ(m.LedgerTokens.size(), 3u);
  EXPECT_EQ(m.LedgerTokens[0].Project, "");
  EXPECT_EQ(m.LedgerTokens[0].Stage, "");
  EXPECT_EQ(m.LedgerTokens[0].In, 0);
  EXPECT_EQ(m.LedgerTokens[0].Out, 4);
  EXPECT_EQ(m.LedgerTokens[1].Project, "");
  EXPECT_EQ(m.LedgerTokens[1].Stage, "review");
  EXPECT_EQ(m.LedgerTokens[1].In, 7);
  EXPECT_EQ(m.LedgerTokens[2].Project, "p");
  EXPECT_EQ(m.LedgerTokens[2].In, 15);
  EXPECT_EQ(m.LedgerTokens[2].Out, 3);

  // "active" and "approved" do not appear. The NULL status of p6 comes first as "", because empty
  // text sorts before the others.
  ASSERT_EQ(m.PipelineOutcomes.size(), 3u);
  EXPECT_EQ(m.PipelineOutcomes[0].Label, "");
  EXPECT_EQ(m.PipelineOutcomes[1].Label, "done");
  EXPECT_EQ(m.PipelineOutcomes[1].N, 2);
  EXPECT_EQ(m.PipelineOutcomes[2].Label, "failed");
}

// A land is known from a done land task or from a landed event, and the two are merged by parent
// before counting. The rows below cover each source alone, both together, and the kinds that must
// be left out.
TEST_F(MetricsTest, LandsCountEachParentOnce) {
  Task("parent1", "web", "done", "plan");
  Task("parent2", "web", "done", "plan");
  Task("parent3", "api", "done", "plan");
  // parent1: a done land task and a landed event; counted once.
  Task("land1", "web", "done", "land", Value(), "parent1", "merged");
  Exec("INSERT INTO events (kind, task_id) VALUES ('pipeline.landed', 'parent1')");
  // parent2: only the event.
  Exec("INSERT INTO events (kind, task_id) VALUES ('pipeline.landed', 'parent2')");
  // parent3: its land task was retired by a pipeline cancel.
  Task("land3", "api", "done", "land", Value(), "parent3", std::string(kRetiredByPipelineCancel) + "abc was cancelled");
  // A stand-alone land task cancelled while queued is no land either.
  Task("land5", "api", "done", "land", Value(), "", std::string(kRetiredWhileQueued) + "It was never started.");
  // A land task with no parent counts under its own project.
  Task("solo", "ops", "done", "land", Value(), "", "merged");
  // Not done, or not a land: no land.
  Task("land4", "api", "failed", "land", Value(), "parent3", "");
  // Done and with a parent, but of another type, so parent3 still has no land.
  Task("exec", "api", "done", "execute", Value(), "parent3", "");
  // An event whose task has no row is not counted.
  Exec("INSERT INTO events (kind, task_id) VALUES ('pipeline.landed', 'ghost')");

  auto m = Snapshot();
  // web has parent1 and parent2, and ops has solo. api has only retired, failed or non-land tasks,
  // so it is absent from the list rather than shown with 0.
  ASSERT_EQ(m.LandsByProject.size(), 2u);
  EXPECT_EQ(m.LandsByProject[0].Label, "ops");
  EXPECT_EQ(m.LandsByProject[0].N, 1);
  EXPECT_EQ(m.LandsByProject[1].Label, "web");
  EXPECT_EQ(m.LandsByProject[1].N, 2);
}

}  // namespace
}  // namespace zk::store
