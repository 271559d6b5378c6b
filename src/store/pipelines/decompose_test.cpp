/*
 * Checks CreateSubtasks against a real store: the order, dependencies and listing of a batch that
 * succeeds, and the absence of any trace when one fails. The fixture stores a parent with a
 * pipeline row, and the tests compare child and event counts around each call.
 */
#include "store/pipelines/decompose.h"

#include <gtest/gtest.h>

#include "store/pipelines/pipelines.h"
#include "store/testutil_test.h"

namespace zk::store::testing {
namespace {

using wire::Task;

// Both halves of the setup matter: the children name P as their spawner, and the subtask list is
// written to P's pipeline row.
class CreateSubtasksTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Task parent;
    parent.ID = "P";
    parent.Brief = "big change";
    parent.Type = "execute";
    ASSERT_TRUE(CreateTask(*store_, ctx_, parent).has_value());
    ASSERT_TRUE(StartPipeline(*store_, ctx_, "P", "plan-execute").has_value());
  }
  // The tasks carry no ID, so the tests learn the ids from the answer of CreateSubtasks.
  static std::vector<Task> Three() {
    std::vector<Task> out;
    for (const char* brief : {"one", "two", "three"}) {
      Task t;
      t.Brief = brief;
      t.Type = "pipeline";
      t.SpawnedFrom = "P";
      out.push_back(t);
    }
    return out;
  }
  int64_t Children() { return Count("SELECT COUNT(*) FROM tasks WHERE spawned_from = 'P'"); }
  int64_t CreatedEvents() { return Count("SELECT COUNT(*) FROM events WHERE kind = 'task.created'"); }
};

TEST_F(CreateSubtasksTest, ChainedInPlanOrderAndListed) {
  // Counted first so that events from the setup do not enter the difference of three.
  const int64_t events_before = CreatedEvents();
  auto ids = CreateSubtasks(*store_, ctx_, "P", Three(), true);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ(Get((*ids)[0]).Brief, "one");
  EXPECT_TRUE(Get((*ids)[0]).Deps.empty());
  EXPECT_EQ(Get((*ids)[1]).Deps, wire::StrList{(*ids)[0]});
  // The third task depends on the second alone, not on both earlier ones.
  EXPECT_EQ(Get((*ids)[2]).Deps, wire::StrList{(*ids)[1]});
  EXPECT_EQ(Get((*ids)[2]).Status, "queued");
  EXPECT_EQ(CreatedEvents(), events_before + 3);
  auto p = PipelineFor(*store_, ctx_, "P");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Subtasks, *ids);
  auto by_subtask = PipelineByTaskID(*store_, ctx_, (*ids)[2]);
  ASSERT_TRUE(by_subtask.has_value());
  EXPECT_EQ(by_subtask->ParentTask, "P");

  auto loose = CreateSubtasks(*store_, ctx_, "P", Three(), false);
  ASSERT_TRUE(loose.has_value());
  // The second task is the telling one, since the first has no dependency even in a chain.
  EXPECT_TRUE(Get((*loose)[1]).Deps.empty());
}

// Whatever stops the batch part-way, nothing of it stays: no child, no
// event, no list.
TEST_F(CreateSubtasksTest, AllOrNothing) {
  struct Case {
    std::string name, setup, teardown;
    bool terminal;
    // clang-format off
  } cases[] = {
      {"parent ended", "UPDATE tasks SET status = 'done' WHERE id = 'P'",
       "UPDATE tasks SET status = 'blocked' WHERE id = 'P'", true},
      {"second insert fails",
       "CREATE TRIGGER second_fails BEFORE INSERT ON tasks WHEN (SELECT COUNT(*) FROM tasks WHERE spawned_from = "
       "'P') = 1 BEGIN SELECT RAISE(ABORT, 'injected'); END",
       "DROP TRIGGER second_fails", false},
      {"no pipeline row", "DELETE FROM pipelines WHERE parent_task = 'P'",
       "INSERT INTO pipelines (parent_task, template, updated) VALUES ('P', 'plan-execute', 1)", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    const int64_t events_before = CreatedEvents();
    Exec(c.setup);
    auto ids = CreateSubtasks(*store_, ctx_, "P", Three(), true);
    ASSERT_FALSE(ids.has_value()) << c.name;
    // Only the ended parent may give this error; the other two cases must fail with a different
    // one.
    EXPECT_EQ(base::Is(ids.error(), ErrSpawnerTerminal()), c.terminal) << c.name << ": " << ids.error().Message();
    // In the trigger case the first insert succeeds and the second aborts, so zero children shows
    // that the first was undone.
    EXPECT_EQ(Children(), 0) << c.name;
    EXPECT_EQ(CreatedEvents(), events_before) << c.name;
    // Restores P before the lookup below, which needs the row the last case deleted, and before
    // the next case runs.
    Exec(c.teardown);
    auto p = PipelineFor(*store_, ctx_, "P");
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_TRUE(p->Subtasks.empty()) << c.name;
  }
}

TEST_F(CreateSubtasksTest, ARefusedTaskStopsBeforeTheTransaction) {
  std::vector<Task> tasks = Three();
  // The bad ref sits on the last task, so two tasks have already been prepared when the batch is
  // refused.
  tasks[2].ContextRefs = {"continue=a..b"};
  auto ids = CreateSubtasks(*store_, ctx_, "P", tasks, false);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(Children(), 0);
}

}  // namespace
}  // namespace zk::store::testing
