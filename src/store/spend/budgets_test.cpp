/*
 * Runs the budget, pool and outage functions against a fixture database and compares results,
 * error texts and JSON exactly, so a change of wording or field order fails here. Two builders
 * make the records that go through the public setters. Ledger, task and endpoint rows go in by raw
 * SQL instead, which lets a test hold states such as a ledger row whose task or endpoint does not
 * exist. Spend and attribution are then read back through the store, so most tests first write
 * rows, then settings, then ask for the verdict or report.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "store/settings_internal.h"
#include "store/spend/budgets.h"
#include "store/spend/budgets_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::Budget;
using wire::BudgetPool;

// The default pct of 0 does not survive storing: SetBudget turns 0 and negative values into 80.
// Note that pct comes before hard here, while P takes them the other way round; a swapped pair
// still compiles because bool and integer convert into each other.
Budget B(std::string project, std::string pool, double limit, int64_t pct = 0, bool hard = false) {
  Budget b;
  b.Project = std::move(project);
  b.Pool = std::move(pool);
  b.MonthlyLimit = limit;
  b.AlertPct = pct;
  b.HardStop = hard;
  return b;
}

// Anchor stays at its default, so a test that needs a billing cycle with a start sets it on the
// result.
BudgetPool P(std::string pool, double cap, std::string unit, std::string kind, bool hard = false, int64_t pct = 0) {
  BudgetPool p;
  p.Pool = std::move(pool);
  p.Cap = cap;
  p.Unit = std::move(unit);
  p.WindowKind = std::move(kind);
  p.HardStop = hard;
  p.AlertPct = pct;
  return p;
}

class BudgetsTest : public testing::StoreTest {
 protected:
  // An empty task or endpoint is stored as NULL, while an empty model is stored as an empty
  // string. Ids are not checked against their tables by this helper, which the tests use for rows
  // whose task or endpoint is gone.
  void Ledger(const std::string& task, const std::string& endpoint, const std::string& model, double cost, int64_t ts) {
    Exec("INSERT INTO ledger (task_id, endpoint_id, model, cost, ts) VALUES (?, ?, ?, ?, ?)",
         {task.empty() ? Value() : Value(task), endpoint.empty() ? Value() : Value(endpoint), model, cost, ts});
  }
  void Task(const std::string& id, const std::string& project) {
    Exec("INSERT INTO tasks (id, project, created) VALUES (?, ?, 0)", {id, project});
  }
  // The pool is a Value rather than a string so that NULL and an empty string can both be stored;
  // attribution must treat the two alike.
  void Endpoint(const std::string& id, const Value& pool) {
    Exec("INSERT INTO endpoints (id, provider, model, pool) VALUES (?, 'x', 'm', ?)", {id, pool});
  }
  // Asks the database for the start of the UTC month because month-to-date spend goes by the same
  // clock. A value taken from the host's local time could fall in another month.
  int64_t MonthStart() {
    auto row = db().QueryRow("SELECT CAST(strftime('%s', 'now', 'start of month') AS INTEGER)");
    EXPECT_TRUE(row.has_value());
    return row ? row->Int(0) : 0;
  }
  // Returns a marker text for a missing row, so a test can tell it from a row that holds an empty
  // value. The outage test depends on that difference.
  std::string Setting(const std::string& key) {
    auto got = getSetting(*store_, ctx_, key);
    EXPECT_TRUE(got.has_value());
    return got && *got ? **got : "<absent>";
  }
  // A failed query gives -1, which cannot be mistaken for an expected count of 0.
  int64_t Messages() {
    auto row = db().QueryRow("SELECT COUNT(*) FROM messages WHERE sender = 'budget-guard'");
    return row ? row->Int(0) : -1;
  }
};

TEST_F(BudgetsTest, SetBudgetDefaultsAndRefusals) {
  // An empty pool is stored as "api_credit". The next call uses the same project with another pool
  // and must add a second row, not replace this one.
  ASSERT_TRUE(SetBudget(*store_, ctx_, B("p", "", 50)));
  ASSERT_TRUE(SetBudget(*store_, ctx_, B("p", "subscription", 9, -5)));
  auto got = GetBudget(*store_, ctx_, "p");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Pool, "api_credit");
  EXPECT_EQ((*got)->MonthlyLimit, 50);
  EXPECT_EQ((*got)->AlertPct, 80);
  auto all = AllBudgets(*store_, ctx_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // One row was written with 0 and the other with -5, so this covers both ways to reach the
  // default of 80.
  for (const auto& b : *all) EXPECT_EQ(b.AlertPct, 80) << b.Pool;

  struct Case {
    Budget b;
    std::string want;
    // clang-format off
  } cases[] = {
      {B("", "", 0), "project is required"},
      {B("p", "none", 0), "pool must be \"subscription\" or \"api_credit\", got \"none\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // "none" is a valid target for an endpoint or model mapping but not for a budget, hence the
    // refusal.
    auto r = SetBudget(*store_, ctx_, c.b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }

  ASSERT_TRUE(DeleteBudget(*store_, ctx_, "p"));
  // The first call removed both pool rows; the second finds nothing and must still succeed.
  ASSERT_TRUE(DeleteBudget(*store_, ctx_, "p"));
  EXPECT_TRUE(AllBudgets(*store_, ctx_)->empty());
}

// Spend of 5 against a hard limit of 1 would block if the subscription row counted. GetBudget
// looks only at "api_credit", so the project has no budget and the verdict is false.
TEST_F(BudgetsTest, SubscriptionRowAloneIsNotABudget) {
  ASSERT_TRUE(SetBudget(*store_, ctx_, B("p", "subscription", 1, 0, true)));
  Task("t", "p");
  Ledger("t", "", "", 5, MonthStart());
  EXPECT_FALSE(GetBudget(*store_, ctx_, "p")->has_value());
  EXPECT_FALSE(*BudgetVerdict(*store_, ctx_, "p"));
}

TEST_F(BudgetsTest, VerdictAtTheLimit) {
  const int64_t start = MonthStart();
  Task("t", "p");
  Task("other", "q");
  Ledger("t", "", "", 1000, start - 1);  // last second of the previous month
  Ledger("gone", "", "", 1000, start);   // task row missing
  Ledger("", "", "", 1000, start);       // no task
  Ledger("other", "", "", 1000, start);  // another project
  // The four rows above are noise of 1000 each, ten times the limit, so one that leaked into the
  // sum would show at once. Reaching the limit is enough to block: 100.00 of 100 blocks and 99.99
  // does not. A limit of 0 does not block even with the hard stop set.
  struct Case {
    double spent, limit;
    bool hard;
    bool blocked;
    // clang-format off
  } cases[] = {
      {100.00, 100, true, true},
      {99.99, 100, true, false},
      {100.00, 100, false, false},
      {100.00, 0, true, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Removes only this month's row of the task from the previous case; the row from the month
    // before and the other noise rows stay in place for each case.
    Exec("DELETE FROM ledger WHERE task_id = 't' AND ts >= ?", {start});
    Ledger("t", "", "", c.spent, start);
    ASSERT_TRUE(SetBudget(*store_, ctx_, B("p", "", c.limit, 0, c.hard)));
    auto mtd = SpendForProjectMTD(*store_, ctx_, "p");
    ASSERT_TRUE(mtd.has_value());
    EXPECT_DOUBLE_EQ(*mtd, c.spent);
    auto v = BudgetVerdict(*store_, ctx_, "p");
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(*v, c.blocked) << c.spent << " of " << c.limit << " hard=" << c.hard;
    EXPECT_EQ(BudgetBlocked(*store_, ctx_, "p"), c.blocked);
  }
}

TEST_F(BudgetsTest, UnreadableSpendFailsClosed) {
  ASSERT_TRUE(SetBudget(*store_, ctx_, B("p", "", 100, 0, true)));
  // Renaming the table makes the spend query fail while the budget row stays readable, so the
  // failure comes after a hard-stop budget has been found.
  Exec("ALTER TABLE ledger RENAME TO ledger_gone");
  auto v = BudgetVerdict(*store_, ctx_, "p");
  ASSERT_FALSE(v.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message comes from the database
  // layer and is left open.
  EXPECT_EQ(v.error().Message().rfind("spend mtd for \"p\": ", 0), 0u) << v.error().Message();
  // The same failure that BudgetVerdict reports as an error becomes "blocked" here, since this
  // function returns a plain bool and has no other way to refuse.
  EXPECT_TRUE(BudgetBlocked(*store_, ctx_, "p"));
}

TEST_F(BudgetsTest, PoolRowsValidateAndRoundTrip) {
  struct Case {
    BudgetPool p;
    std::string want;
    // clang-format off
  } cases[] = {
      {P("none", 0, "usd", "weekly"), "pool must be \"subscription\" or \"api_credit\", got \"none\""},
      {P("api_credit", 0, "eur", "weekly"), "unit must be \"usd\" or \"proxy_usd_at_list\", got \"eur\""},
      {P("api_credit", 0, "usd", "monthly"), "window must be \"weekly\" or \"billing_cycle\", got \"monthly\""},
      {P("api_credit", -1.5, "usd", "weekly"), "cap must be >= 0, got -1.5"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = SetBudgetPool(*store_, ctx_, c.p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A billing cycle without an anchor is stored; its window fails later.
  ASSERT_TRUE(SetBudgetPool(*store_, ctx_, P("subscription", 200, "proxy_usd_at_list", "billing_cycle")));
  ASSERT_TRUE(SetBudgetPool(*store_, ctx_, P("api_credit", 10, "usd", "weekly", true, 90)));
  auto all = AllBudgetPools(*store_, ctx_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // Rows come back by pool name, so "api_credit" is first although it was stored second.
  EXPECT_EQ((*all)[0].Pool, "api_credit");
  EXPECT_TRUE((*all)[0].HardStop);
  EXPECT_EQ((*all)[1].AlertPct, 80);
  EXPECT_FALSE((*all)[1].HardStop);
  // Asking for a name that SetBudgetPool would refuse is not an error; it just has no row.
  EXPECT_FALSE(GetBudgetPool(*store_, ctx_, "none")->has_value());
}

TEST(BudgetRecordsTest, JSONShapes) {
  BudgetPool pool = P("api_credit", 25.5, "usd", "billing_cycle", true, 90);
  pool.Anchor = 1700000000;
  // The "spend" key is left out altogether while Spend is unset; it is not written as null.
  EXPECT_EQ(*base::json::Marshal(pool),
            R"({"pool":"api_credit","cap":25.5,"unit":"usd","windowKind":"billing_cycle","anchor":1700000000,)"
            R"("hardStop":true,"alertPct":90})");
  wire::PoolSpendSummary spend;
  spend.Pool = "api_credit";
  spend.From = 10;
  spend.To = 20;
  spend.Spent = 1.25;
  spend.Rows = 2;
  pool.Spend = spend;
  EXPECT_EQ(*base::json::Marshal(pool),
            R"({"pool":"api_credit","cap":25.5,"unit":"usd","windowKind":"billing_cycle","anchor":1700000000,)"
            R"("hardStop":true,"alertPct":90,"spend":{"pool":"api_credit","from":10,"to":20,"spent":1.25,)"
            R"("unattributed":0,"rows":2,"unattributedRows":0}})");
  // pool holds its own copy, so only the standalone summary gains the project. An empty project is
  // left out of the JSON, as the case above shows.
  spend.Project = "p";
  EXPECT_EQ(*base::json::Marshal(spend),
            R"({"pool":"api_credit","project":"p","from":10,"to":20,"spent":1.25,"unattributed":0,"rows":2,)"
            R"("unattributedRows":0})");
  EXPECT_EQ(*base::json::Marshal(B("p", "api_credit", 100, 80, true)),
            R"({"project":"p","pool":"api_credit","monthlyLimit":100,"alertPct":80,"hardStop":true})");
}

TEST_F(BudgetsTest, AttributionResolvesEndpointThenExactModel) {
  auto empty = PoolAttribution(*store_, ctx_, std::chrono::system_clock::time_point{},
                               std::chrono::system_clock::time_point{std::chrono::seconds{1000}});
  ASSERT_TRUE(empty.has_value());
  // All three pools are listed even for an empty ledger, so a reader can look each one up without
  // checking for it first.
  EXPECT_EQ(empty->ByPool.size(), 3u);
  EXPECT_EQ(empty->RowsByPool.at("none"), 0);
  // With no endpoint lacking a pool the list is unset and becomes null in the JSON, not an empty
  // array.
  EXPECT_FALSE(empty->NullPoolEndpoints.has_value());
  EXPECT_EQ(*base::json::Marshal(*empty),
            R"({"from":"1970-01-01T00:00:00Z","to":"1970-01-01T00:16:40Z","byPool":{"api_credit":0,"none":0,)"
            R"("subscription":0},"rowsByPool":{"api_credit":0,"none":0,"subscription":0},"unattributedUsd":0,)"
            R"("unattributedRows":0,"residueUsd":0,"residueRows":0,"nullPoolEndpoints":null})");

  Endpoint("e-none", "none");
  Endpoint("e-unset", Value());
  Endpoint("e-empty", "");
  Endpoint("e-sub", "subscription");
  ASSERT_TRUE(SetModelPool(*store_, ctx_, "claude-x", "api_credit"));
  Task("t1", "p");
  Ledger("t1", "e-none", "claude-x", 1, 100);    // endpoint pool wins: none
  Ledger("t1", "e-unset", "claude-x", 2, 101);   // unset endpoint: model map
  Ledger("", "e-empty", "claude-x-v2", 4, 102);  // suffix does not match
  Ledger("", "e-sub", "", 8, 103);               // subscription
  Ledger("", "", "Claude-X", 16, 104);           // case differs: unattributed
  Ledger("", "", "", 32, 105);                   // residue
  Ledger("", "gone", "claude-x", 64, 106);       // missing endpoint: model map
  Ledger("t1", "e-sub", "", 128, 999);           // outside the range

  // The end of 999.9 seconds is cut to 999, and the end is exclusive, so the row at 999 stays out.
  // Rounding up to 1000 would let it in and raise the subscription sum from 8 to 136.
  auto rep = PoolAttribution(*store_, ctx_, std::chrono::system_clock::time_point{std::chrono::seconds{100}},
                             std::chrono::system_clock::time_point{std::chrono::milliseconds{999'900}});
  ASSERT_TRUE(rep.has_value()) << rep.error().Message();
  EXPECT_EQ(rep->ByPool.at("none"), 1);
  // 2 from the endpoint without a pool plus 64 from the missing endpoint; both fall back to the
  // model map.
  EXPECT_EQ(rep->ByPool.at("api_credit"), 66);
  EXPECT_EQ(rep->RowsByPool.at("api_credit"), 2);
  EXPECT_EQ(rep->ByPool.at("subscription"), 8);
  // 4 + 16 + 32 over three rows. The residue below is the part of this sum with neither endpoint
  // nor model, here the 32, so the two figures overlap and must not be added.
  EXPECT_EQ(rep->UnattributedUSD, 52);
  EXPECT_EQ(rep->UnattributedRows, 3);
  EXPECT_EQ(rep->ResidueUSD, 32);
  EXPECT_EQ(rep->ResidueRows, 1);
  // NULL and empty pools are both listed, in id order rather than insertion order. An endpoint
  // mapped to "none" has a pool and is not listed.
  EXPECT_EQ(rep->NullPoolEndpoints, (std::optional<wire::StrList>{{"e-empty", "e-unset"}}));

  struct Want {
    int64_t id;
    std::string pool;
    bool attributed;
  } wants[] = {{1, "none", true}, {2, "api_credit", true}, {3, "unattributed", false}, {6, "unattributed", false}};
  // Ledger ids follow insertion order from 1, so 3 is the "e-empty" row and 6 the row with nothing
  // set. "none" counts as attributed: it is a decision, unlike "unattributed".
  for (const auto& w : wants) {
    auto got = ResolvePool(*store_, ctx_, w.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Pool, w.pool) << w.id;
    EXPECT_EQ(got->Attributed, w.attributed) << w.id;
  }
  EXPECT_EQ(ResolvePool(*store_, ctx_, 77).error().Message(), "no ledger row 77");

  // The project filter leaves out rows without a task, also unattributed ones.
  auto all = PoolSpendForWindow(*store_, ctx_, "api_credit", "", 0, 1000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Spent, 66);
  EXPECT_EQ(all->UnattributedRows, 3);
  auto proj = PoolSpendForWindow(*store_, ctx_, "api_credit", "p", 0, 1000);
  ASSERT_TRUE(proj.has_value());
  // Only the row of 2 belongs to both "p" and this pool. The 64 has no task, so the project filter
  // drops it along with all three unattributed rows.
  EXPECT_EQ(proj->Spent, 2);
  EXPECT_EQ(proj->Rows, 1);
  EXPECT_EQ(proj->UnattributedRows, 0);
  EXPECT_EQ(*SpendForPoolWindow(*store_, ctx_, "none", "", 0, 1000), 1);
  EXPECT_EQ(PoolSpendForWindow(*store_, ctx_, "", "", 0, 1).error().Message(),
            "pool spend: a pool is required (want \"subscription\" or \"api_credit\")");
}

TEST_F(BudgetsTest, MappingRefusals) {
  Endpoint("e1", Value());
  // Each case wraps its call in a function because the operations take different arguments.
  struct Case {
    std::function<Result<>()> op;
    std::string want;
    // clang-format off
  } cases[] = {
      {[&] { return SetEndpointPool(*store_, ctx_, "", "none"); }, "endpoint id is required"},
      {[&] { return SetEndpointPool(*store_, ctx_, "e1", "free"); },
       "pool must be \"subscription\", \"api_credit\" or \"none\", got \"free\""},
      {[&] { return SetEndpointPool(*store_, ctx_, "nope", "none"); },
       "no endpoint \"nope\" (nothing was mapped; `zelto endpoints` lists the ids)"},
      {[&] { return ClearEndpointPool(*store_, ctx_, "nope"); }, "no endpoint \"nope\" (nothing was cleared)"},
      {[&] { return SetModelPool(*store_, ctx_, " \t", "none"); }, "model is required"},
      {[&] { return ClearModelPool(*store_, ctx_, "m"); },
       "no mapping for model \"m\" (nothing was cleared; the match is the EXACT model string)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  ASSERT_TRUE(SetEndpointPool(*store_, ctx_, "e1", "none"));
  ASSERT_TRUE(ClearEndpointPool(*store_, ctx_, "e1"));
  // Clearing puts the endpoint back among those without a pool; the endpoint itself stays.
  EXPECT_EQ(*endpointsWithNoPool(*store_, ctx_), wire::StrList{"e1"});
  // A model of blanks alone is refused, yet the blanks around a real name are kept. The key is
  // therefore " m ", and clearing "m" finds nothing.
  ASSERT_TRUE(SetModelPool(*store_, ctx_, " m ", "none"));
  EXPECT_EQ(*ModelPools(*store_, ctx_), (std::map<std::string, std::string>{{" m ", "none"}}));
  EXPECT_FALSE(ClearModelPool(*store_, ctx_, "m").has_value());
  EXPECT_TRUE(ClearModelPool(*store_, ctx_, " m ").has_value());
}

TEST_F(BudgetsTest, OutageAlertsOncePerEpisode) {
  const Error cause = base::NewError("disk I/O error");
  // Nobody holds the manager role: nothing is marked, each refusal retries.
  NoteBudgetSpendOutage(*store_, ctx_, "p", cause);
  // Had the first call set the marker without a recipient, the alert would be lost for the whole
  // episode once a manager appeared.
  NoteBudgetSpendOutage(*store_, ctx_, "p", cause);
  EXPECT_EQ(Setting("budget-spend-outage:p"), "<absent>");
  EXPECT_EQ(Messages(), 0);

  // From here a worker with the manager role and a current heartbeat exists, so the next call can
  // deliver.
  Exec(
      "INSERT INTO workers (id, name, status, last_heartbeat, metadata) VALUES ('m', 'seat1:manager', 'idle', ?, "
      "'{\"role\":\"manager\"}')",
      {unixNow(*store_)});
  NoteBudgetSpendOutage(*store_, ctx_, "p", cause);
  // The first call sent the message and set the marker to "1"; this one sees the marker and sends
  // nothing.
  NoteBudgetSpendOutage(*store_, ctx_, "p", cause);
  EXPECT_EQ(Messages(), 1);
  EXPECT_EQ(Setting("budget-spend-outage:p"), "1");
  auto body = db().QueryRow("SELECT body, recipient, kind, project FROM messages");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->Text(0),
            "BUDGET SPEND UNREADABLE for project \"p\", so PAID dispatch is refused until it can be read (forge #617 "
            "fail-closed). Local zero-cost dispatch is unaffected. Error: disk I/O error");
  // The message is addressed to the worker's name, not to its id "m".
  EXPECT_EQ(body->Text(1), "seat1:manager");
  EXPECT_EQ(body->Text(2), "msg");
  EXPECT_EQ(body->Text(3), "p");

  ClearBudgetSpendOutage(*store_, ctx_, "p");
  // Clearing empties the marker but keeps the row. An empty marker counts as no outage, so the
  // next failure starts a new episode and alerts again.
  EXPECT_EQ(Setting("budget-spend-outage:p"), "");
  NoteBudgetSpendOutage(*store_, ctx_, "p", cause);
  EXPECT_EQ(Messages(), 2);
}

}  // namespace
}  // namespace zk::store
