/*
 * Drives the notify sync against an in-memory store, a settable clock and local HTTP servers, and
 * checks what was posted, which keys were recorded and what was logged. A test fills st_ through
 * the fixture's helpers, calls Tick, then takes the new posts with Received. The store keeps its
 * marked keys between ticks, so a second Tick in the same test shows what is not sent again. Most
 * expectations compare whole lists of posts, so they also fix the order of the steps in a tick and
 * the exact texts.
 */
#include "notify/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "httpc/fakeserver_test.h"
#include "notify/notify_internal.h"

namespace zk::notify {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using httpc::testing::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Noon on the 15th lies three and a half days into the week that starts at kWindowStart, while
// kNextMonth lies past both that week and the month. Moving the clock from one to the other
// changes the month in a budget key from 2023-11 to 2023-12.
constexpr int64_t kNow = 1700049600;                       // 2023-11-15T12:00:00Z
// The window starts at 01:00, not midnight, so a key that dropped the time of day would differ
// from the expected "w2023-11-12T01:00:00Z".
const std::chrono::sys_seconds kWindowStart{1699750800s};  // 2023-11-12T01:00:00Z
constexpr int64_t kNextMonth = 1701518400;                 // 2023-12-02T12:00:00Z

// The store as the sync sees it, in memory, recording what was asked.
class FakeStore final : public SyncStore {
 public:
  std::vector<wire::NotifyTarget> targets;
  // Outlives a tick, as the store's record would. A test can compare the whole set, which also
  // proves that no other key was recorded.
  std::set<std::string> marked;
  std::vector<wire::Pipeline> pipelines;
  std::map<std::string, wire::Task> tasks;
  std::vector<wire::BudgetPool> pools;
  std::vector<wire::Budget> budgets;
  std::map<std::string, double> pool_spend;     // "pool/project"; missing: unreadable
  std::map<std::string, double> project_spend;  // missing: unreadable
  std::set<std::string> sealed_urls;            // targets whose token cannot be opened
  // When set, MarkNotified returns this error and records nothing.
  Error mark_failure;
  // Names in call order, for the methods that record themselves; TokenForUse, PipelineFor,
  // GetTask, TaskSummary, WindowOf and the two spend reads leave no entry here.
  std::vector<std::string> calls;
  int whole_reads = 0;  // GetTask calls

