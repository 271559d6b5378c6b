/*
 * Checks the rows that tie a parent task to its draft, review and subtasks: how they start, how
 * setters and counters change them, and how they are found again by status or by a member's task
 * id. Rows are started and changed through the store functions and read back through PipelineFor,
 * while odd states are written with plain SQL. Subtask ids are kept in the pipeline row and also
 * in the pipeline_subtasks side table that the id lookup searches, so the two have to stay in
 * step. A controlled clock makes the stored times exact.
 */
#include "store/pipelines/pipelines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "store/events.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using ::testing::HasSubstr;
using wire::Pipeline;

class PipelinesTest : public testing::ClockedStoreTest {
 protected:
  // The fixed start lets tests expect exact times: after an advance of ten seconds, a row must
  // read 1'700'000'010.
  PipelinesTest() : ClockedStoreTest(1'700'000'000) {}

  // Inserts the task directly, so a test can put it in whatever status it needs without passing
  // through the earlier ones.
  void Task(const std::string& id, const std::string& status, const std::string& ref = "",
            const std::string& deps = "[]") {
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, status, result_ref, deps, created, updated) "
        "VALUES (?, 'b', 'execute', 2, ?, ?, ?, 1, 1)",
        {id, status, ref, deps});
  }
  // A failed read marks the test and yields an empty pipeline, so the field checks that follow
  // still run.
  Pipeline Row(const std::string& parent) {
    auto p = PipelineFor(*store_, ctx_, parent);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? *p : Pipeline{};
  }
  std::string TaskStatus(const std::string& id) {
    auto r = db().QueryRow("SELECT status FROM tasks WHERE id = ?", {id});
    // A missing task gives a text that matches no expected status, which makes the failed
    // comparison easy to read.
    return r ? r->Text(0) : "<missing>";
  }
  std::vector<std::string> Plan(const std::string& sql, const Params& params) {
    auto rows = db().Query("EXPLAIN QUERY PLAN " + sql, params);
    EXPECT_TRUE(rows.has_value()) << sql;
    std::vector<std::string> out;
    if (rows) {
      // Column 3 of SQLite's query plan output is the readable description of the step; the
      // columns before it are numbers.
      for (const auto& r : *rows) out.push_back(r.Text(3));
    }
    return out;
  }
};

