/*
 * Checks the wake log and the role metadata against a store whose clock the tests set themselves.
 * Wakes are mostly written through RecordWake at chosen times and read back through the query
 * functions, while workers are inserted by SQL with hand-written metadata. The last test looks at
 * SQLite's query plan instead of results, so it also depends on the index and on the plan's
 * wording.
 */
#include "store/fleet/wakes.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

class WakesTest : public testing::ClockedStoreTest {
 protected:
  WakesTest() : ClockedStoreTest(10000) {}
  // RecordWake takes no time argument and stamps from the store's clock, so the clock is set
  // first. It may also be set backwards, which QueryFiltersInclusivelyNewestFirst uses to make id
  // order and time order differ.
  void Record(int64_t at, const std::string& role, const std::string& decision) {
    clock_.SetUnix(at);
    auto r = RecordWake(*store_, ctx_, role, decision, "at " + std::to_string(at));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // "role@ts decision" per record, in the order returned.
  static std::vector<std::string> Summary(const std::vector<wire::WakeRecord>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.Role + "@" + std::to_string(r.Ts) + " " + r.Decision);
    return out;
  }
};

TEST_F(WakesTest, QueryFiltersInclusivelyNewestFirst) {
  auto empty = QueryWakes(*store_, ctx_, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  Record(100, "lead", "fired");
  Record(200, "lead", "skipped-busy");
  Record(200, "reviewer", "failed");
  Record(300, "lead", "skipped-nothing-claimable");
  Record(150, "lead", "fired");  // recorded last: newest by id, not by time
  // The filter fields are role, since, until and limit. Bounds of 200 and 200 still return both
  // records at 200, so each end is inclusive; the case with -5 and -1 shows that negative values
  // act like unset ones.
  struct Case {
    wire::WakeFilter filter;
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      {{}, {"lead@150 fired", "lead@300 skipped-nothing-claimable", "reviewer@200 failed", "lead@200 skipped-busy",
            "lead@100 fired"}},
      {{"lead", 0, 0, 0}, {"lead@150 fired", "lead@300 skipped-nothing-claimable", "lead@200 skipped-busy",
                           "lead@100 fired"}},
      {{"", 200, 200, 0}, {"reviewer@200 failed", "lead@200 skipped-busy"}},
      {{"lead", 150, 300, 2}, {"lead@150 fired", "lead@300 skipped-nothing-claimable"}},
      {{"", -5, -5, -1}, {"lead@150 fired", "lead@300 skipped-nothing-claimable", "reviewer@200 failed",
                          "lead@200 skipped-busy", "lead@100 fired"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = QueryWakes(*store_, ctx_, c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Summary(*got), c.want) << c.filter.Role << " " << c.filter.Since << " " << c.filter.Until;
  }
  // RecentWakes must agree with QueryWakes on order: the record at 150 was written last and leads.
  EXPECT_EQ(Summary(*RecentWakes(*store_, ctx_, "lead", 2)),
            (std::vector<std::string>{"lead@150 fired", "lead@300 skipped-nothing-claimable"}));
}

TEST_F(WakesTest, LimitDefaultsTo200AndHasNoCap) {
  // Inserts 1100 rows in one statement, enough to tell the default of 200, an exact limit of 1000
  // and a limit beyond the table apart.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
      "INSERT INTO wake_log (role, ts, decision) SELECT 'lead', i, 'fired' FROM n");
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 200}, {-3, 200}, {1000, 1000}, {5000, 1100}};
  for (const auto& c : cases) {
    wire::WakeFilter f;
    f.Limit = c.limit;
    EXPECT_EQ(QueryWakes(*store_, ctx_, f)->size(), c.want) << c.limit;
  }
}

TEST_F(WakesTest, AnUnknownDecisionIsRefusedAndWritesNothing) {
  // Only the capital F is wrong, which shows that the match is case-sensitive.
  auto got = RecordWake(*store_, ctx_, "lead", "Fired", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrUnrecognisedWakeDecision()));
  EXPECT_EQ(got.error().Message(), "record wake: unrecognised wake decision: \"Fired\"");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM wake_log"), 0);
}

