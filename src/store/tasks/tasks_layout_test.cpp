#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/tasks/tasks.h"
#include "store/tasks/tasks_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;
using testing::TempDirTest;
using wire::StrList;

// cid is a column's position in the table, so the names come out in the order in which a row
// stores its values.
std::vector<std::string> taskColumnOrder(Querier& q) {
  std::vector<std::string> out;
  auto rows = q.Query("SELECT name FROM pragma_table_info('tasks') ORDER BY cid");
  EXPECT_TRUE(rows.has_value());
  if (rows) {
    for (const Row& r : *rows) out.push_back(r.Text(0));
  }
  return out;
}

// Every column by name, in row id order, so that two layouts compare.
std::string tasksByName(Querier& q) {
  auto rows = q.Query(
      "SELECT rowid, id, brief, type, priority, required_caps, pipeline, status, assigned_worker, deps, "
      "context_refs, result_ref, created, updated, project, branch, reviewed_sha, lessons, complexity, "
      "tier_strict, schedule, spawned_from, tags, fail_class, avoid_worker, reported_model FROM tasks ORDER BY rowid");
  EXPECT_TRUE(rows.has_value()) << rows.error().Message();
  std::ostringstream out;
  if (!rows) return "";
  for (const Row& r : *rows) {
    // NULL is written out as a word so that a copy which turned NULL into an empty text would
    // change the output.
    for (size_t i = 0; i < r.size(); ++i) out << (r.IsNull(i) ? "NULL" : r.Text(i)) << "|";
    out << "\n";
  }
  return out.str();
}

// A database whose tasks table an older build made, brief second and the
// later columns after lessons, is laid out with its long texts last on
// open; rows, row ids, key, indexes and the kept counts all carry over.
TEST_F(TempDirTest, AnOlderTasksTableIsLaidOutWithItsLongTextsLast) {
  const std::string path = Path("older.db");
  {
    // The raw connection creates the table without the store's schema steps, and it is closed
    // before Store::Open takes the same file.
    Db raw(path);
    // The first b gets row id 1 and a gets 2; after the delete the second b gets 3, one past the
    // largest in use. The table therefore starts with the ids 2 and 3 and a gap before them.
    ASSERT_TRUE(
        raw.ExecScript("CREATE TABLE tasks (id TEXT PRIMARY KEY, brief TEXT, type TEXT, priority INTEGER, "
                       "required_caps TEXT, pipeline TEXT, status TEXT DEFAULT 'queued', assigned_worker TEXT, "
                       "deps TEXT, context_refs TEXT, result_ref TEXT, created INTEGER, updated INTEGER);"
                       "INSERT INTO tasks (id, brief, type, priority, status, context_refs, result_ref, created) "
                       "VALUES ('b', 'second brief', 'execute', 2, 'done', '[\"k=v\"]', 'ok', 20);"
                       "INSERT INTO tasks (id, brief, status, created) VALUES ('a', 'first brief', 'queued', 10);"
                       "DELETE FROM tasks WHERE id = 'b';"
                       "INSERT INTO tasks (id, brief, type, priority, status, context_refs, result_ref, created) "
                       "VALUES ('b', 'second brief', 'execute', 2, 'done', '[\"k=v\"]', 'ok', 20);")
            .has_value());
    ASSERT_TRUE(raw.Close().has_value());
  }
  // The log is captured because the rewrite announces itself there. The output is set back before
  // the first assertion: a failing ASSERT returns from the test, and the logger would be left
  // pointing at a local stream that is gone.
  std::ostringstream log;
  base::SetLogOutput(&log);
  auto s = Store::Open(path);
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Db& d = db(**s);

  std::vector<std::string> order = taskColumnOrder(d);
  // This has to stop the test when it fails, since end() - 4 below needs at least four columns.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), taskLongTextColumns());
  EXPECT_NE(log.str().find("rewriting the 2 task row(s) once"), std::string::npos) << log.str();

  // Row ids kept: 'a' was inserted after the first 'b' and before the second.
  auto ids = d.Query("SELECT id FROM tasks ORDER BY rowid");
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].Text(0), "a");
  base::Context ctx;
  auto b = GetTask(**s, ctx, "b");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->Brief, "second brief");
  EXPECT_EQ(b->ResultRef, "ok");
  EXPECT_EQ(b->ContextRefs, StrList{"k=v"});
  EXPECT_EQ(b->Project, "default");  // the added column's default

  // The key, an index and the status-count triggers came back with the table.
  EXPECT_FALSE(d.Exec("INSERT INTO tasks (id) VALUES ('a')").has_value());
  auto index = d.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_tasks_queue'");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->Int(0), 1);
  // With b done and a moved from queued to failed, the counts must hold exactly those two
  // statuses, and queued must be gone.
  ASSERT_TRUE(d.Exec("UPDATE tasks SET status = 'failed' WHERE id = 'a'").has_value());
  auto counts = CountTasksByStatus(**s, ctx);
  ASSERT_TRUE(counts.has_value());
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[0].Status, "done");
  EXPECT_EQ((*counts)[1].Status, "failed");
  EXPECT_EQ((*counts)[1].N, 1);

  // Laid out once: the next open leaves the table and its rows alone.
  const std::string before = tasksByName(d);
  // d was taken from this store and must not be used after the reset, which is why its rows were
  // read into a string first.
  s->reset();
  std::ostringstream again;
  base::SetLogOutput(&again);
  auto reopened = Store::Open(path);
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  EXPECT_EQ(again.str().find("rewriting"), std::string::npos) << again.str();
  EXPECT_EQ(tasksByName(db(**reopened)), before);
}