TEST_F(PipelinesTest, StartOnlyForAQueuedParentWithoutARow) {
  Task("p", "queued");
  auto started = StartPipelineIfQueued(*store_, ctx_, "p", "execute-review");
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_TRUE(*started);
  // The same call that inserts the pipeline row also moves the parent from queued to blocked.
  EXPECT_EQ(TaskStatus("p"), "blocked");
  Pipeline p = Row("p");
  EXPECT_EQ(p.Template, "execute-review");
  EXPECT_EQ(p.Status, "active");
  EXPECT_EQ(p.Attempts, 0);
  EXPECT_EQ(p.DraftTask, "");
  EXPECT_EQ(p.ReviewTask, "");
  EXPECT_TRUE(p.Subtasks.empty());
  EXPECT_EQ(p.Updated, 1'700'000'000);
  // The column holds an empty JSON list, not NULL, from the start.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pipelines WHERE parent_task = 'p' AND subtasks = '[]'"), 1);

  // Not queued: nothing changes.
  EXPECT_FALSE(*StartPipelineIfQueued(*store_, ctx_, "p", "solo"));
  EXPECT_EQ(Row("p").Template, "execute-review");
  EXPECT_FALSE(*StartPipelineIfQueued(*store_, ctx_, "ghost", "solo"));

  // Queued but already has a row: the parent stays queued.
  Exec("UPDATE tasks SET status = 'queued' WHERE id = 'p'");
  // The start is all or nothing. An existing row stops it, and the parent must not be left blocked
  // by a start that did not happen.
  EXPECT_FALSE(*StartPipelineIfQueued(*store_, ctx_, "p", "solo"));
  EXPECT_EQ(TaskStatus("p"), "queued");
  EXPECT_EQ(Row("p").Template, "execute-review");

  // The bare insert leaves the parent where it is and ignores a second row.
  Task("q", "queued");
  ASSERT_TRUE(StartPipeline(*store_, ctx_, "q", "solo").has_value());
  // The second insert reports success although it changes nothing, so a caller cannot learn from
  // this result whether its template was taken.
  ASSERT_TRUE(StartPipeline(*store_, ctx_, "q", "bench").has_value());
  EXPECT_EQ(TaskStatus("q"), "queued");
  EXPECT_EQ(Row("q").Template, "solo");
}

TEST_F(PipelinesTest, SettersAndCounters) {
  Task("p", "blocked");
  ASSERT_TRUE(StartPipeline(*store_, ctx_, "p", "solo").has_value());
  clock_.Advance(std::chrono::seconds(10));
  // The draft has to be set before the verdict further down, because SetDraftVerdict fails on a
  // pipeline that has no draft.
  ASSERT_TRUE(SetDraftTask(*store_, ctx_, "p", "d1").has_value());
  ASSERT_TRUE(SetReviewTask(*store_, ctx_, "p", "r1").has_value());
  ASSERT_TRUE(SetPipelineTemplate(*store_, ctx_, "p", "bench").has_value());
  ASSERT_TRUE(SetReviewStage(*store_, ctx_, "p", 2).has_value());
  ASSERT_TRUE(SetPipelineStatus(*store_, ctx_, "p", "approved").has_value());
  ASSERT_TRUE(SetDraftVerdict(*store_, ctx_, "p", false, "tests red").has_value());
  ASSERT_TRUE(IncrementAttempts(*store_, ctx_, "p").has_value());
  ASSERT_TRUE(IncrementAttempts(*store_, ctx_, "p").has_value());
  ASSERT_TRUE(IncrementContinuations(*store_, ctx_, "p").has_value());
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "p", {"s1", "s2"}).has_value());
  Pipeline p = Row("p");
  EXPECT_EQ(p.DraftTask, "d1");
  EXPECT_EQ(p.ReviewTask, "r1");
  EXPECT_EQ(p.Template, "bench");
  EXPECT_EQ(p.ReviewStage, 2);
  EXPECT_EQ(p.Status, "approved");
  // Verdict and detail share one string, split by a colon. The colon stays when the detail is
  // empty, as "passed:" shows below.
  EXPECT_EQ(p.DraftVerdict, "failed:tests red");
  EXPECT_EQ(p.Attempts, 2);
  EXPECT_EQ(p.Continuations, 1);
  EXPECT_EQ(p.Subtasks, (wire::StrList{"s1", "s2"}));
  EXPECT_EQ(p.Updated, 1'700'000'010);
  ASSERT_TRUE(SetDraftVerdict(*store_, ctx_, "p", true, "").has_value());
  EXPECT_EQ(Row("p").DraftVerdict, "passed:");

  // The calls run while the array is being built, so each update on the unknown parent "x" has
  // already happened when the loop looks at the results.
  struct Case {
    std::string name;
    Result<> got;
    std::string want;
  };
  // clang-format off
  const Case missing[] = {
      {"draft", SetDraftTask(*store_, ctx_, "x", "d"), "set pipeline draft_task for \"x\""},
      {"review", SetReviewTask(*store_, ctx_, "x", "r"), "set pipeline review_task for \"x\""},
      {"template", SetPipelineTemplate(*store_, ctx_, "x", "t"), "set pipeline template for \"x\""},
      {"stage", SetReviewStage(*store_, ctx_, "x", 1), "set pipeline review_stage for \"x\""},
      {"status", SetPipelineStatus(*store_, ctx_, "x", "done"), "set pipeline status for \"x\""},
      {"verdict", SetDraftVerdict(*store_, ctx_, "x", true, ""), "set draft verdict for \"x\""},
      {"attempts", IncrementAttempts(*store_, ctx_, "x"), "increment pipeline attempts for \"x\""},
      {"continuations", IncrementContinuations(*store_, ctx_, "x"), "increment pipeline continuations for \"x\""},
      {"operational", IncrementOperationalAttempts(*store_, ctx_, "x", "net", "w"),
       "increment pipeline operational attempts for \"x\""},
      {"subtasks", SetSubtasks(*store_, ctx_, "x", {"s"}), "set pipeline subtasks for \"x\""},
  };
  // clang-format on
  for (const Case& c : missing) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    // An update that matches no row is an error here, not a silent success, and it keeps the
    // sentinel that callers can test for.
    EXPECT_TRUE(base::Is(c.got.error(), base::ErrNoRows())) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.want + ": sql: no rows in result set");
  }
  // SetSubtasks and IncrementOperationalAttempts write to a second table as well. Both tables must
  // stay empty, since a failed call may not leave rows for a parent that does not exist.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pipeline_subtasks WHERE parent_task = 'x'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(PipelinesTest, DraftVerdictNeedsADraft) {
  ASSERT_TRUE(StartPipeline(*store_, ctx_, "p", "solo").has_value());
  // The pipeline row exists, but it has no draft task, so the update matches nothing and reports
  // the same sentinel as a missing pipeline.
  auto r = SetDraftVerdict(*store_, ctx_, "p", true, "ok");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrNoRows()));
  EXPECT_EQ(Row("p").DraftVerdict, "");
}