  Result<std::vector<wire::NotifyTarget>> AllNotifyTargets(const base::Context&) override {
    calls.push_back("AllNotifyTargets");
    return targets;
  }
  Result<std::string> TokenForUse(const wire::NotifyTarget& t) override {
    if (sealed_urls.contains(t.URL)) return base::Fail(base::NewError("notify target: the stored secret is sealed"));
    return t.Token;
  }
  // insert().second is true just for the first insert of a key, which gives the "recorded by this
  // call" answer the sync relies on to send once. The call is logged before the failure check, so
  // a failed mark still shows in calls.
  Result<bool> MarkNotified(const base::Context&, std::string_view key) override {
    calls.push_back("MarkNotified");
    if (mark_failure) return base::Fail(mark_failure);
    return marked.insert(std::string(key)).second;
  }
  Result<std::vector<std::string>> NotifiedKeys(const base::Context&, std::string_view prefix) override {
    calls.push_back("NotifiedKeys");
    std::vector<std::string> out;
    for (const auto& k : marked) {
      if (k.starts_with(prefix)) out.push_back(k);
    }
    return out;
  }
  Result<std::vector<wire::Pipeline>> PipelinesByStatus(const base::Context&, std::string_view status) override {
    calls.push_back("PipelinesByStatus");
    std::vector<wire::Pipeline> out;
    for (const auto& p : pipelines) {
      if (p.Status == status) out.push_back(p);
    }
    return out;
  }
  // Forwards to PipelinesByStatus, so one call leaves two entries in calls: "ActivePipelines",
  // then "PipelinesByStatus".
  Result<std::vector<wire::Pipeline>> ActivePipelines(const base::Context& ctx) override {
    calls.push_back("ActivePipelines");
    return PipelinesByStatus(ctx, "active");
  }
  // The first pipeline added for a parent wins. A task without one gets ErrNoRows, which the sync
  // must take as "no pipeline" and not as a failed tick.
  Result<wire::Pipeline> PipelineFor(const base::Context&, std::string_view parent) override {
    for (const auto& p : pipelines) {
      if (p.ParentTask == parent) return p;
    }
    return base::Fail(base::ErrNoRows());
  }
  // Counts the read even when the id is unknown, so a test can assert that a tick loaded no whole
  // task at all.
  Result<wire::Task> GetTask(const base::Context&, std::string_view id) override {
    ++whole_reads;
    return find(id);
  }
  // As the coordinator's store reads them: no long texts, so that a sync
  // quoting a brief it did not read whole shows an empty one.
  static wire::Task summary(wire::Task t, bool with_result) {
    t.Brief.clear();
    t.ContextRefs.clear();
    t.Lessons.clear();
    if (!with_result) t.ResultRef.clear();
    return t;
  }
  Result<wire::Task> TaskSummary(const base::Context&, std::string_view id) override {
    auto t = find(id);
    if (!t) return t;
    return summary(std::move(*t), false);
  }
  Result<wire::Task> find(std::string_view id) const {
    auto it = tasks.find(std::string(id));
    if (it == tasks.end()) return base::Fail(base::ErrNoRows());
    return it->second;
  }
  // Keeps the result ref, since the sync can tell an exhausted run from its text, but drops the
  // brief; an event that quotes the brief needs GetTask.
  Result<std::vector<wire::Task>> TasksWithStatus(const base::Context&, std::string_view status) override {
    calls.push_back("TasksWithStatus");
    std::vector<wire::Task> out;
    for (const auto& [id, t] : tasks) {
      if (t.Status == status) out.push_back(summary(t, true));
    }
    // Equal priority and age keep the map's order by id. AddTask gives the same priority to each
    // task and a growing Created, so in these tests failed tasks come out in the order they were
    // added.
    std::stable_sort(out.begin(), out.end(), [](const wire::Task& a, const wire::Task& b) {
      return std::tie(a.Priority, a.Created) < std::tie(b.Priority, b.Created);
    });
    return out;
  }
  Result<std::vector<wire::BudgetPool>> AllBudgetPools(const base::Context&) override {
    calls.push_back("AllBudgetPools");
    return pools;
  }
  Result<std::vector<wire::Budget>> AllBudgets(const base::Context&) override {
    calls.push_back("AllBudgets");
    return budgets;
  }
  // Gives the same week whatever the time asked for, so a clock moved to the next month changes
  // the month key but not the window. The kind "lunar" stands for a window that cannot be worked
  // out.
  Result<PoolWindow> WindowOf(const wire::BudgetPool& pool, std::chrono::system_clock::time_point) override {
    if (pool.WindowKind == "lunar") return base::Fail(base::NewError("unknown window kind \"lunar\""));
    return PoolWindow{kWindowStart, kWindowStart + std::chrono::days(7)};
  }
  // Checks the bounds on each call: they must be Unix seconds, and the week must span 604800 of
  // them.
  Result<double> SpendForPoolWindow(const base::Context&, std::string_view pool, std::string_view project, int64_t from,
                                    int64_t to) override {
    EXPECT_EQ(from, kWindowStart.time_since_epoch().count());
    EXPECT_EQ(to - from, 7 * 86400);
    // The whole pool has an empty project, so its spend is stored under "team/" and that of
    // project p under "team/p".
    auto it = pool_spend.find(std::string(pool) + "/" + std::string(project));
    if (it == pool_spend.end()) return base::Fail(base::NewError("no such spend"));
    return it->second;
  }
  Result<double> SpendForProjectMTD(const base::Context&, std::string_view project) override {
    auto it = project_spend.find(std::string(project));
    if (it == project_spend.end()) return base::Fail(base::NewError("spend unreadable"));
    return it->second;
  }
};

wire::NotifyTarget target(const std::string& project, const std::string& kind, const std::string& url,
                          const std::string& min_severity = "") {
  wire::NotifyTarget t;
  t.Project = project;
  t.Target = kind;
  t.URL = url;
  t.MinSeverity = min_severity;
  return t;
}

wire::BudgetPool pool(const std::string& name, double cap, const std::string& unit, int64_t alert_pct = 0,
                      bool hard_stop = false, const std::string& window_kind = "weekly") {
  wire::BudgetPool p;
  p.Pool = name;
  p.Cap = cap;
  p.Unit = unit;
  p.WindowKind = window_kind;
  p.AlertPct = alert_pct;
  p.HardStop = hard_stop;
  return p;
}

// One posted event, reduced to the fields the tests compare. The defaulted equality serves
// ElementsAre, and GoogleTest finds PrintTo by its argument's namespace to show a readable
// mismatch.
struct Posted {
  std::string kind, title, body, project, severity;
  bool operator==(const Posted&) const = default;
};

void PrintTo(const Posted& p, std::ostream* os) {
  *os << "{" << p.kind << " | " << p.title << " | " << p.body << " | " << p.project << " | " << p.severity << "}";
}

class SyncTest : public ::testing::Test {
 protected:
  // sync_ keeps references to st_ and clock_. Both are declared before it and so are destroyed
  // after it; keep that order.
  SyncTest() : clock_(kNow), sync_(st_, clock_) {}