TEST_F(WakesTest, TriggersComeFromTheFirstWorkerNamingTheRole) {
  // Name order and the newer heartbeat would both favour w2, so getting w1 proves that insertion
  // order decides. The invalid JSON of w3 must not break the lookup.
  Exec(
      "INSERT INTO workers (id, name, status, last_heartbeat, metadata) VALUES "
      "('w1', 'zz-first', 'idle', 1, '{\"role\":\"lead\",\"trigger\":\"board+inbox\"}'), "
      "('w2', 'aa-newer', 'idle', 999, '{\"role\":\"lead\",\"trigger\":\"schedule\"}'), "
      "('w3', 'broken', 'idle', 1, 'not json')");
  struct Case {
    std::string trigger;
    std::vector<std::string> want;
    std::string err;
    // clang-format off
  } cases[] = {
      {"board+inbox", {"board", "inbox"}, ""},
      {"inbox+inbox", {"inbox", "inbox"}, ""},
      {"schedule", {"schedule"}, ""},
      {"board+", {}, "role \"r\" has unrecognised trigger class \"\""},
      {"Board", {}, "role \"r\" has unrecognised trigger class \"Board\""},
      {"board + inbox", {}, "role \"r\" has unrecognised trigger class \"board \""},
      {"", {}, "role \"r\" declares no trigger class"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The first matching worker wins, so the row from the previous case has to go or its trigger
    // would be read again.
    Exec("DELETE FROM workers WHERE id = 'r1'");
    Exec("INSERT INTO workers (id, name, metadata) VALUES ('r1', 'r1', json_object('role', 'r', 'trigger', ?))",
         {c.trigger});
    auto got = TriggersForRole(*store_, ctx_, "r");
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.trigger << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.trigger;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // The rows for role r come and go without affecting lead, which still resolves to w1.
  EXPECT_EQ(*TriggersForRole(*store_, ctx_, "lead"), (std::vector<std::string>{"board", "inbox"}));
  auto none = TriggersForRole(*store_, ctx_, "ghost");
  ASSERT_FALSE(none.has_value());
  // The lookup prefix must not hide the no-rows cause.
  EXPECT_TRUE(base::Is(none.error(), base::ErrNoRows()));
  EXPECT_EQ(none.error().Message(), "lookup role \"ghost\": sql: no rows in result set");
}

TEST_F(WakesTest, ScheduledWakeIsDueAtExactlyTheCadence) {
  Exec("INSERT INTO workers (id, name, metadata) VALUES ('w1', 'w1', '{\"role\":\"lead\",\"cadence\":\"30m\"}')");
  auto due = [&](int64_t now) {
    auto got = DueForScheduledWake(*store_, ctx_, "lead", now);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    // A failed call has already been reported above; false just gives the lambda something to
    // return.
    return got.value_or(false);
  };
  EXPECT_TRUE(due(10000));                // nothing recorded yet
  Record(10000, "lead", "skipped-busy");  // any decision restarts the cadence
  // 29 minutes is 1740 seconds, one minute short of the cadence; the next check at 1800 seconds is
  // the first moment it is due.
  EXPECT_FALSE(due(10000 + 29 * 60));
  EXPECT_TRUE(due(10000 + 30 * 60));

  struct Case {
    std::string cadence, err;
    // clang-format off
  } cases[] = {
      {"0s", "role \"r\" has non-positive cadence \"0s\""},
      {"-5m", "role \"r\" has non-positive cadence \"-5m\""},
      {"5 minutes", "role \"r\" has unparseable cadence \"5 minutes\": " +
                        base::ParseDuration("5 minutes").error().Message()},
      {"", "role \"r\" declares no cadence in metadata"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Exec("DELETE FROM workers WHERE id = 'r1'");
    Exec("INSERT INTO workers (id, name, metadata) VALUES ('r1', 'r1', json_object('role', 'r', 'cadence', ?))",
         {c.cadence});
    // Role r has no wakes, so a valid cadence would be due at once. An error here shows that the
    // cadence is checked before that shortcut.
    auto got = DueForScheduledWake(*store_, ctx_, "r", 10000);
    ASSERT_FALSE(got.has_value()) << c.cadence;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST_F(WakesTest, ARolesWakesAreReadThroughItsIndex) {
  // Repeats the SQL of RecentWakes by hand, so a change to that query has to be copied here for
  // the test to keep its meaning.
  auto rows = db().Query(
      "EXPLAIN QUERY PLAN SELECT role, ts, decision, COALESCE(detail, '') FROM wake_log WHERE role = ? "
      "ORDER BY id DESC LIMIT ?",
      {"lead", 1});
  ASSERT_TRUE(rows.has_value());
  std::string plan;
  // Column 3 of SQLite's EXPLAIN QUERY PLAN output holds the readable description of the step.
  for (const Row& r : *rows) plan += r.Text(3) + "\n";
  EXPECT_NE(plan.find("SEARCH wake_log USING INDEX idx_wake_log_role (role=?)"), std::string::npos) << plan;
  // A temporary B-tree would mean SQLite collects and sorts the role's rows before applying the
  // limit. Without one, the rows already arrive in id order and reading can stop after n.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace zk::store
