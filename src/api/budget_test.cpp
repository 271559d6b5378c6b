// Budgets and spend pools over HTTP, on a store whose clock stands at
// 2025-05-14 12:00 UTC: the refusals word for word, the window figures and
// when they are left out, and the attribution window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/budget_internal.h"
#include "api/testserver_test.h"
#include "base/clock.h"
#include "store/events.h"
#include "store/fleet/endpoints.h"
#include "store/spend/budgets.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using testing::LogCapture;
using testing::Reply;

// The store's fake clock is set to this instant, so "the current cycle" is fixed at 3 May to 3
// June 2025 and the expected dates don't depend on the day the test runs.
constexpr int64_t kNow = 1747224000;          // 2025-05-14T12:00:00Z
constexpr int64_t kCycleStart = 1746230400;   // 2025-05-03T00:00:00Z, the anchor's day
// Nine hours after the cycle start, so a spend at this time falls inside the window [3 May, 3
// June).
constexpr int64_t kInCycle = 1746262800;      // 2025-05-03T09:00:00Z
// Twelve days and some hours ahead of the cycle start: a spend at this time must be left out of
// the current window.
constexpr int64_t kBeforeCycle = 1745139600;  // 2025-04-20T09:00:00Z

// A bare date and an instant can name the same second, so the offset is checked apart from it:
// 02:00 at +02:00 is 00:00 UTC, giving kCycleStart with an offset of 7200. The attribution replies
// below depend on that offset to write a bound back the way the caller spelled it.
TEST(ParseWindowBoundTest, DatesAreMidnightUTCAndInstantsKeepTheirOffset) {
  // A null err means the input must parse, and unix and offset then hold the result. Otherwise err
  // is the full message and the two numbers are not looked at. 30 February has the right shape but
  // is no real day, and 2025-5-3 lacks the zero padding; both are refused like plain text.
  struct {
    const char* in;
    int64_t unix;
    int32_t offset;
    const char* err;
  } cases[] = {
      {"2025-05-03", kCycleStart, 0, nullptr},
      {"2025-05-03T02:00:00+02:00", kCycleStart, 7200, nullptr},
      {"2025-05-03T00:00:00Z", kCycleStart, 0, nullptr},
      {"2025-02-30", 0, 0, R"("2025-02-30": want YYYY-MM-DD (read as 00:00 UTC) or an RFC 3339 instant)"},
      {"2025-5-3", 0, 0, R"("2025-5-3": want YYYY-MM-DD (read as 00:00 UTC) or an RFC 3339 instant)"},
      {"May 3", 0, 0, R"("May 3": want YYYY-MM-DD (read as 00:00 UTC) or an RFC 3339 instant)"},
  };
  for (const auto& c : cases) {
    auto got = parseWindowBound(c.in);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      // The error is read only if the assertion fails, because gtest evaluates the streamed part
      // on failure alone; a parsed value has no error to read.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->Unix, c.unix) << c.in;
      EXPECT_EQ(got->Offset, c.offset) << c.in;
    }
  }
}

