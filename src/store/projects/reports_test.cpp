/*
 * Exercises the report functions against a real store whose clock the test controls, from creation
 * through filtering, status changes and triage to the cluster and fix counts. The fixture supplies
 * store, context and clock, and its helper files a report one second after the last, so order by
 * creation time has no ties. Later steps read back what earlier ones wrote, which makes the order
 * of calls inside a test matter. The last test runs no report function: it asks SQLite how it
 * would execute the triage queries.
 */
#include "store/projects/reports.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::Report;

// The clock starts at 5000 and moves only when a test moves it, so timestamps can be compared as
// exact numbers.
class ReportsTest : public testing::ClockedStoreTest {
 protected:
  ReportsTest() : ClockedStoreTest(5000) {}
  // Advances the clock before creating, so the first report filed is stamped 5001, the next 5002.
  // A failed creation is recorded as a test failure and gives an empty id.
  std::string File(const std::string& kind, const std::string& title, const std::string& project = "") {
    clock_.Advance(std::chrono::seconds(1));
    Report r;
    r.Kind = kind;
    r.Title = title;
    r.Project = project;
    auto id = CreateReport(*store_, ctx_, r);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or("");
  }
  // Reduces a listing to its titles in the order received, so one comparison checks both the
  // selection and the order.
  static std::vector<std::string> Titles(const std::vector<Report>& list) {
    std::vector<std::string> out;
    for (const Report& r : list) out.push_back(r.Title);
    return out;
  }
};