TEST_F(PipelinesTest, OperationalFailuresInOrder) {
  ASSERT_TRUE(StartPipeline(*store_, ctx_, "p", "solo").has_value());
  auto none = OperationalFailures(*store_, ctx_, "p");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(IncrementOperationalAttempts(*store_, ctx_, "p", "network", "w1").has_value());
  ASSERT_TRUE(IncrementOperationalAttempts(*store_, ctx_, "p", "disk", "").has_value());  // same second
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(IncrementOperationalAttempts(*store_, ctx_, "p", "oom", "w2").has_value());
  // An older failure recorded later still sorts by its time.
  Exec(
      "INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES ('pipeline.operational', 'p', 'w0', 'early', 5)");
  Exec("INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES ('pipeline.operational', 'other', '', 'x', 1)");
  // The counter and the list have different sources. Three calls raised the counter to 3, while
  // the list is built from events and also finds the one inserted by hand, which makes 4.
  EXPECT_EQ(Row("p").OperationalAttempts, 3);
  auto got = OperationalFailures(*store_, ctx_, "p");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u);
  // "network" and "disk" share a second and stay in the order they were recorded, not in
  // alphabetical order. The event of task "other" is left out.
  const wire::OperationalFailure want[] = {
      {"early", "w0", 5}, {"network", "w1", 1'700'000'000}, {"disk", "", 1'700'000'000}, {"oom", "w2", 1'700'000'003}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*got)[i].Class, want[i].Class);
    EXPECT_EQ((*got)[i].Worker, want[i].Worker);
    EXPECT_EQ((*got)[i].At, want[i].At);
  }
}

TEST_F(PipelinesTest, OperationalEventFailureLeavesTheCounterSpent) {
  ASSERT_TRUE(StartPipeline(*store_, ctx_, "p", "solo").has_value());
  // The trigger makes every insert into events fail, so the counter update succeeds and the step
  // after it does not.
  Exec("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'events off'); END");
  auto r = IncrementOperationalAttempts(*store_, ctx_, "p", "network", "w1");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("record operational retry for \"p\" (the counter IS spent): "));
  // The counter keeps its new value although the call returned an error. Repeating the call on
  // that error would count the same failure twice.
  EXPECT_EQ(Row("p").OperationalAttempts, 1);
}