// Fixture for the HTTP tests below. Rows that have an endpoint for setup go in through Post, while
// pools and ledger rows are mostly written straight to the store with Pool and Spend, which lets a
// test choose timestamps and anchors freely.
class BudgetTest : public testing::ServerTest {
 protected:
  // The base fixture must be set up first, since dir_ is used here. The store on the fake clock
  // then replaces store_ before Start, so that the server answers from this store and its clock.
  void SetUp() override {
    ServerTest::SetUp();
    auto st = zk::store::Store::Open(dir_ + "/clocked.db", clock_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
    Start();
  }
  zk::store::Store& St() { return *store_; }
  Reply Post(const std::string& path, const std::string& body) { return Send("POST", path, "", body); }
  // Writes a pool row past the HTTP layer, with a cap of 100 that no test here reads back. Calling
  // it again for the same pool changes the unit, window kind and anchor, which the tests use to
  // step through configurations. A failed ASSERT leaves this helper but not the test that called
  // it.
  void Pool(const std::string& pool, const std::string& unit, const std::string& window, int64_t anchor) {
    zk::wire::BudgetPool p;
    p.Pool = pool;
    p.Cap = 100;
    p.Unit = unit;
    p.WindowKind = window;
    p.Anchor = anchor;
    ASSERT_TRUE(zk::store::SetBudgetPool(St(), ctx_, p).has_value());
  }
  // A ledger row of a task in project, billed through an endpoint mapped to pool.
  void Spend(const std::string& project, const std::string& pool, double cost, int64_t ts) {
    zk::wire::Task t = testing::NewTask("spend");
    t.Project = project;
    auto task = zk::store::CreateTask(St(), ctx_, t);
    ASSERT_TRUE(task.has_value()) << task.error().Message();
    zk::wire::Endpoint e;
    e.Provider = "ollama";
    // The counter gives each call its own port and so its own endpoint: the first call uses 1, the
    // second 2. Pools are mapped per endpoint, so sharing one would let a later Spend move the
    // pool of an earlier row.
    e.Address = "http://10.0.0.1:" + std::to_string(++endpoints_);
    e.Model = "m";
    auto ep = zk::store::AddEndpoint(St(), ctx_, e);
    ASSERT_TRUE(ep.has_value());
    // An empty pool leaves the endpoint unmapped, and the cost then shows up as unattributed and
    // not under a pool.
    if (!pool.empty()) {
      ASSERT_TRUE(zk::store::SetEndpointPool(St(), ctx_, *ep, pool).has_value());
    }
    zk::wire::LedgerEntry l;
    l.TaskID = *task;
    l.EndpointID = *ep;
    l.Stage = "execute";
    l.Cost = cost;
    // The timestamp comes from the caller instead of the clock, which is how a row can be placed
    // before the cycle.
    l.Ts = ts;
    ASSERT_TRUE(zk::store::AddLedger(St(), ctx_, l).has_value());
  }

  base::FakeClock clock_{kNow};
  int endpoints_ = 0;
};

// A refused pool must leave nothing behind, so the budget is read again after the 400. The
// accepted request then shows the defaults: no project becomes "default", no pool becomes
// "api_credit", and an alertPct of 0 is stored as 80.
TEST_F(BudgetTest, ABudgetIsWrittenForApiCreditAlone) {
  Reply refused = Post("/budget", R"({"project":"p","pool":"subscription","monthlyLimit":5})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "per-project budgets are api_credit-only for now (got \"subscription\"): per-pool alerting is #543 slice "
            "6 and per-pool enforcement is slice 8, and until then the budget alerter would compare a USD "
            "month-to-date spend against this row's limit. Set the account-wide cap with POST /budget/pool instead.\n");
  EXPECT_EQ(Do("GET", "/budget?project=p").body, "{\"configured\":false,\"project\":\"p\"}\n");

  Reply set = Post("/budget", R"({"monthlyLimit":50,"alertPct":0,"hardStop":true})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"project\":\"default\",\"monthlyLimit\":50}\n");
  auto got = nlohmann::json::parse(Do("GET", "/budget").body);
  EXPECT_EQ(got["configured"], true);
  EXPECT_EQ(got["project"], "default");
  EXPECT_EQ(got["pool"], "api_credit");
  EXPECT_EQ(got["alertPct"], 80);
  EXPECT_EQ(got["hardStop"], true);
  // The key is still present but holds a sentence in place of a number, so a client that reads it
  // is told which keys to use.
  EXPECT_EQ(got["pctUsed"],
            "retired in #543 slice 6: this figure asserted no window. Read windowSpend with windowFrom/windowTo, or "
            "gateSpendCalendarMonth for what the hard stop still uses.");

  // After the delete, the read answers 200 with configured false rather than an error, the same as
  // for a project that never had a budget.
  EXPECT_EQ(Do("DELETE", "/budget").status, 204);
  EXPECT_EQ(Do("GET", "/budget").body, "{\"configured\":false,\"project\":\"default\"}\n");
  EXPECT_EQ(Post("/budget", "{").status, 400);
}

// The four spends differ so that a wrong sum gives itself away. The right windowSpend is 2;
// counting the unattributed row would make it 2.5, the row before the cycle 6, and the other
// project's row 10.
TEST_F(BudgetTest, TheWindowFiguresComeOnlyWhenEveryPartIsThere) {
  ASSERT_EQ(Post("/budget", R"({"project":"p","monthlyLimit":10})").status, 200);
  Spend("p", "api_credit", 2, kInCycle);
  Spend("p", "", 0.5, kInCycle);  // no pool: unattributed
  Spend("p", "api_credit", 4, kBeforeCycle);
  Spend("q", "api_credit", 8, kInCycle);

  {
    // No pool row: silently without the window keys.
    LogCapture log;
    auto got = nlohmann::json::parse(Do("GET", "/budget?project=p").body);
    EXPECT_FALSE(got.contains("windowSpend"));
    EXPECT_EQ(log.Text(), "");
  }
  // A derived unit cannot be summed from the ledger, so the window keys are left out here too,
  // again without a log line.
  Pool("api_credit", "proxy_usd_at_list", "billing_cycle", kCycleStart);
  {
    LogCapture log;
    auto got = nlohmann::json::parse(Do("GET", "/budget?project=p").body);
    EXPECT_FALSE(got.contains("windowSpend"));
    EXPECT_EQ(log.Text(), "");
  }
  // With the right unit but an anchor of 0 there is no cycle to compute. The reply still omits the
  // keys, but this time the log must say why.
  Pool("api_credit", "usd", "billing_cycle", 0);
  {
    LogCapture log;
    auto got = nlohmann::json::parse(Do("GET", "/budget?project=p").body);
    EXPECT_FALSE(got.contains("windowFrom"));
    EXPECT_NE(log.Text().find("budget p: pool \"api_credit\" has no current window (the pool has no anchor "
                              "configured, so its billing cycle has no phase (anchor 0))"),
              std::string::npos)
        << log.Text();
  }
  // The anchor is moved to 01:00 and the window must still begin at 00:00, since only the anchor's
  // day counts. The end is the same day of the next month, 31 days later. Spend of 2 against the
  // limit of 10 gives 20 percent.
  Pool("api_credit", "usd", "billing_cycle", kCycleStart + 3600);
  auto got = nlohmann::json::parse(Do("GET", "/budget?project=p").body);
  EXPECT_EQ(got["windowSpend"], 2);
  EXPECT_EQ(got["windowUnattributed"], 0.5);
  EXPECT_EQ(got["windowPctUsed"], 20);
  EXPECT_EQ(got["windowFrom"], "2025-05-03T00:00:00Z");
  EXPECT_EQ(got["windowTo"], "2025-06-03T00:00:00Z");

  // A limit of 0: both percentages are 0.
  ASSERT_EQ(Post("/budget", R"({"project":"p","monthlyLimit":0})").status, 200);
  // The pool is still configured, so the window keys are present and the percentage has to be
  // worked out against a limit of zero. The answer must be 0 and not the result of a division by
  // it.
  got = nlohmann::json::parse(Do("GET", "/budget?project=p").body);
  EXPECT_EQ(got["gatePctCalendarMonth"], 0);
  EXPECT_EQ(got["windowPctUsed"], 0);
}

// Pool figures are account-wide, unlike those of GET /budget. An unknown pool name gives an empty
// list and not an error.
TEST_F(BudgetTest, PoolsCarryTheirSpendWhenItCanBeHad) {
  EXPECT_EQ(Do("GET", "/budget/pool?pool=subscription").body, "{\"pools\":[]}\n");
  EXPECT_EQ(Do("GET", "/budget/pool").body, "{\"pools\":[]}\n");
  // The spend object in the request must be ignored: the later read has to show 5 from the ledger,
  // not the 99 sent here.
  Reply set = Post("/budget/pool", R"({"pool":"api_credit","cap":50,"unit":"usd","windowKind":"billing_cycle",)"
                                   R"("anchor":1746230400,"spend":{"pool":"x","spent":99}})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"pool\":\"api_credit\",\"cap\":50,\"unit\":\"usd\"}\n");
  Pool("subscription", "usd", "billing_cycle", 0);
  // Two projects spend from one pool, so the expected total is 2 + 3 = 5 and the spend object
  // carries no project key.
  Spend("p", "api_credit", 2, kInCycle);
  Spend("q", "api_credit", 3, kInCycle);

  LogCapture log;
  auto got = nlohmann::json::parse(Do("GET", "/budget/pool").body);
  ASSERT_EQ(got["pools"].size(), 2u);
  EXPECT_EQ(got["pools"][0]["pool"], "api_credit");
  EXPECT_EQ(got["pools"][0]["spend"]["spent"], 5);
  // The bound is a Unix number in this reply, whereas GET /budget gives windowFrom as an RFC 3339
  // string.
  EXPECT_EQ(got["pools"][0]["spend"]["from"], kCycleStart);
  EXPECT_FALSE(got["pools"][0]["spend"].contains("project"));
  EXPECT_EQ(got["pools"][1]["pool"], "subscription");
  EXPECT_FALSE(got["pools"][1].contains("spend"));
  EXPECT_NE(log.Text().find("budget pool \"subscription\": no current window, so no spend figure (the pool has no "
                            "anchor configured, so its billing cycle has no phase (anchor 0))"),
            std::string::npos)
      << log.Text();

  // The same unit that GET /budget passes over silently is logged here, and the reason given is
  // the unit, not the anchor, which is still 0.
  Pool("subscription", "proxy_usd_at_list", "weekly", 0);
  LogCapture derived;
  got = nlohmann::json::parse(Do("GET", "/budget/pool?pool=subscription").body);
  EXPECT_FALSE(got["pools"][0].contains("spend"));
  EXPECT_NE(derived.Text().find("budget pool \"subscription\": unit \"proxy_usd_at_list\" is a DERIVED figure (#543 "
                                "slice 7), never a ledger sum, so no spend is reported"),
            std::string::npos);

  Reply bad = Post("/budget/pool", R"({"pool":"api_credit","cap":-1,"unit":"usd","windowKind":"weekly"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "cap must be >= 0, got -1\n");
}

// The cases share one store and run in order, so they must not be shuffled. The model mapping is
// set, cleared, and then cleared again, and the second clear fails because nothing is left.
// Endpoint "x" does not exist either, yet its error is about the pool, which shows that the pool
// name is checked before the id.
TEST_F(BudgetTest, EndpointAndModelMappings) {
  zk::wire::Endpoint e;
  e.Provider = "ollama";
  e.Address = "http://10.0.0.1:1";
  e.Model = "m";
  auto id = zk::store::AddEndpoint(St(), ctx_, e);
  ASSERT_TRUE(id.has_value());
  struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"POST", "/budget/endpoint-pool", R"({"endpointId":")" + *id + R"(","pool":"subscription"})", 200,
       R"({"endpointId":")" + *id + R"(","pool":"subscription"})"},
      {"DELETE", "/budget/endpoint-pool?endpointId=" + *id, "", 200, R"({"endpointId":")" + *id + R"(","pool":null})"},
      {"DELETE", "/budget/endpoint-pool?endpointId=nope", "", 400, "no endpoint \"nope\" (nothing was cleared)"},
      {"DELETE", "/budget/endpoint-pool", "", 400, "endpoint id is required"},
      {"POST", "/budget/endpoint-pool", R"({"endpointId":"nope","pool":"none"})", 400,
       "no endpoint \"nope\" (nothing was mapped; `zelto endpoints` lists the ids)"},
      {"POST", "/budget/endpoint-pool", R"({"endpointId":"x","pool":"other"})", 400,
       "pool must be \"subscription\", \"api_credit\" or \"none\", got \"other\""},
      {"POST", "/budget/model-pool", R"({"model":"Big Model","pool":"none"})", 200,
       R"({"model":"Big Model","pool":"none"})"},
      {"DELETE", "/budget/model-pool?model=Big%20Model", "", 200, R"({"model":"Big Model","cleared":true})"},
      {"DELETE", "/budget/model-pool?model=Big%20Model", "", 400,
       "no mapping for model \"Big Model\" (nothing was cleared; the match is the EXACT model string)"},
      {"POST", "/budget/model-pool", R"({"model":"  ","pool":"none"})", 400, "model is required"},
  };
  for (const auto& c : cases) {
    Reply r = Send(c.method, c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.want + "\n") << c.method << " " << c.target;
  }
}

// The refusals run before a pool exists, as the empty query needs that state. Windows are
// half-open, so equal bounds are empty. Bounds are compared as instants: 2 May 00:00 at +02:00 is
// 1 May 22:00 UTC, later than the end at 1 May 00:00, hence inverted. The plus sign is sent as %2B
// because a bare one can be read as a space in a query.
TEST_F(BudgetTest, TheAttributionWindowIsNeverGuessed) {
  struct {
    std::string query;
    std::string want;
  } refusals[] = {
      {"",
       "no api_credit pool is configured, so there is no window to report on: set one with `zelto budget pool "
       "set`, or pass an explicit --from and --to"},
      {"?from=2025-05-01", "pass BOTH from and to, or neither (which reports the credit pool's current cycle)"},
      {"?to=2025-05-01", "pass BOTH from and to, or neither (which reports the credit pool's current cycle)"},
      {"?from=2025-05-01&to=2025-05-01",
       "the window [2025-05-01T00:00:00Z, 2025-05-01T00:00:00Z) is empty or inverted"},
      {"?from=2025-05-02T00:00:00%2B02:00&to=2025-05-01",
       "the window [2025-05-02T00:00:00+02:00, 2025-05-01T00:00:00Z) is empty or inverted"},
      {"?from=yesterday&to=2025-05-01",
       "from: \"yesterday\": want YYYY-MM-DD (read as 00:00 UTC) or an RFC 3339 instant"},
      {"?from=2025-05-01&to=2025-13-01",
       "to: \"2025-13-01\": want YYYY-MM-DD (read as 00:00 UTC) or an RFC 3339 instant"},
  };
  for (const auto& c : refusals) {
    Reply r = Do("GET", "/budget/attribution" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, c.want + "\n") << c.query;
  }

  Spend("p", "api_credit", 2, kInCycle);
  Spend("p", "subscription", 1, kInCycle);
  // The lower bound is midnight UTC on 3 May written at +02:00. Both rows at 09:00 UTC lie inside
  // the one-day window, and the reply must keep the caller's offset.
  Reply zoned = Do("GET", "/budget/attribution?from=2025-05-03T02:00:00%2B02:00&to=2025-05-04");
  ASSERT_EQ(zoned.status, 200) << zoned.body;
  auto got = nlohmann::json::parse(zoned.body);
  EXPECT_EQ(got["from"], "2025-05-03T02:00:00+02:00");
  EXPECT_EQ(got["to"], "2025-05-04T00:00:00Z");
  EXPECT_EQ(got["byPool"]["api_credit"], 2);
  EXPECT_EQ(got["byPool"]["subscription"], 1);
  // The "none" bucket is reported as 0 even though no row falls into it.
  EXPECT_EQ(got["rowsByPool"]["none"], 0);

  // Neither bound: the credit pool's current cycle, by the store's clock.
  Pool("api_credit", "usd", "billing_cycle", kCycleStart);
  // The store's clock stands at 14 May, so the cycle chosen is the one from 3 May to 3 June.
  got = nlohmann::json::parse(Do("GET", "/budget/attribution").body);
  EXPECT_EQ(got["from"], "2025-05-03T00:00:00Z");
  EXPECT_EQ(got["to"], "2025-06-03T00:00:00Z");
  EXPECT_EQ(got["byPool"]["api_credit"], 2);
}

}  // namespace
}  // namespace zk::api
