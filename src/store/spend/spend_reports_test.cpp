/*
 * Checks the cost summary and the run listing over ledger and task rows inserted by raw SQL. The
 * helpers choose the values that decide whether a row counts as avoided cost: the local flag, the
 * cost and the task's status. The tests then read through CostSince or LedgerRuns and compare
 * sums, days, order and filters.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/spend/spend_reports.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::CostSummary;
using wire::RunsQueryParams;

class SpendReportsTest : public testing::StoreTest {
 protected:
  void Task(const std::string& id, const std::string& status, const std::string& project = "default") {
    Exec("INSERT INTO tasks (id, status, project) VALUES (?, ?, ?)", {id, status, project});
  }
  // local: -1 leaves the flag NULL.
  void Ledger(const Value& task, double cost, double frontier, int local, int64_t ts) {
    // The flag has three states that matter: 1, 0 and NULL. Only NULL lets a cost of 0 mark the
    // row as free.
    Exec("INSERT INTO ledger (task_id, stage, cost, frontier_equiv_cost, local, ts) VALUES (?, 'execute', ?, ?, ?, ?)",
         {task, cost, frontier, local < 0 ? Value() : Value(local), ts});
  }
  CostSummary Cost(int64_t since) {
    auto got = CostSince(*store_, ctx_, since);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    // On failure the expectation above records the error and an empty summary lets the test go on.
    return got.value_or(CostSummary{});
  }
};

TEST_F(SpendReportsTest, EmptyLedger) {
  CostSummary c = Cost(0);
  EXPECT_EQ(c.FrontierAvoided, 0);
  EXPECT_EQ(c.FrontierSpent, 0);
  EXPECT_EQ(*base::json::Marshal(c), R"({"frontierAvoided":0,"frontierSpent":0,"byDay":null})");
  auto runs = LedgerRuns(*store_, ctx_, RunsQueryParams{});
  ASSERT_TRUE(runs.has_value());
  EXPECT_TRUE(runs->empty());
}

TEST_F(SpendReportsTest, AvoidedCostFollowsTheLocalFlagAndTheTasksCurrentStatus) {
  Task("done", "done");
  Task("failed", "failed");
  struct Case {
    std::string name;
    Value task;
    double cost;
    int local;
    bool avoided;
    // clang-format off
  } cases[] = {
      {"local row of a done task", "done", 0.5, 1, true},
      {"local row of a failed task", "failed", 0.5, 1, false},
      {"unset flag at cost 0, task done", "done", 0, -1, true},
      {"flag 0 at cost 0", "done", 0, 0, false},
      {"unset flag, paid", "done", 0.3, -1, false},
      {"no task, local", Value(), 0.2, 1, true},
      {"empty task, free", "", 0, -1, true},
      {"task row gone", "gone", 0, 1, false},
  };
  // clang-format on
  int64_t ts = 1'000;
  for (const auto& c : cases) {
    // Each case has the ledger to itself, so the sums are the values of one row: its cost is spent
    // in any case, and its frontier cost of 7 is avoided or not.
    Exec("DELETE FROM ledger");
    Ledger(c.task, c.cost, 7, c.local, ts);
    CostSummary s = Cost(0);
    EXPECT_DOUBLE_EQ(s.FrontierSpent, c.cost) << c.name;
    EXPECT_DOUBLE_EQ(s.FrontierAvoided, c.avoided ? 7 : 0) << c.name;
  }
}

// Avoided cost is worked out on reading from the task's present status, so the same row moves from
// 0 to 3 without a change to the ledger.
TEST_F(SpendReportsTest, FailedTaskRetriedToDoneTurnsSpendIntoAvoided) {
  Task("t", "failed");
  Ledger("t", 0.25, 3, 1, 1'000);
  EXPECT_DOUBLE_EQ(Cost(0).FrontierAvoided, 0);
  Exec("UPDATE tasks SET status = 'done' WHERE id = 't'");
  CostSummary c = Cost(0);
  EXPECT_DOUBLE_EQ(c.FrontierAvoided, 3);
  EXPECT_DOUBLE_EQ(c.FrontierSpent, 0.25);
}

TEST_F(SpendReportsTest, DaysAreUTCDates) {
  // Auckland is at least 12 hours ahead of UTC, so local dates would put all three rows on January
  // 1 and give one day instead of two. tzset makes the C library take up the new zone.
  setenv("TZ", "Pacific/Auckland", 1);
  tzset();
  Task("t", "done");
  Ledger("t", 1, 10, 1, 1'704'067'199);  // 2023-12-31 23:59:59 UTC
  Ledger("t", 2, 20, 0, 1'704'067'200);  // 2024-01-01 00:00:00 UTC
  Ledger("t", 4, 40, 1, 1'704'070'000);
  CostSummary c = Cost(0);
  ASSERT_TRUE(c.ByDay.has_value());
  ASSERT_EQ(c.ByDay->size(), 2u);
  EXPECT_EQ((*c.ByDay)[0].Day, "2023-12-31");
  EXPECT_DOUBLE_EQ((*c.ByDay)[0].Spent, 1);
  EXPECT_DOUBLE_EQ((*c.ByDay)[0].Avoided, 10);
  EXPECT_EQ((*c.ByDay)[1].Day, "2024-01-01");
  // 2 + 4 are spent on this day, but only the second row was local, so 40 is avoided and the 20 is
  // not.
  EXPECT_DOUBLE_EQ((*c.ByDay)[1].Spent, 6);
  EXPECT_DOUBLE_EQ((*c.ByDay)[1].Avoided, 40);
  EXPECT_DOUBLE_EQ(c.FrontierSpent, 7);

  // The start is inclusive: the row at exactly this second counts, giving 2 + 4.
  CostSummary later = Cost(1'704'067'200);
  EXPECT_DOUBLE_EQ(later.FrontierSpent, 6);
  EXPECT_FALSE(Cost(1'800'000'000).ByDay.has_value());
  // The zone belongs to the whole process, so it is taken back for the tests that run later.
  unsetenv("TZ");
  tzset();
}

TEST_F(SpendReportsTest, LedgerRunsFilters) {
  Task("a", "done", "p");
  Task("b", "queued", "q");
  Ledger("a", 1, 1, 1, 300);     // id 1
  Ledger("b", 1, 1, 1, 100);     // id 2
  Ledger("gone", 1, 1, 1, 200);  // id 3
  Ledger("a", 1, 1, 1, 100);     // id 4
  // Order is by time, then id: the rows at 100 give 2 and 4, then 3 at 200 and 1 at 300. A
  // negative start filters nothing, like 0. Filters combine, so project "p" with task "b", which
  // belongs to "q", finds no row.
  struct Case {
    RunsQueryParams p;
    std::vector<int64_t> want;
    // clang-format off
  } cases[] = {
      {{"", "", 0}, {2, 4, 3, 1}},
      {{"p", "", 0}, {4, 1}},
      {{"", "gone", 0}, {3}},
      {{"", "", 200}, {3, 1}},
      {{"", "", -5}, {2, 4, 3, 1}},
      {{"p", "b", 0}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto runs = LedgerRuns(*store_, ctx_, c.p);
    ASSERT_TRUE(runs.has_value()) << runs.error().Message();
    std::vector<int64_t> ids;
    for (const auto& r : *runs) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.want) << c.p.Project << "/" << c.p.TaskID << "/" << c.p.Since;
  }
  auto gone = LedgerRuns(*store_, ctx_, RunsQueryParams{"", "gone", 0});
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->size(), 1u);
  // The row is listed although its task is gone; the missing project and status become empty
  // strings.
  EXPECT_EQ((*gone)[0].Project, "");
  EXPECT_EQ((*gone)[0].Outcome, "");
  auto b = LedgerRuns(*store_, ctx_, RunsQueryParams{"q", "", 0});
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 1u);
  // Outcome carries the task's current status, so it can be "queued" for work not yet finished.
  EXPECT_EQ((*b)[0].Outcome, "queued");
  EXPECT_EQ((*b)[0].Stage, "execute");
}

}  // namespace
}  // namespace zk::store