  void SetUp() override {
    hook_.On("POST", "/hook", Answer::Text(204));
    // Captures the log for matching; without timestamps, a line's text is the same on each run.
    base::SetLogOutput(&log_);
    base::SetLogTimestamps(false);
  }
  void TearDown() override {
    // log_ dies with the fixture, so the logger has to let go of it first, or later lines would be
    // written to a dead stream.
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
  }

  // Each webhook added here has the same URL, whatever its project, so posts are told apart by
  // their project field.
  void AddWebhook(const std::string& project, const std::string& min_severity = "") {
    st_.targets.push_back(target(project, "webhook", hook_.URL() + "/hook", min_severity));
  }
  wire::Task& AddTask(const std::string& id, const std::string& status, const std::string& project,
                      const std::string& brief = "", const std::string& result = "") {
    wire::Task& t = st_.tasks[id];
    t.ID = id;
    t.Status = status;
    t.Project = project;
    t.Brief = brief;
    t.ResultRef = result;
    t.Priority = 2;
    // tasks[id] has already inserted the new task, so the first one gets 1, the second 2, and so
    // on: later tasks are younger.
    t.Created = static_cast<int64_t>(st_.tasks.size());
    return t;
  }
  void AddPipeline(const std::string& parent, const std::string& status, int64_t attempts = 0,
                   const std::string& review = "") {
    wire::Pipeline p;
    p.ParentTask = parent;
    p.Status = status;
    p.Attempts = attempts;
    p.ReviewTask = review;
    st_.pipelines.push_back(p);
  }

  // A failed ASSERT leaves this helper, not the test that called it, so the checks after it still
  // run.
  void Tick() {
    auto ticked = sync_.Tick(base::Context::Background());
    ASSERT_TRUE(ticked.has_value()) << ticked.error().Message();
  }
  // What the webhook received since the last call.
  std::vector<Posted> Received() {
    auto reqs = hook_.Requests();
    std::vector<Posted> out;
    // seen_ marks how far earlier calls have read. A field missing from the JSON makes the
    // conversion to string throw, so a post without one of the five fails the test.
    for (size_t i = seen_; i < reqs.size(); ++i) {
      auto j = nlohmann::json::parse(reqs[i].Body);
      out.push_back({j["kind"], j["title"], j["body"], j["project"], j["severity"]});
    }
    seen_ = reqs.size();
    return out;
  }