TEST_F(PipelinesTest, ListsByStatusInStartOrder) {
  // The clock stands still during these four starts, so they share one time. The lists below come
  // out by parent id, a before b and c before d, not in the order of the calls.
  for (const char* id : {"c", "a", "d", "b"}) ASSERT_TRUE(StartPipeline(*store_, ctx_, id, "solo").has_value());
  ASSERT_TRUE(SetPipelineStatus(*store_, ctx_, "d", "failed").has_value());
  ASSERT_TRUE(SetPipelineStatus(*store_, ctx_, "c", "failed").has_value());
  auto ids = [](const Result<std::vector<Pipeline>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.has_value());
    if (r) {
      for (const auto& p : *r) out.push_back(p.ParentTask);
    }
    return out;
  };
  EXPECT_EQ(ids(ActivePipelines(*store_, ctx_)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(PipelinesByStatus(*store_, ctx_, "failed")), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(ids(PipelinesByStatus(*store_, ctx_, "done")).empty());
}

TEST_F(PipelinesTest, DepsDone) {
  Task("done1", "done");
  Task("open1", "claimed");
  struct Case {
    wire::StrList deps;
    bool want;
  };
  // An empty list counts as done, one open task is enough to make the answer false, and an id with
  // no task is treated as not done.
  const Case cases[] = {{{}, true}, {{"done1"}, true}, {{"done1", "open1"}, false}, {{"ghost"}, false}};
  for (const Case& c : cases) {
    auto got = DepsDone(*store_, ctx_, c.deps);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.deps.size();
  }
}

TEST_F(PipelinesTest, ByTaskIDPrefersParentThenDraftThenReviewThenSubtask) {
  // "x" is p4's parent, p3's draft, p2's review and p1's subtask.
  for (const char* id : {"p1", "p2", "p3", "p4", "p5"})
    ASSERT_TRUE(StartPipeline(*store_, ctx_, id, "solo").has_value());
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "p1", {"x", "s"}).has_value());
  ASSERT_TRUE(SetReviewTask(*store_, ctx_, "p2", "x").has_value());
  ASSERT_TRUE(SetDraftTask(*store_, ctx_, "p3", "x").has_value());
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "p5", {"s"}).has_value());
  Exec("INSERT INTO pipelines (parent_task, template, updated) VALUES ('x', 'solo', 1)");
  // clang-format off
  const std::pair<std::string, std::string> steps[] = {
      {"x", "x"}, {"DELETE FROM pipelines WHERE parent_task = 'x'", "p3"},
      {"UPDATE pipelines SET draft_task = '' WHERE parent_task = 'p3'", "p2"},
      {"UPDATE pipelines SET review_task = '' WHERE parent_task = 'p2'", "p1"}};
  // clang-format on
  for (const auto& [change, want] : steps) {
    // The first entry is a marker for "no change yet". Each later statement removes the match that
    // won before, so the next weaker kind of link has to answer.
    if (change != "x") Exec(change);
    auto got = PipelineByTaskID(*store_, ctx_, "x");
    ASSERT_TRUE(got.has_value()) << change;
    EXPECT_EQ(got->ParentTask, want) << change;
  }
  // Two pipelines list "s": the first started wins.
  EXPECT_EQ(PipelineByTaskID(*store_, ctx_, "s")->ParentTask, "p1");
  // A rewrite drops the old members.
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "p1", {"y"}).has_value());
  // "s" now leads to p5, which shows that the rewrite also removed p1's old entry from the side
  // table.
  EXPECT_EQ(PipelineByTaskID(*store_, ctx_, "s")->ParentTask, "p5");
  // By now each link to "x" is gone: its own row, the draft, the review and the subtask entry.
  auto gone = PipelineByTaskID(*store_, ctx_, "x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNoRows()));
  EXPECT_EQ(gone.error().Message(), "pipeline for task \"x\": sql: no rows in result set");
}