// An empty err marks a case that must succeed. The kind is matched with case, so "Bug" is refused
// while "bug" is accepted.
TEST_F(ReportsTest, CreateValidatesKindAndTitleAndIgnoresAGivenID) {
  struct Case {
    std::string kind, title, err;
    // clang-format off
  } cases[] = {
      {"bug", "crash", ""},
      {"feature", "dark mode", ""},
      {"Bug", "crash", "invalid report kind \"Bug\" (want bug|feature)"},
      {"", "crash", "invalid report kind \"\" (want bug|feature)"},
      {"bug", "", "report title is required"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Report r;
    r.ID = "given";
    r.Kind = c.kind;
    r.Title = c.title;
    auto id = CreateReport(*store_, ctx_, r);
    if (c.err.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().Message();
      // A 16-character id that differs from the five-character "given" shows that the caller's id
      // was replaced.
      EXPECT_EQ(id->size(), 16u);
      EXPECT_NE(*id, "given");
    } else {
      ASSERT_FALSE(id.has_value()) << c.kind << "/" << c.title;
      EXPECT_EQ(id.error().Message(), c.err);
    }
  }
  // Two of the five cases are valid, so a count of 2 proves that the refused ones left no row
  // behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reports"), 2);

  Report odd;
  odd.Kind = "bug";
  odd.Title = "t";
  odd.Status = "whatever";  // stored as given
  auto id = CreateReport(*store_, ctx_, odd);
  ASSERT_TRUE(id.has_value());
  auto got = GetReport(*store_, ctx_, *id);
  ASSERT_TRUE(got.has_value());
  // The clock has not been advanced here, so both times are 5000. The empty project came back as
  // "default", and the trailing space is followed by an empty triage status.
  EXPECT_EQ(got->Status + " " + got->Project + " " + std::to_string(got->Created) + " " + std::to_string(got->Updated) +
                " " + got->TriageStatus,
            "whatever default 5000 5000 ");  // no triage fields in a single read
}

// Filters combine with AND: "bug" with project "p" drops f1 by kind and b2 by project, leaving b3
// before b1. A filter that matches nothing gives an empty list, not an error.
TEST_F(ReportsTest, ListFiltersAndOrdersNewestFirst) {
  File("bug", "b1", "p");
  File("feature", "f1", "p");
  File("bug", "b2", "q");
  File("bug", "b3", "p");
  struct Case {
    std::string kind, status, project;
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      {"", "", "", {"b3", "b2", "f1", "b1"}},
      {"bug", "", "p", {"b3", "b1"}},
      {"", "open", "q", {"b2"}},
      {"", "done", "", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = ListReports(*store_, ctx_, c.kind, c.status, c.project);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Titles(*got), c.want) << c.kind << "/" << c.status << "/" << c.project;
  }
}

TEST_F(ReportsTest, StatusChangesAndMissingReports) {
  std::string id = File("bug", "b1");
  auto bad = SetReportStatus(*store_, ctx_, id, "closed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid status \"closed\" (want open|triaged|done|wontfix)");
  // The report was created at 5001, so an update time of 6000 can only come from the status
  // changes below.
  clock_.SetUnix(6000);
  // Ends on "open" after passing through the other three, so leaving a closed state is accepted
  // too.
  for (const char* st : {"done", "wontfix", "triaged", "open"}) {
    ASSERT_TRUE(SetReportStatus(*store_, ctx_, id, st).has_value()) << st;
  }
  EXPECT_EQ(GetReport(*store_, ctx_, id)->Updated, 6000);

  // A missing report: the bare no-rows condition for a status change and a
  // single read; nothing for the forge URL, triage and automatic fix.
  for (const Error& e :
       {SetReportStatus(*store_, ctx_, "nope", "done").error(), GetReport(*store_, ctx_, "nope").error()}) {
    // The exact message is compared as well as the condition, so wrapping the error with context
    // would fail here.
    EXPECT_TRUE(base::Is(e, base::ErrNoRows()));
    EXPECT_EQ(e.Message(), "sql: no rows in result set");
  }
  EXPECT_TRUE(SetReportGitHubURL(*store_, ctx_, "nope", "u").has_value());
  EXPECT_TRUE(SetReportTriage(*store_, ctx_, "nope", "bug", 1, "c", "triaged").has_value());
  EXPECT_TRUE(SetReportAutoFix(*store_, ctx_, "nope", "t", "promoted").has_value());
  ASSERT_TRUE(SetReportGitHubURL(*store_, ctx_, id, "https://forge/i/1").has_value());
  EXPECT_EQ(GetReport(*store_, ctx_, id)->GHURL, "https://forge/i/1");
}

// The two extra reports each miss one of the two conditions: one is open but no longer new, the
// other is new but no longer open. That leaves r0 to r54.
TEST_F(ReportsTest, TriageListsOpenNewReportsOldestFirst) {
  for (int i = 0; i < 55; ++i) File("bug", "r" + std::to_string(i));
  std::string triaged = File("bug", "triaged");
  std::string closed = File("bug", "closed");
  ASSERT_TRUE(SetReportTriage(*store_, ctx_, triaged, "bug", 3, "c1", "triaged").has_value());
  ASSERT_TRUE(SetReportStatus(*store_, ctx_, closed, "done").has_value());
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 50}, {-1, 50}, {3, 3}, {100, 55}};
  for (const auto& c : cases) {
    auto got = ListReportsForTriage(*store_, ctx_, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), c.want) << c.limit;
    EXPECT_EQ(got->front().Title, "r0");
    // Titles count from zero in filing order, so the last of 50 is r49. This shows that the limit
    // cuts off the newest reports, not the oldest.
    EXPECT_EQ(got->back().Title, "r" + std::to_string(c.want - 1));
    EXPECT_EQ(got->front().TriageStatus, "new");
  }
}