  base::FakeClock clock_;
  FakeStore st_;
  NotifySync sync_;
  FakeServer hook_;
  std::ostringstream log_;
  size_t seen_ = 0;
};

// The store holds a failed run, an approved pipeline and a budget, yet the tick stops after
// finding no targets. Nothing is marked either, so a target added later could still hear of them.
TEST_F(SyncTest, WithoutTargetsNothingElseIsRead) {
  AddTask("f1", "failed", "p", "b", "boom");
  AddPipeline("f1", "approved");
  st_.budgets.push_back({.Project = "p", .Pool = "", .MonthlyLimit = 1, .AlertPct = 0, .HardStop = false});
  Tick();
  EXPECT_THAT(st_.calls, ElementsAre("AllNotifyTargets"));
  EXPECT_TRUE(st_.marked.empty());
}

TEST_F(SyncTest, EachEventGoesOutOnceWithItsText) {
  AddWebhook("p");
  AddTask("aaaaaaaa1111", "blocked", "p", "ship \"it\"\nnow");
  AddPipeline("aaaaaaaa1111", "approved");
  AddTask("bbbbbbbb2222", "failed", "p", "fix it", "execute stage failed after max attempts");
  // The stored count of 1 is reported as "2 attempt(s)": the text gives one more than the pipeline
  // holds.
  AddPipeline("bbbbbbbb2222", "failed", 1);
  // A one-line reason of 200 characters is expected cut to 160 plus an ellipsis, while the next
  // task's reason, which has a line break, is expected as its full first line of 300 characters.
  AddTask("c", "failed", "p", "long", std::string(200, 'x'));
  AddTask("d", "failed", "p", "lines", std::string(300, 'y') + "\nsecond line");
  // No target watches "quiet", so this failure must be neither sent nor marked; the end of the
  // test depends on that.
  AddTask("e", "failed", "quiet", "no targets here", "boom");
  // An active pipeline needs a reviewer while its review task is failed or queued, but not once it
  // is done. The failed review is a failed run too, so review-failed gives two events under two
  // keys.
  for (const char* status : {"failed", "queued", "done"}) {
    const std::string parent = std::string("parent-") + status;
    AddTask(parent, "blocked", "p", std::string("draft ") + status);
    AddTask(std::string("review-") + status, status, "p", "review", "rejected: style");
    AddPipeline(parent, "active", 0, std::string("review-") + status);
  }
  // Active but with no review task yet, so there is no draft to announce.
  AddTask("parent-noreview", "blocked", "p", "no review yet");
  AddPipeline("parent-noreview", "active");

  Tick();
  const std::string ys(300, 'y');
  // Posts follow the steps of a tick: landings, then failures, then reviews. An exhausted task
  // sends attempts-exhausted before its run-failed. Ids are cut to eight characters in the text,
  // but the keys hold them in full.
  EXPECT_THAT(
      Received(),
      ElementsAre(
          Posted{"land-waiting", "A change is approved and waiting to land",
                 "\"ship \\\"it\\\"\\nnow\" passed review. Run `zelto land aaaaaaaa` to merge it.", "p", "warn"},
          Posted{"attempts-exhausted", "A pipeline exhausted its retry budget",
                 "Task bbbbbbbb terminated after 2 attempt(s) on the execute stage: execute stage failed after max "
                 "attempts",
                 "p", "error"},
          Posted{"run-failed", "A run failed", "\"fix it\" failed: execute stage failed after max attempts", "p",
                 "error"},
          Posted{"run-failed", "A run failed", "\"long\" failed: " + std::string(160, 'x') + "…", "p", "error"},
          Posted{"run-failed", "A run failed", "\"lines\" failed: " + ys, "p", "error"},
          Posted{"run-failed", "A run failed", "\"review\" failed: rejected: style", "p", "error"},
          Posted{"review-needed", "A change is ready for review",
                 "\"draft failed\" has a draft awaiting review (`zelto review`).", "p", "info"},
          Posted{"review-needed", "A change is ready for review",
                 "\"draft queued\" has a draft awaiting review (`zelto review`).", "p", "info"}));
  EXPECT_EQ(st_.marked,
            (std::set<std::string>{"land:aaaaaaaa1111", "exhaust:bbbbbbbb2222", "fail:bbbbbbbb2222", "fail:c", "fail:d",
                                   "fail:review-failed", "review:review-failed", "review:review-queued"}));

  // Once sent, nothing is read whole again: no brief is loaded for an
  // event that will not go out.
  st_.whole_reads = 0;
  Tick();
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(st_.whole_reads, 0);

  // A project's first target hears of what still holds there.
  AddWebhook("quiet");
  Tick();
  EXPECT_THAT(Received(),
              ElementsAre(Posted{"run-failed", "A run failed", "\"no targets here\" failed: boom", "quiet", "error"}));
}

// The stage is recognised despite the capitals and the outer blanks, while the body quotes the
// first line with its blanks kept. PipelineFor finds nothing, which gives 0 attempts, not the
// stored count plus one.
TEST_F(SyncTest, AnExhaustedTaskWithoutPipelineCountsNoAttempts) {
  AddWebhook("p");
  AddTask("r1", "failed", "p", "b", "  Review Rejected After Max Attempts \n");
  Tick();
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body,
            "Task r1 terminated after 0 attempt(s) on the review stage:   Review Rejected After Max Attempts ");
}