// A database from before the side table: its subtask lists are indexed on
// the first open and the lookups answer as before.
TEST_F(PipelinesTest, OpenBackfillsTheSubtaskSideTable) {
  // Without the table the rows below exist in the pipelines column alone, which is the state the
  // next open has to repair.
  Exec("DROP TABLE pipeline_subtasks");
  Exec(
      "INSERT INTO pipelines (parent_task, template, subtasks, updated) VALUES "
      "('p1', 'solo', '[\"s1\",\"s2\"]', 1), ('p2', 'solo', '[\"s2\",\"s3\"]', 1), "
      "('p3', 'solo', 'not json', 1), ('p4', 'solo', '\"s9\"', 1), ('p5', 'solo', NULL, 1)");
  // The second round checks that opening again adds nothing twice.
  for (int open = 0; open < 2; ++open) {
    // The old handle is released before the file is opened again, so the two are not open side by
    // side.
    store_.reset();
    auto reopened = Store::Open(DbPath());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
    store_ = std::move(*reopened);
  }
  // p1 and p2 give two entries each. The text that is not JSON, the JSON string and the NULL give
  // none and do not stop the open, so the total is 4.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pipeline_subtasks"), 4);
  // Both p1 and p2 list "s2", and the answer is p1, the same rule that applies to lists written by
  // SetSubtasks.
  const std::pair<std::string, std::string> cases[] = {{"s1", "p1"}, {"s2", "p1"}, {"s3", "p2"}};
  for (const auto& [sub, parent] : cases) {
    auto got = PipelineByTaskID(*store_, ctx_, sub);
    ASSERT_TRUE(got.has_value()) << sub;
    EXPECT_EQ(got->ParentTask, parent) << sub;
  }
  // "s9" was stored as a bare JSON string and not as a list, so it was not indexed.
  EXPECT_FALSE(PipelineByTaskID(*store_, ctx_, "s9").has_value());
}

TEST_F(PipelinesTest, HotLookupsUseIndexes) {
  for (const char* id : {"p1", "p2", "p3"}) ASSERT_TRUE(StartPipeline(*store_, ctx_, id, "solo").has_value());
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "p2", {"s"}).has_value());
  // Uses the shared column list, so the plans are taken for the full set of columns and not for a
  // narrower select that an index might answer alone.
  const std::string cols = std::string("SELECT ") + kPipelineColumns;
  struct Case {
    std::string sql;
    Params params;
    std::string index;  // every read of pipelines goes through it or the key
  };
  // clang-format off
  const Case cases[] = {
      {kPipelinesByStatusQuery, {"active"}, "idx_pipelines_status"},
      {cols + " FROM pipelines WHERE draft_task = ?", {"d"}, "idx_pipelines_draft_task"},
      {cols + " FROM pipelines WHERE review_task = ?", {"r"}, "idx_pipelines_review_task"},
      {kPipelineBySubtaskQuery, {"s"}, "SEARCH m USING PRIMARY KEY (subtask=?)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<std::string> plan = Plan(c.sql, c.params);
    std::string all;
    for (const std::string& step : plan) {
      all += step + "\n";
      // In a SQLite plan, SCAN means walking a whole table or index, and TEMP B-TREE means a
      // separate sorting step. Neither may appear, since the cost would grow with the number of
      // pipelines.
      EXPECT_THAT(step, ::testing::Not(::testing::StartsWith("SCAN"))) << c.sql;
      EXPECT_THAT(step, ::testing::Not(HasSubstr("TEMP B-TREE"))) << c.sql;
    }
    // The steps are joined first because a plan may have several, and just one of them has to name
    // the expected index.
    EXPECT_THAT(all, HasSubstr(c.index)) << all;
  }
}

}  // namespace
}  // namespace zk::store

namespace zk::store {
namespace {

TEST_F(PipelinesTest, ActiveListingSkippingUndecodablePassesOverABadRow) {
  for (const char* id : {"p1", "p2", "p3"}) ASSERT_TRUE(StartPipeline(*store_, ctx_, id, "solo").has_value());
  // A lone brace is not valid JSON, so this row's subtask list cannot be decoded while its status
  // stays active.
  Exec("UPDATE pipelines SET subtasks = '{' WHERE parent_task = 'p2'");
  // The strict listing fails as a whole because of the one bad row; it does not return the other
  // two.
  EXPECT_FALSE(ActivePipelines(*store_, ctx_).has_value());
  auto got = ActivePipelinesSkippingUndecodable(*store_, ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Pipelines.size(), 2u);
  EXPECT_EQ(got->Pipelines[0].ParentTask, "p1");
  EXPECT_EQ(got->Pipelines[1].ParentTask, "p3");
  ASSERT_EQ(got->Skipped.size(), 1u);
  // The row that was passed over is reported by its id, so the caller can still name it instead of
  // losing it silently.
  EXPECT_EQ(got->Skipped[0].ID, "p2");
}

}  // namespace
}  // namespace zk::store
