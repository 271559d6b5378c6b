/*
 * Tests the jobs registry by writing and reading through the store calls, and the run statistics
 * by inserting task and pipeline rows with plain SQL. The direct inserts let a test choose each
 * status, worker and creation time. Stats then runs the aggregation and keys the result by worker,
 * since its order is not promised. The settable clock shows that a job's update time comes from
 * the store and not from the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "store/fleet/jobs.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::Job;
using wire::WorkerStats;

class JobsTest : public testing::ClockedStoreTest {
 protected:
  JobsTest() : ClockedStoreTest(1'000) {}
  // An empty worker is bound as a default Value rather than as empty text, so the unassigned task
  // goes through the query's COALESCE.
  void Task(const std::string& id, const std::string& type, const std::string& status, const std::string& worker,
            int64_t created, const std::string& result = "", const std::string& project = "default") {
    Exec(
        "INSERT INTO tasks (id, type, status, assigned_worker, created, result_ref, project) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, type, status, worker.empty() ? Value() : Value(worker), created, result, project});
  }
  // The parent id needs no task row of its own here, because the statistics join a pipeline only
  // to its draft and its review.
  void PipelineRow(const std::string& parent, const std::string& draft, const std::string& review) {
    Exec("INSERT INTO pipelines (parent_task, template, draft_task, review_task) VALUES (?, 'default', ?, ?)",
         {parent, draft, review});
  }
  std::map<std::string, WorkerStats> Stats(std::string_view project, int64_t since, std::string_view worker) {
    auto got = StatsSince(*store_, ctx_, project, since, worker);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    std::map<std::string, WorkerStats> out;
    if (got)
      for (const auto& w : *got) out[w.Worker] = w;
    return out;
  }
};

TEST_F(JobsTest, SetReplacesEveryFieldAndDefaultsTheProject) {
  ASSERT_TRUE(SetJob(*store_, ctx_, Job{"nightly", "", "h1", "0 3 * * *", "r1", "ok", 5}).has_value());
  clock_.SetUnix(2'000);
  // The same name with every other field changed, so any column missing from the update would keep
  // its old value and show below.
  ASSERT_TRUE(SetJob(*store_, ctx_, Job{"nightly", "p", "h2", "@hourly", "r2", "broken", 7}).has_value());
  auto jobs = ListJobs(*store_, ctx_, "", "");
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 1u);
  const Job& j = (*jobs)[0];
  EXPECT_EQ(j.Project, "p");
  EXPECT_EQ(j.Host, "h2");
  EXPECT_EQ(j.Schedule, "@hourly");
  EXPECT_EQ(j.Recipe, "r2");
  EXPECT_EQ(j.Status, "broken");
  // The clock's 2,000 is stored, not the 7 passed in the job.
  EXPECT_EQ(j.Updated, 2'000);

  ASSERT_TRUE(SetJob(*store_, ctx_, Job{"watch", "", "h1", "", "", "", 0}).has_value());
  // The filter names "default", so the job is found only if its empty project was stored under
  // that name. "nightly" has moved to h2 and project p by now and must not appear.
  auto w = ListJobs(*store_, ctx_, "h1", "default");
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->size(), 1u);
  EXPECT_EQ((*w)[0].Project, "default");
}

TEST_F(JobsTest, ListFiltersByHostAndProjectInNameOrder) {
  // Inserted as c, a, b, d, so the expected lists hold only if the query sorts by name.
  for (const Job& j : {Job{"c", "p", "a", "", "", "", 0}, Job{"a", "p", "b", "", "", "", 0},
                       Job{"b", "q", "a", "", "", "", 0}, Job{"d", "p", "a", "", "", "", 0}})
    ASSERT_TRUE(SetJob(*store_, ctx_, j).has_value());
  struct Case {
    std::string host, project;
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      {"a", "p", {"c", "d"}},
      {"a", "", {"b", "c", "d"}},
      {"", "p", {"a", "c", "d"}},
      {"", "", {"a", "b", "c", "d"}},
      {"z", "", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto jobs = ListJobs(*store_, ctx_, c.host, c.project);
    ASSERT_TRUE(jobs.has_value());
    std::vector<std::string> names;
    for (const auto& j : *jobs) names.push_back(j.Name);
    EXPECT_EQ(names, c.want) << c.host << "/" << c.project;
  }
}

TEST_F(JobsTest, DeleteOfAMissingJobIsNotFound) {
  ASSERT_TRUE(SetJob(*store_, ctx_, Job{"x", "", "", "", "", "", 0}).has_value());
  ASSERT_TRUE(DeleteJob(*store_, ctx_, "x").has_value());
  auto again = DeleteJob(*store_, ctx_, "x");
  // The first delete removed the row, so the second one reports the name as not found instead of
  // succeeding quietly.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrNoRows()));
  EXPECT_EQ(again.error().Message(), R"(delete job "x": sql: no rows in result set)");
}

TEST_F(JobsTest, StatsCountExecuteTasksAndTheCurrentReviewOfEachPipeline) {
  Task("e1", "execute", "done", "W", 100);
  Task("e2", "execute", "failed", "W", 100);
  Task("e3", "execute", "claimed", "W", 100);
  // With no worker, this task is counted under "(unassigned)".
  Task("e4", "execute", "queued", "", 100);
  Task("old", "execute", "done", "W", 10);  // before the window
  Task("plan", "plan", "done", "W", 100);   // not an execute task
  // Drafts of V, who has no execute task in the window.
  Task("d1", "draft", "done", "V", 100);
  Task("d2", "draft", "done", "V", 100);
  Task("d3", "draft", "done", "V", 100);
  Task("d4", "draft", "done", "V", 100);
  Task("r1", "review", "done", "R", 100, "approve: fine");
  // The text begins "rejected", not "reject:", and still has to count as a rejection.
  Task("r2", "review", "done", "R", 100, "rejected: tests fail");
  Task("r3", "review", "done", "R", 100, "");
  Task("r4", "review", "claimed", "R", 100, "approve");  // not finished: counts nowhere
  PipelineRow("p1", "d1", "r1");
  PipelineRow("p2", "d2", "r2");
  PipelineRow("p3", "d3", "r3");
  PipelineRow("p4", "d4", "r4");
  // A pipeline whose draft is W's own execute task.
  Task("r5", "review", "done", "R", 100, "approve");
  // The draft here is the execute task e1, so W gets an approval as well as its attempt counts.
  PipelineRow("p5", "e1", "r5");

  auto all = Stats("", 50, "");
  // The three entries are W, V and "(unassigned)". The reviewer R has none, because verdicts go to
  // whoever wrote the draft.
  ASSERT_EQ(all.size(), 3u);
  const WorkerStats& w = all["W"];
  EXPECT_EQ(w.Attempted, 3);
  EXPECT_EQ(w.Done, 1);
  EXPECT_EQ(w.Failed, 1);
  EXPECT_EQ(w.Approved, 1);
  const WorkerStats& u = all["(unassigned)"];
  EXPECT_EQ(u.Attempted, 1);
  EXPECT_EQ(u.Done + u.Failed + u.Approved + u.Rejected + u.Other, 0);
  const WorkerStats& v = all["V"];
  // V appears through its drafts alone, so its attempt count is zero. Its fourth draft adds no
  // verdict, as that review is still claimed.
  EXPECT_EQ(v.Attempted, 0);
  EXPECT_EQ(v.Approved, 1);
  EXPECT_EQ(v.Rejected, 1);
  EXPECT_EQ(v.Other, 1);

  // Starting at 0 brings in the task created at 10, so W rises from 3 attempts to 4 and from 1
  // done to 2. The worker filter removes V and the unassigned entry.
  auto since0 = Stats("", 0, "W");
  ASSERT_EQ(since0.size(), 1u);
  EXPECT_EQ(since0["W"].Attempted, 4);
  EXPECT_EQ(since0["W"].Done, 2);

  EXPECT_TRUE(Stats("elsewhere", 0, "").empty());
}

}  // namespace
}  // namespace zk::store