TEST_F(SyncTest, ProjectBudgetAlertsOncePerMonth) {
  AddWebhook("p");
  // A cap of 0 keeps the pool itself from alerting. The budget names no pool, and its keys and
  // reference text show that it falls to api_credit.
  st_.pools.push_back(pool("api_credit", 0, "usd"));
  st_.pool_spend["api_credit/p"] = 12.5;
  st_.budgets.push_back({.Project = "p", .Pool = "", .MonthlyLimit = 100, .AlertPct = 80, .HardStop = true});
  const std::string reference =
      " (for reference, attributed api_credit spend in the cycle that began 2023-11-12 is $12.50; that window does "
      "not gate anything until #543 slice 8)";

  // 85 of 100 is past the alert level of 80 but below the limit, so the first tick sends the alert
  // and the second finds its key recorded.
  st_.project_spend["p"] = 85;
  Tick();
  Tick();
  EXPECT_THAT(Received(),
              ElementsAre(Posted{"budget-alert", "Budget 85% used",
                                 "Frontier spend THIS CALENDAR MONTH is $85.00 of the $100.00 budget." + reference, "p",
                                 "warn"}));
  // Crossing the limit uses a key ending in "over", so the earlier alert does not silence it.
  // HardStop adds the sentence about held work.
  st_.project_spend["p"] = 120;
  Tick();
  Tick();
  EXPECT_THAT(Received(),
              ElementsAre(Posted{"budget-alert", "Project budget reached",
                                 "Frontier spend THIS CALENDAR MONTH is $120.00 of the $100.00 budget (120%). New "
                                 "frontier-cost work is being HELD until the limit is raised." +
                                     reference,
                                 "p", "error"}));
  EXPECT_EQ(st_.marked, (std::set<std::string>{"budget:api_credit:p:month:2023-11:alert",
                                               "budget:api_credit:p:month:2023-11:over"}));

  // The fake's pool window stays the same here; the alert goes out again because the key now
  // carries 2023-12.
  clock_.SetUnix(kNextMonth);
  st_.project_spend["p"] = 90;
  Tick();
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "Budget 90% used");
  EXPECT_TRUE(st_.marked.contains("budget:api_credit:p:month:2023-12:alert"));
}

