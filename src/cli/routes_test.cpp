// The request bytes of the routes whose shape is easy to get wrong: query
// order, keys always sent, bodiless posts, heartbeat keys and how an id
// holding a slash is placed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cli/client.h"
#include "cli/routes_integrations.h"
#include "cli/routes_seat.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"
#include "version/version.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;

// A default context shared by the calls in this file; it is const, so no test can change it for
// another.
const base::Context routeBytesCtx;

// One expected request. The call comes back as a bool so that routes returning Result and routes
// returning WithError fit in the same table.
struct sentRow {
  std::string name;
  std::function<bool(Client&)> call;  // whether the call succeeded
  std::string method, target, body;
  // Defaults to false, so rows for bodiless requests can stop after the empty body and still check
  // that no Content-Type was sent.
  bool json = false;  // a Content-Type of application/json
};

// Runs the rows in order against one server and compares the request each call adds to its log.
// The log keeps growing, so each row measures from its own starting count.
void expectSent(FakeServer& fake, Client& c, const std::vector<sentRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = fake.Requests().size();
    EXPECT_TRUE(row.call(c));
    // Held in a local because r below refers into it and must stay valid through the comparisons.
    auto got = fake.Requests();
    // Checks that the call made exactly one request. It has to be an ASSERT, since back() below
    // needs an element; a failure leaves this helper and skips the remaining rows.
    ASSERT_EQ(got.size(), before + 1);
    const auto& r = got.back();
    EXPECT_EQ(r.Method, row.method);
    EXPECT_EQ(r.Target, row.target);
    EXPECT_EQ(r.Body, row.body);
    // Checked in both directions: a JSON body must carry the header, and a request without a body
    // must not have it.
    EXPECT_EQ(r.Has("Content-Type"), row.json);
    if (row.json) {
      EXPECT_EQ(r.Get("Content-Type"), "application/json");
    }
  }
}