TEST_F(StoreTest, AFreshTaskTableEndsWithItsLongTexts) {
  std::vector<std::string> order = taskColumnOrder(db());
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), taskLongTextColumns());
}

// A summary reads the short columns and only the long texts asked for.
TEST_F(StoreTest, ATaskSummaryReadsOnlyTheTextsAskedFor) {
  wire::Task t;
  t.ID = "s1";
  t.Brief = "the brief";
  t.Type = "execute";
  t.Priority = 3;
  t.ContextRefs = {"k=v"};
  t.Deps = {"d1"};
  t.Schedule = "";
  ASSERT_TRUE(CreateTask(*store_, ctx_, t).has_value());
  // CreateTask does not store a caller's branch, lessons or failure class, so they are written
  // straight into the row. The status stays queued, which the listing below filters on.
  Exec(
      "UPDATE tasks SET result_ref = 'committed=true', lessons = 'none', branch = 'zk/s1', fail_class = 'push' "
      "WHERE id = 's1'");

  struct Case {
    TaskTexts texts;
    std::string brief, result;
    StrList refs;
  };
  // Each choice of texts changes the list of selected columns, and the reader takes them in that
  // same order; a mismatch would put one text into another's field.
  for (const Case& c : std::vector<Case>{
           {{}, "", "", {}},
           {{.Brief = true}, "the brief", "", {}},
           {{.ContextRefs = true, .ResultRef = true}, "", "committed=true", {"k=v"}},
           {{true, true, true}, "the brief", "committed=true", {"k=v"}},
       }) {
    auto got = GetTaskSummary(*store_, ctx_, "s1", c.texts);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Brief, c.brief);
    EXPECT_EQ(got->ResultRef, c.result);
    EXPECT_EQ(got->ContextRefs, c.refs);
    // TaskTexts has no flag for lessons, so the stored 'none' stays out even when all three flags
    // are set.
    EXPECT_EQ(got->Lessons, "");
    // The short columns are always read.
    EXPECT_EQ(got->Status, "queued");
    EXPECT_EQ(got->Type, "execute");
    EXPECT_EQ(got->Priority, 3);
    EXPECT_EQ(got->Deps, StrList{"d1"});
    EXPECT_EQ(got->Branch, "zk/s1");
    EXPECT_EQ(got->FailClass, "push");
    EXPECT_EQ(got->Project, "default");

    // The listing must honour the same choice of texts as the single read, so both are held to the
    // same expectations.
    auto listed = ListTaskSummaries(*store_, ctx_, wire::TaskFilter{"queued", "", ""}, c.texts);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    ASSERT_EQ(listed->Tasks.size(), 1u);
    EXPECT_EQ(listed->Tasks[0].ID, "s1");
    EXPECT_EQ(listed->Tasks[0].Brief, c.brief);
    EXPECT_EQ(listed->Tasks[0].ResultRef, c.result);
    EXPECT_EQ(listed->Tasks[0].ContextRefs, c.refs);
  }

  auto missing = GetTaskSummary(*store_, ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  auto brief = TaskBrief(*store_, ctx_, "s1");
  ASSERT_TRUE(brief.has_value());
  EXPECT_EQ(*brief, "the brief");
  EXPECT_TRUE(base::Is(TaskBrief(*store_, ctx_, "nope").error(), base::ErrNoRows()));
}

// A row whose short columns do not decode is passed over by name and does
// not hold up the rows around it.
TEST_F(StoreTest, ASummaryListingNamesTheRowItCannotDecode) {
  for (const char* id : {"good", "bad"}) {
    wire::Task t;
    t.ID = id;
    ASSERT_TRUE(CreateTask(*store_, ctx_, t).has_value());
  }
  // deps is a short column and is read whatever texts are asked for, so this row fails to decode
  // even with the default TaskTexts.
  Exec("UPDATE tasks SET deps = 'not json' WHERE id = 'bad'");
  auto listed = ListTaskSummaries(*store_, ctx_, wire::TaskFilter{"queued", "", ""});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->Tasks.size(), 1u);
  EXPECT_EQ(listed->Tasks[0].ID, "good");
  ASSERT_EQ(listed->Skipped.size(), 1u);
  EXPECT_EQ(listed->Skipped[0].ID, "bad");
}

}  // namespace
}  // namespace zk::store