// Each pool or budget here takes a different path: over, alert, or silent because of its unit, a
// zero cap or limit, an unreadable window or spend, or a project without a target.
TEST_F(SyncTest, BudgetCases) {
  AddWebhook("p");
  // clang-format off
  st_.pools = {
      pool("team", 200, "usd", 50, true), pool("lowbar", 200, "usd", 0),   pool("proxy", 200, "proxy_usd_at_list"),
      pool("nocap", 0, "usd"),            pool("moon", 10, "usd", 0, false, "lunar"), pool("blind", 10, "usd"),
  };
  // clang-format on
  st_.pool_spend = {{"team/", 250}, {"lowbar/", 10}, {"proxy/", 999}, {"nocap/", 999}, {"proxy/p", 1}};
  // clang-format off
  st_.budgets = {
      {.Project = "p", .Pool = "proxy", .MonthlyLimit = 10, .AlertPct = 90, .HardStop = false},
      {.Project = "p", .Pool = "team", .MonthlyLimit = 0, .AlertPct = 0, .HardStop = false},
      {.Project = "gone", .Pool = "", .MonthlyLimit = 10, .AlertPct = 0, .HardStop = false},
  };
  // clang-format on
  st_.project_spend = {{"p", 10}};
  Tick();
  // team is at 250 / 200 = 125%. lowbar is at 10 / 200 = 5%, which is enough because an alert
  // level of 0 does not turn alerts off. The project's 10 of 10 counts as reached, so the limit is
  // inclusive.
  EXPECT_THAT(
      Received(),
      ElementsAre(
          Posted{"budget-alert", "team pool cap reached",
                 "Account-wide team spend in the cycle that began 2023-11-12 is $250.00 of the $200.00 cap (125%). "
                 "Enforcement still evaluates the CALENDAR MONTH until #543 slice 8, so a hold may not match this "
                 "figure.",
                 "", "error"},
          Posted{"budget-alert", "lowbar pool 5% used",
                 "Account-wide lowbar spend in the cycle that began 2023-11-12 is $10.00 of the $200.00 cap.", "",
                 "warn"},
          Posted{"budget-alert", "Project budget reached",
                 "Frontier spend THIS CALENDAR MONTH is $10.00 of the $10.00 budget (100%).", "p", "error"}));
  // team passed both its alert level of 50 and its cap, yet just the "over" key is recorded. A key
  // for a whole pool has an empty project, hence the two colons in a row.
  EXPECT_EQ(st_.marked,
            (std::set<std::string>{"budget:team::w2023-11-12T01:00:00Z:over",
                                   "budget:lowbar::w2023-11-12T01:00:00Z:alert", "budget:proxy:p:month:2023-11:over"}));
  EXPECT_THAT(log_.str(), HasSubstr("notify sync: budget pool \"moon\" has no current window, so no alert "
                                    "(unknown window kind \"lunar\")\n"));
  EXPECT_THAT(log_.str(), HasSubstr("notify sync: budget pool \"blind\" spend unreadable, no alert (no such spend)\n"));
}

// An account-wide alert goes to the targets of both projects without merging equal URLs, so this
// hook gets it twice. The budget of q goes to q's target alone.
TEST_F(SyncTest, OneURLInTwoProjects) {
  AddWebhook("p");
  AddWebhook("q");
  st_.pools = {pool("team", 100, "usd", 50)};
  st_.pool_spend = {{"team/", 60}};
  st_.budgets = {{.Project = "q", .Pool = "", .MonthlyLimit = 10, .AlertPct = 50, .HardStop = false}};
  st_.project_spend = {{"q", 6}};
  Tick();
  auto got = Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].title, "team pool 60% used");
  EXPECT_EQ(got[1].title, "team pool 60% used");
  EXPECT_EQ(got[2].title, "Budget 60% used");
  EXPECT_EQ(got[2].project, "q");
}