// Covers escaping, key order and omitted keys in one table. The answers are set up first under the
// exact targets expected, then each row repeats its target for the comparison.
TEST(RouteBytes, QueriesBodiesAndSlashes) {
  FakeServer fake;
  fake.On("GET", "/tasks?project=web+app&status=queued", Answer::JSON(200, "[]"));
  fake.On("GET", "/tasks", Answer::JSON(200, "[]"));
  fake.On("POST", "/tasks/a%2Fb/land", Answer::JSON(200, R"({"result":"merged","merged":"https://f/pulls/1"})"));
  fake.On("GET", "/stats?since=0&project=&worker=", Answer::JSON(200, "[]"));
  fake.On("GET", "/stats?since=5&project=p+q&worker=w%2F1", Answer::JSON(200, "[]"));
  fake.On("DELETE", "/claims/c%2F1?worker=", Answer::Text(204));
  fake.On("POST", "/tasks/a%2Fb/review", Answer::Text(204));
  // These three targets keep the slash of a/b bare, while land, review and playbook have it as
  // %2F.
  fake.On("POST", "/tasks/a/b/complete", Answer::Text(204));
  fake.On("POST", "/tasks/a/b/claim", Answer::Text(204));
  fake.On("GET", "/tasks/a/b/files", Answer::JSON(200, "[]"));
  fake.On("GET", "/tasks/a%2Fb/playbook?max-bytes=100&role=lead&stage=review", Answer::JSON(200, "{}"));
  fake.On("GET", "/tasks/T1/playbook?stage=execute", Answer::JSON(200, "{}"));
  fake.On("GET", "/runs?project=p&since=9&task=T", Answer::JSON(200, "[]"));
  fake.On("GET", "/runs", Answer::JSON(200, "[]"));
  fake.On("POST", "/tasks/P1/recover-stalled?dryRun=true", Answer::JSON(200, "{}"));
  fake.On("GET", "/facts?key=k+1&project=p", Answer::JSON(200, R"({"value":"v"})"));
  fake.On("GET", "/wakes?limit=3&role=lead&since=10", Answer::JSON(200, "[]"));
  fake.On("GET", "/tasks/T1/would-claim?worker=", Answer::JSON(200, R"({"ok":true})"));
  Client c(fake.URL(), "tok");

  // clang-format off
  expectSent(fake, c, {
      {"tasks, project before status", [](Client& k) {
         // The arguments give status first, but the sorted query puts project first.
         return ListTasks(k, routeBytesCtx, "queued", "web app").has_value(); },
       "GET", "/tasks?project=web+app&status=queued", ""},
      {"tasks, no filter, no question mark", [](Client& k) {
         return ListTasks(k, routeBytesCtx, "", "").has_value(); },
       "GET", "/tasks", ""},
      {"land without options: no body at all", [](Client& k) {
         return LandTask(k, routeBytesCtx, "a/b", "", "", "", false, false).has_value(); },
       "POST", "/tasks/a%2Fb/land", ""},
      {"land with squash: all five keys", [](Client& k) {
         // squash alone is enough to bring in the whole body; the empty strings and the false
         // force must still be there.
         return LandTask(k, routeBytesCtx, "a/b", "", "", "", false, true).has_value(); },
       "POST", "/tasks/a%2Fb/land", R"({"branch":"","base":"","force":false,"squash":true,"headSha":""})", true},
      {"stats, empty keys still sent", [](Client& k) {
         // Zero and two empty strings are sent as they are, where Runs would drop them.
         return Stats(k, routeBytesCtx, 0, "", "").has_value(); },
       "GET", "/stats?since=0&project=&worker=", ""},
      {"stats, in its own order", [](Client& k) {
         // Sorting would put project before since, so this row fails if the path is ever built
         // with base::Values. It also shows the space as a plus and the slash as %2F.
         return Stats(k, routeBytesCtx, 5, "p q", "w/1").has_value(); },
       "GET", "/stats?since=5&project=p+q&worker=w%2F1", ""},
      {"release claim, empty worker", [](Client& k) {
         return ReleaseClaim(k, routeBytesCtx, "c/1", "").has_value(); },
       "DELETE", "/claims/c%2F1?worker=", ""},
      {"review escapes the id", [](Client& k) {
         // Same id as in the complete row below, but escaped; the pair fixes the difference
         // between the two routes.
         return ReviewTaskWithSHA(k, routeBytesCtx, "a/b", "approve", "abc", "none").has_value(); },
       "POST", "/tasks/a%2Fb/review", R"({"verdict":"approve","reviewedSha":"abc","lessons":"none"})", true},
      {"complete takes the id as given", [](Client& k) {
         // The body has two keys only: the other two fields of the completion are unset and must
         // not appear, while the empty lessons must.
         return CompleteTask(k, routeBytesCtx, "a/b", "ref", "").has_value(); },
       "POST", "/tasks/a/b/complete", R"({"resultRef":"ref","lessons":""})", true},
      {"claim takes the id as given", [](Client& k) {
         return ClaimTask(k, routeBytesCtx, "a/b", "W1").has_value(); },
       "POST", "/tasks/a/b/claim", R"({"worker":"W1"})", true},
      {"files take the id as given", [](Client& k) {
         return ListTaskFiles(k, routeBytesCtx, "a/b").has_value(); },
       "GET", "/tasks/a/b/files", ""},
      {"playbook, sorted keys", [](Client& k) {
         // TaskPlaybook returns WithError, which is read as a bool here in place of has_value. The
         // keys come out as max-bytes, role, stage, though stage is set first.
         return static_cast<bool>(TaskPlaybook(k, routeBytesCtx, "a/b", "review", "lead", 100)); },
       "GET", "/tasks/a%2Fb/playbook?max-bytes=100&role=lead&stage=review", ""},
      {"playbook, stage alone", [](Client& k) {
         // An empty role and a limit of 0 must leave no trace in the query.
         return static_cast<bool>(TaskPlaybook(k, routeBytesCtx, "T1", "execute", "", 0)); },
       "GET", "/tasks/T1/playbook?stage=execute", ""},
      {"runs, sorted keys", [](Client& k) { return Runs(k, routeBytesCtx, "p", "T", 9).has_value(); },
       "GET", "/runs?project=p&since=9&task=T", ""},
      {"runs, nothing set", [](Client& k) { return Runs(k, routeBytesCtx, "", "", 0).has_value(); },
       "GET", "/runs", ""},
      {"recover stalled, dry run, no body", [](Client& k) {
         return RecoverStalled(k, routeBytesCtx, "P1", true).has_value(); },
       "POST", "/tasks/P1/recover-stalled?dryRun=true", ""},
      {"fact, key always", [](Client& k) { return GetFact(k, routeBytesCtx, "p", "k 1").value_or("") == "v"; },
       "GET", "/facts?key=k+1&project=p", ""},
      {"wakes, only what is set", [](Client& k) {
         // Of the numbers 10, 0 and 3 the zero must be absent from the query, while 10 goes as
         // since and 3 as limit.
         return ListWakes(k, routeBytesCtx, "lead", 10, 0, 3).has_value(); },
       "GET", "/wakes?limit=3&role=lead&since=10", ""},
      {"would-claim, worker always", [](Client& k) {
         return WouldClaim(k, routeBytesCtx, "T1", "").has_value(); },
       "GET", "/tasks/T1/would-claim?worker=", ""},
  });
  // clang-format on
}

TEST(RouteBytes, ConditionHeadWants201) {
  FakeServer fake;
  // The answer is valid JSON with the wrong status, so only the status check can make the call
  // fail.
  fake.On("POST", "/tasks/R1/condition-heads", Answer::JSON(200, R"({"seq":1})"));
  Client c(fake.URL(), "");
  auto got = RecordConditionHead(c, routeBytesCtx, "R1", "a", "b", 2, "1 file");
  ASSERT_FALSE(got);
  // The error text is built from the method, the path, the received status and the raw body.
  EXPECT_EQ(got.Err.Message(), R"(POST /tasks/R1/condition-heads: 200: {"seq":1})");
  // The request did go out in full although the call failed, so its body can still be compared.
  EXPECT_EQ(fake.Requests().back().Body, R"({"from":"a","head":"b","commits":2,"diffstat":"1 file"})");

  // A second server and client give the same path a 201, which shows that the status alone decides
  // the outcome.
  FakeServer created;
  created.On("POST", "/tasks/R1/condition-heads", Answer::JSON(201, R"({"seq":3,"head":"b"})"));
  Client k(created.URL(), "");
  auto ok = RecordConditionHead(k, routeBytesCtx, "R1", "a", "b", 2, "");
  ASSERT_TRUE(ok) << ok.Err.Message();
  EXPECT_EQ(ok.Value.Seq, 3);
}

TEST(RouteBytes, GetTaskIsNotTheNotFoundError) {
  FakeServer fake;
  fake.On("GET", "/tasks", Answer::JSON(200, R"([{"id":"T1","brief":"b"}])"));
  Client c(fake.URL(), "");
  auto found = GetTask(c, routeBytesCtx, "T1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Brief, "b");
  // The listing succeeds and just lacks T2, so the error comes from the scan in GetTask and not
  // from an HTTP status.
  auto absent = GetTask(c, routeBytesCtx, "T2");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "task T2 not found");
  EXPECT_FALSE(base::Is(absent.error(), ErrNotFound()));
}

// Pins the text form of a JSON value: map keys sorted, lists in brackets separated by spaces, and
// null as <nil>.
TEST(GoValueText, AsPrintedWithPercentV) {
  // The keys are deliberately out of order. Of the duplicate b the later value y wins, and 1000000
  // prints as 1e+06.
  auto v = base::json::Parse(
      R"({"sent":2,"results":[{"status":"ok","target":"webhook"},{"error":"timeout","status":"error"}],)"
      R"("ratio":0.5,"big":1000000,"on":true,"none":null,"b":"x","b":"y"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(GoValueText(&*v),
            "map[b:y big:1e+06 none:<nil> on:true ratio:0.5 results:[map[status:ok target:webhook] "
            "map[error:timeout status:error]] sent:2]");
  // A key that is not there prints the same as a null value.
  EXPECT_EQ(GoValueText(v->Find("missing")), "<nil>");
  EXPECT_EQ(GoValueText(v->Find("sent")), "2");
}

// Adds the update pin and the config directory to the environment that the base fixture prepares,
// so the pin of the machine running the tests does not reach the heartbeat.
class HeartbeatBytes : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    const char* v = getenv("ZELTO_UPDATE_PIN");
    // The old value is copied before unsetenv, because the pointer from getenv may not outlive the
    // change. An unset variable is stored as nullopt, distinct from an empty one.
    saved_.emplace_back("ZELTO_UPDATE_PIN", v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv("ZELTO_UPDATE_PIN");
    setenv("ZELTO_CONFIG_DIR", home_.c_str(), 1);
  }
};

// Checks which heartbeat keys appear for three states of pin, version answer, tier and name. An
// unreadable pin with a failed /version drops both update keys, while no pin with a 404 reports
// pin 0 and source coordinator. In the channel case the reported source loses the user part of the
// URL and ends in cli.
TEST_F(HeartbeatBytes, KeysFollowWhatIsKnown) {
  const std::string version = version::Text();
  struct Case {
    std::string name;
    std::string pin_env;
    Answer version_answer;
    std::optional<int64_t> max_tier;
    std::string expected_name;
    std::string body;
    // clang-format off
  } cases[] = {
      {"no pin configured, a coordinator without /version", "", Answer::Text(404), std::nullopt, "",
       R"({"status":"idle","version":")" + version + R"(","updatePin":"0","updateSource":"coordinator"})"},
      {"a channel, a tier and a name", "1520",
       Answer::JSON(200, R"({"version":"v","updateUrl":"https://u:p@ch.example/zk/"})"), 3, "lead-seat",
       R"({"status":"working","version":")" + version +
       R"(","updatePin":"1520","updateSource":"https://ch.example/zk/cli","maxTier":3,"expectedName":"lead-seat"})"},
      {"an unreadable pin and an unknown source", "x", Answer::Text(500, "down"), std::nullopt, "",
       R"({"status":"idle","version":")" + version + R"("})"},
  };
  // clang-format on
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer fake;
    fake.On("GET", "/version", k.version_answer);
    fake.On("POST", "/workers/W/1/heartbeat", Answer::Text(204));
    // The environment outlives a single case, so an empty pin_env must actively unset the variable
    // rather than leave it alone.
    if (k.pin_env.empty()) {
      unsetenv("ZELTO_UPDATE_PIN");
    } else {
      setenv("ZELTO_UPDATE_PIN", k.pin_env.c_str(), 1);
    }
    Client c(fake.URL(), "tok");
    const std::string status = k.max_tier ? "working" : "idle";
    ASSERT_TRUE(Heartbeat(c, routeBytesCtx, "W/1", status, k.max_tier, k.expected_name).has_value());
    auto got = fake.Requests();
    // One GET of /version and then the heartbeat, also when /version answers 404 or 500. Because
    // of that order the heartbeat is at index 1.
    ASSERT_EQ(got.size(), 2u);
    // The slash in W/1 stays bare: Heartbeat does not escape the worker id.
    EXPECT_EQ(got[1].Target, "/workers/W/1/heartbeat");
    EXPECT_EQ(got[1].Body, k.body);
  }
}

}  // namespace
}  // namespace zk::cli