// The reports are filed in order from a to f, which makes f the newest. Five go to cluster c1 and
// f to another, so counts that ignored the cluster would be too high.
TEST_F(ReportsTest, ClusterCountsAndFixesInFlight) {
  std::string a = File("bug", "a"), b = File("bug", "b"), c = File("bug", "c"), d = File("bug", "d"),
              e = File("bug", "e"), f = File("bug", "f");
  for (const std::string& id : {a, b, c, d, e, f})
    ASSERT_TRUE(SetReportTriage(*store_, ctx_, id, "bug", 4, id == f ? "other" : "c1", "triaged").has_value());
  ASSERT_TRUE(SetReportStatus(*store_, ctx_, b, "wontfix").has_value());
  Exec(
      "INSERT INTO tasks (id, status) VALUES ('t-queued', 'queued'), ('t-claimed', 'claimed'), "
      "('t-done', 'done'), ('t-failed', 'failed'), ('t-other', 'queued')");
  // One fix per outcome: two unfinished tasks, one done, one failed, one id without a task row,
  // and one unfinished task whose report is not promoted. SetReportAutoFix replaces the "triaged"
  // status set above.
  struct Fix {
    std::string report, task, triage;
  } fixes[] = {{a, "t-queued", "promoted"}, {b, "t-claimed", "promoted"}, {c, "t-done", "promoted"},
               {d, "t-failed", "promoted"}, {e, "t-missing", "promoted"}, {f, "t-other", "triaged"}};
  for (const auto& x : fixes) ASSERT_TRUE(SetReportAutoFix(*store_, ctx_, x.report, x.task, x.triage).has_value());

  EXPECT_EQ(*CountOpenCluster(*store_, ctx_, "c1"), 4);  // b is wontfix
  // Counts b although it is wontfix, because promotion is looked at without the report's status.
  EXPECT_EQ(*CountClusterPromoted(*store_, ctx_, "c1"), 5);
  EXPECT_EQ(*CountOpenCluster(*store_, ctx_, ""), 0);
  EXPECT_EQ(*CountClusterPromoted(*store_, ctx_, ""), 0);
  // c and d are finished, e has no task to join and f is not promoted, which leaves a and b.
  EXPECT_EQ(*CountInFlightAutoFix(*store_, ctx_), 2);  // the queued and the claimed fix

  auto listed = ListReports(*store_, ctx_, "", "", "");
  ASSERT_TRUE(listed.has_value());
  const Report& newest = listed->front();
  EXPECT_EQ(newest.ID, f);
  EXPECT_EQ(newest.ClusterID + " " + std::to_string(newest.DetailScore) + " " + newest.TriageStatus + " " +
                newest.AutoFixTaskID + " [" + newest.TriageTaskID + "]",
            "other 4 triaged t-other []");
}

// The unary plus in the second query keeps SQLite from using an index for the status term, so the
// cluster index is the one expected.
TEST_F(ReportsTest, TriageReadsAreServedByIndexes) {
  struct Case {
    std::string sql, want;
    // clang-format off
  } cases[] = {
      {"SELECT id FROM reports WHERE status = 'open' AND triage_status = 'new' ORDER BY created ASC LIMIT ?",
       "SEARCH reports USING INDEX idx_reports_triage (status=? AND triage_status=?)"},
      {"SELECT COUNT(*) FROM reports WHERE cluster_id = ? AND +status = 'open'",
       "SEARCH reports USING INDEX idx_reports_cluster (cluster_id=?)"},
      {"SELECT COUNT(*) FROM reports WHERE cluster_id = ? AND triage_status = 'promoted'",
       "SEARCH reports USING COVERING INDEX idx_reports_cluster (cluster_id=? AND triage_status=?)"},
      {"SELECT COUNT(*) FROM reports r JOIN tasks t ON t.id = r.autofix_task_id WHERE r.triage_status = "
       "'promoted' AND t.status NOT IN ('done', 'failed')",
       "SEARCH r USING INDEX idx_reports_triage_status (triage_status=?)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Supplies one placeholder value per question mark. EXPLAIN QUERY PLAN describes the statement
    // without running it, so no real ids or limits are needed.
    Params unbound(std::count(c.sql.begin(), c.sql.end(), '?'));
    auto rows = db().Query("EXPLAIN QUERY PLAN " + c.sql, unbound);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    std::string plan;
    // Column 3 of the plan output holds the readable description of a step.
    for (const Row& r : *rows) plan += r.Text(3) + "\n";
    EXPECT_NE(plan.find(c.want), std::string::npos) << c.sql << "\n" << plan;
    // SQLite reports a temporary B-tree when it has to sort separately, so its absence shows that
    // the index already delivers the wanted order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace zk::store