// Three targets of one project fare differently: one answers 500, one has a token that cannot be
// opened, and one takes errors only. Neither failure keeps the event from the others or fails the
// tick.
TEST_F(SyncTest, MarkedBeforeSendingSoNeverResent) {
  FakeServer down;
  down.On("POST", "/x/secret", Answer::Text(500, "down"));
  st_.targets.push_back(target("p", "teams", down.URL() + "/x/secret"));
  st_.targets.push_back(target("p", "webhook", "http://sealed.example/h"));
  AddWebhook("p", "error");  // lets the run-failed event through only
  st_.sealed_urls.insert("http://sealed.example/h");
  AddTask("f1", "failed", "p", "b", "boom");
  AddTask("w1", "blocked", "p", "waiting");
  AddPipeline("w1", "approved");

  Tick();
  Tick();
  // Two events over two ticks make two posts, not four: the keys were recorded before the first
  // attempt failed.
  EXPECT_EQ(down.Count("POST", "/x/secret"), 2);  // once per event, never again
  auto got = Received();
  // The landing event has severity "warn", below this webhook's "error". Its key is marked all the
  // same, so the webhook would not get it later either.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "run-failed");
  EXPECT_EQ(st_.marked, (std::set<std::string>{"land:w1", "fail:f1"}));
  // The log names a target by kind, scheme and host. The path of a hook URL can itself be the
  // secret, so it must stay out of the log.
  const std::string line = "notify sync: send teams/" + down.URL() + ": POST " + down.URL() + ": status 500: down\n";
  EXPECT_THAT(log_.str(), HasSubstr(line));
  EXPECT_THAT(
      log_.str(),
      HasSubstr("notify sync: send webhook/http://sealed.example: notify target: the stored secret is sealed\n"));
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("/x/secret")));
}

// Without a recorded key the sync cannot know that the event is new, so it sends nothing. The
// error goes to the log and the tick still succeeds.
TEST_F(SyncTest, AMarkThatFailsSendsNothing) {
  AddWebhook("p");
  AddTask("f1", "failed", "p", "b", "boom");
  st_.mark_failure = base::NewError("disk full");
  Tick();
  EXPECT_TRUE(Received().empty());
  EXPECT_THAT(log_.str(), HasSubstr("notify sync: mark fail:f1: disk full\n"));
}

TEST_F(SyncTest, KeyTexts) {
  EXPECT_EQ(poolAlertKey("team", "", kWindowStart, "over"), "budget:team::w2023-11-12T01:00:00Z:over");
  EXPECT_EQ(poolAlertKey("team", "p", kWindowStart, "alert"), "budget:team:p:w2023-11-12T01:00:00Z:alert");
  EXPECT_EQ(monthKey(std::chrono::system_clock::time_point(std::chrono::seconds(kNextMonth))), "2023-12");
}

// An interval of zero or less returns without an error and without a tick; otherwise the failed
// task would be sent here already and the hanging request awaited below would not be a new one.
TEST_F(SyncTest, RunStopsPromptlyEvenWhileASendHangs) {
  FakeServer hanging;
  hanging.On("POST", "/h", Answer::Fail(Fault::Slow, 10s));
  st_.targets.push_back(target("p", "webhook", hanging.URL() + "/h"));
  AddTask("f1", "failed", "p", "b", "boom");

  EXPECT_TRUE(sync_.Run(base::Context::Background(), 0s).has_value());
  EXPECT_TRUE(sync_.Run(base::Context::Background(), -1s).has_value());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Error result;
  // ctx is a structured binding, so the lambda takes its own copy by name. result is written on
  // this thread and read after join, which makes the plain variable enough.
  std::thread runner([&, c = ctx] {
    if (auto ran = sync_.Run(c, 20ms); !ran) result = ran.error();
  });
  // Cancelling once the request has arrived makes sure that a send is under way, not just the wait
  // between ticks.
  ASSERT_TRUE(hanging.WaitForRequests(1));
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  // Well short of the hanging answer's 10 s, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  // Run ends with the context's error, unlike the calls above with a non-positive interval, which
  // succeed.
  EXPECT_TRUE(base::Is(result, base::ErrCanceled())) << result.Message();
}

}  // namespace
}  // namespace zk::notify
