// The metrics exposition and /stats: the text format to the byte, the
// escapes, who may scrape, and a scrape of a real store on a fixed clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "api/metrics_internal.h"
#include "api/testserver_test.h"
#include "base/clock.h"
#include "store/access/accounts.h"
#include "store/access/tokens.h"
#include "store/fleet/workers.h"
#include "store/settings.h"
#include "store/tasks/tasks.h"
#include "version/version.h"

namespace zk::api {
namespace {

using testing::Reply;

// U+FFFD in UTF-8, which stands in the expected label values where an invalid run was.
const std::string kFFFD = "\xEF\xBF\xBD";

// Runs each input through both escapers. They differ in two rows: HELP text keeps the double quote
// bare, and it keeps invalid bytes that a label value replaces. The two bad bytes in a row give
// one replacement character, not two.
TEST(EscapeTest, LabelValuesAndHelpText) {
  struct {
    std::string in, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"tab\tkept", "tab\tkept", "tab\tkept"},
      {"bad\xFF\xFE"
       "byte",
       "bad" + kFFFD + "byte",
       "bad\xFF\xFE"
       "byte"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  // The input is printed on failure, since the cases have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(escapeHelp(c.in), c.help) << c.in;
  }
}

// Every family's HELP and TYPE, the four states, heartbeat ages floored
// and omitted, rows in the snapshot's order.
TEST(RenderMetricsTest, TheWholeExposition) {
  zk::wire::MetricsSnapshot snap;
  // The empty project stays as a label with an empty value, and the quote in the second name has
  // to come out escaped.
  snap.TasksByProjectStatus = {{"", "queued", 1}, {"p\"q", "done", 2}};
  snap.QueuedByPriority = {{1, 3}, {5, 1}};
  snap.LedgerTokens = {{"", "api-chat", 11, 7}};
  snap.PipelineOutcomes = {{"landed", 4}};
  snap.LandsByProject = {{"p\nq", 2}};
  std::vector<zk::wire::Worker> workers;
  // Measured against now at 1000, alpha's heartbeat gives an age of 10, beta's lies in the future
  // and gives 0, and gamma's 0 means none was sent. Gamma therefore has no age sample but still
  // counts as offline, and beta's status becomes a state of its own.
  for (auto [id, name, status, heartbeat] :
       {std::tuple{"w1", "alpha", "working", 990}, std::tuple{"w2", "beta", "turn 3/40", 1200},
        std::tuple{"w3", "gamma", "offline", 0}}) {
    zk::wire::Worker w;
    w.ID = id;
    w.Name = name;
    w.Status = status;
    w.LastHeartbeat = heartbeat;
    workers.push_back(w);
  }
  const std::string got = renderMetrics(snap, workers, 1000, "0.1.0+7.abc");
  // The states are expected in alphabetical order, not in the order of the workers, which puts
  // "turn 3/40" between "paused" and "working".
  const std::string want =
      "# HELP zelto_tasks Tasks by project and status.\n"
      "# TYPE zelto_tasks gauge\n"
      "zelto_tasks{project=\"\",status=\"queued\"} 1\n"
      "zelto_tasks{project=\"p\\\"q\",status=\"done\"} 2\n"
      "# HELP zelto_queue_depth Queued tasks by priority (1 is the top priority).\n"
      "# TYPE zelto_queue_depth gauge\n"
      "zelto_queue_depth{priority=\"1\"} 3\n"
      "zelto_queue_depth{priority=\"5\"} 1\n"
      "# HELP zelto_workers Workers by state, after the heartbeat staleness check GET /workers applies.\n"
      "# TYPE zelto_workers gauge\n"
      "zelto_workers{state=\"idle\"} 0\n"
      "zelto_workers{state=\"offline\"} 1\n"
      "zelto_workers{state=\"paused\"} 0\n"
      "zelto_workers{state=\"turn 3/40\"} 1\n"
      "zelto_workers{state=\"working\"} 1\n"
      "# HELP zelto_worker_heartbeat_age_seconds Seconds since each worker's last heartbeat. A worker that has "
      "never sent one is omitted.\n"
      "# TYPE zelto_worker_heartbeat_age_seconds gauge\n"
      "zelto_worker_heartbeat_age_seconds{worker=\"alpha\",id=\"w1\"} 10\n"
      "zelto_worker_heartbeat_age_seconds{worker=\"beta\",id=\"w2\"} 0\n"
      "# HELP zelto_ledger_tokens_in_total Input tokens recorded in the ledger, by project and stage.\n"
      "# TYPE zelto_ledger_tokens_in_total counter\n"
      "zelto_ledger_tokens_in_total{project=\"\",stage=\"api-chat\"} 11\n"
      "# HELP zelto_ledger_tokens_out_total Output tokens recorded in the ledger, by project and stage.\n"
      "# TYPE zelto_ledger_tokens_out_total counter\n"
      "zelto_ledger_tokens_out_total{project=\"\",stage=\"api-chat\"} 7\n"
      "# HELP zelto_pipeline_outcomes_total Pipelines by finished status (every status except active and "
      "approved).\n"
      "# TYPE zelto_pipeline_outcomes_total counter\n"
      "zelto_pipeline_outcomes_total{result=\"landed\"} 4\n"
      "# HELP zelto_lands_total Lands by project: parent tasks with a land record, either the pipeline.landed "
      "event a land writes with the completion or a land task marked done (not one the cancel path retired); a "
      "land with both counts once. Counts lands recorded since the coordinator version that added the "
      "pipeline.landed event; earlier default-config lands are not counted.\n"
      "# TYPE zelto_lands_total counter\n"
      "zelto_lands_total{project=\"p\\nq\"} 2\n"
      "# HELP zelto_build_info The running coordinator build; the value is always 1.\n"
      "# TYPE zelto_build_info gauge\n"
      "zelto_build_info{version=\"0.1.0+7.abc\"} 1\n";
  // Compares the whole text, so a changed help sentence, a reordered family or a stray space fails
  // here too.
  EXPECT_EQ(got, want);

  // Nothing at all: every family still has its HELP and TYPE, and the
  // four states their samples.
  const std::string empty = renderMetrics({}, {}, 0, "v");
  // The HELP of the second family directly after the TYPE of the first shows that no sample was
  // written between them.
  EXPECT_NE(empty.find("# TYPE zelto_tasks gauge\n# HELP zelto_queue_depth"), std::string::npos) << empty;
  // The trailing "# HELP" proves that no fifth state follows the four zeros.
  EXPECT_NE(empty.find("zelto_workers{state=\"idle\"} 0\nzelto_workers{state=\"offline\"} 0\n"
                       "zelto_workers{state=\"paused\"} 0\nzelto_workers{state=\"working\"} 0\n# HELP"),
            std::string::npos)
      << empty;
}

// Runs the server tests on a store whose clock the test sets, so that ages and times can be
// compared with exact numbers.
class MetricsTest : public testing::ServerTest {
 protected:
  static constexpr int64_t kNow = 1747224000;
  void SetUp() override {
    ServerTest::SetUp();
    // The base SetUp has to run first, as it provides dir_. The new store takes the place of
    // store_ before a test calls Start or writes its rows.
    auto st = zk::store::Store::Open(dir_ + "/clocked.db", clock_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
  }
  // A test may move this clock after it has written rows, which puts those rows into the future or
  // the past.
  base::FakeClock clock_{kNow};
};

// Covers both ways in by credential, a bearer token and a login session's cookie, and then the
// public option, which needs neither.
TEST_F(MetricsTest, AScrapeNeedsACredentialUnlessMetricsArePublic) {
  Start();
  const std::string user = Token("user");
  auto account = zk::store::CreateAccount(*store_, ctx_, "scraper", "long enough", "", "user", "");
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  auto session = zk::store::CreateSessionToken(*store_, ctx_, *account, 3600);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  // The body ends in a newline that the handler's own message does not contain.
  const std::string refused = "unauthorized: bearer token required (or start the coordinator with --metrics-public)\n";
  // The lower-case case sends the same valid token as the accepted one, so its 401 shows that the
  // scheme is matched by case.
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no credential", {}, 401},
      {"an unknown token", {{"Authorization", "Bearer zlk_nope"}}, 401},
      {"a lower-case scheme", {{"Authorization", "bearer " + user}}, 401},
      {"a user token", {{"Authorization", "Bearer " + user}}, 200},
      {"a login session", {{"Cookie", "zelto_session=" + session->Secret}}, 200},
  };
  for (const auto& c : cases) {
    // Sends the headers exactly as the table gives them, so the first case carries no credential
    // at all.
    Reply r = testing::RawRequest(port_, "GET", "/metrics", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body, refused) << c.what;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << c.what;
    }
  }
  // The same path without a credential now answers 200, so the option alone opens it.
  Restart([](ServerOptions& o) { o.MetricsPublic = true; });
  EXPECT_EQ(Do("GET", "/metrics").status, 200);
}

// Takes one task and one worker through the store and the HTTP handler, where the rendering test
// starts from a snapshot made by hand.
TEST_F(MetricsTest, AScrapeOfARealStore) {
  // Has to be set before Start.
  options_.AuthEnabled = true;
  Start();
  zk::store::Store& st = *store_;
  zk::wire::Task t = testing::NewTask("weird project");
  // One name with all the special cases of a label value: a quote, a backslash, a newline and an
  // invalid byte.
  t.Project = "we\"ird\\pro\nject\xFF";
  ASSERT_TRUE(zk::store::CreateTask(st, ctx_, t).has_value());
  // The limit of 600 seconds is far above the 30 seconds the clock moves below, so the worker is
  // still expected as "working" and not as "offline".
  ASSERT_TRUE(zk::store::SetWorkerStaleTTL(st, ctx_, 600).has_value());
  auto fresh = zk::store::RegisterWorker(st, ctx_, "fresh", {});
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(zk::store::Heartbeat(st, ctx_, fresh->ID, "working", std::nullopt, "").has_value());
  clock_.SetUnix(kNow - 30);  // the heartbeat now lies in the future

  // A runner's token is enough to scrape; the handler asks for no particular role.
  Reply r = Do("GET", "/metrics", Token("runner"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("zelto_tasks{project=\"we\\\"ird\\\\pro\\nject" + kFFFD + "\",status=\"queued\"} 1\n"),
            std::string::npos)
      << r.body;
  // The heartbeat was sent at kNow and the scrape happens at kNow - 30, so the plain difference
  // would be -30; the sample has to say 0.
  EXPECT_NE(r.body.find("zelto_worker_heartbeat_age_seconds{worker=\"fresh\",id=\"" + fresh->ID + "\"} 0\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("zelto_workers{state=\"working\"} 1\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("zelto_build_info{version=\"" + version::Text() + "\"} 1\n"), std::string::npos);
  // The same server refuses a scrape without a token, so the 200 above was owed to the token.
  EXPECT_EQ(Do("GET", "/metrics").status, 401);
}

// Checks that a since which is no number widens the answer to all time and does not cause an
// error.
TEST_F(MetricsTest, StatsTakeABadSinceAsAllTime) {
  Start();
  // Without tasks the answer is an empty array, not null.
  EXPECT_EQ(Do("GET", "/stats").body, "[]\n");
  zk::wire::Task t = testing::NewTask("build it");
  t.Type = "execute";
  ASSERT_TRUE(zk::store::CreateTask(*store_, ctx_, t).has_value());
  // A missing, an unreadable and a zero since have to give the same single row. No worker has
  // taken the task, so it is counted under "(unassigned)".
  for (const char* q : {"", "?since=yesterday", "?since=0"}) {
    Reply r = Do("GET", std::string("/stats") + q);
    ASSERT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto got = nlohmann::json::parse(r.body);
    ASSERT_EQ(got.size(), 1u) << q;
    EXPECT_EQ(got[0]["worker"], "(unassigned)");
    EXPECT_EQ(got[0]["attempted"], 1);
  }
  // The task was created at kNow, so a since one second later leaves it out.
  EXPECT_EQ(Do("GET", "/stats?since=" + std::to_string(kNow + 1)).body, "[]\n");
  // A project without tasks gives an empty array and not a 404.
  EXPECT_EQ(Do("GET", "/stats?project=elsewhere").body, "[]\n");
}

}  // namespace
}  // namespace zk::api
