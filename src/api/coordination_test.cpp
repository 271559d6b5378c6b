/*
 * Drives the coordination, settings and spend routes over HTTP against a test server and compares
 * statuses and bodies. Most checks are rows of CoordinationCase that Run sends in order, so later
 * rows can depend on what earlier ones stored. Where a test needs many rows, or data it does not
 * post itself, it seeds the store directly before Start. Count serves the checks on how many rows
 * came back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "store/claim/claim.h"
#include "store/events.h"
#include "store/fleet/wakes.h"
#include "store/fleet/workers.h"
#include "store/projects/facts.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// One request and what it must answer. Since "" switches a body check off, an empty body cannot be
// asserted: the 204 rows check the status alone.
struct CoordinationCase {
  std::string name, method, target, body;
  int status;
  std::string want;      // the whole body; "" = not checked
  std::string body_has;  // "" = not checked
};

zk::wire::DiagEntry diag(const std::string& event) {
  zk::wire::DiagEntry d;
  d.Event = event;
  return d;
}

// A ledger entry with only cost and time set, enough for the cost and runs views to have something
// to add up.
zk::wire::LedgerEntry spend(double cost, int64_t ts) {
  zk::wire::LedgerEntry l;
  l.Cost = cost;
  l.Ts = ts;
  return l;
}

class CoordinationTest : public ServerTest {
 protected:
  // Sends the cases in order, all with the same token. EXPECT rather than ASSERT lets the
  // remaining rows run after a failure, and the case name in the message tells which row it was.
  void Run(const std::vector<CoordinationCase>& cases, const std::string& token = "") {
    for (const CoordinationCase& c : cases) {
      Reply r = Send(c.method, c.target, token, c.body);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      if (!c.want.empty()) {
        EXPECT_EQ(r.body, c.want) << c.name;
      }
      if (!c.body_has.empty()) {
        EXPECT_THAT(r.body, HasSubstr(c.body_has)) << c.name;
      }
    }
  }

  static int Count(const std::string& body, const std::string& needle) {
    int n = 0;
    // Resumes one past the last match, so overlapping matches would count as well; the needles
    // used here are JSON keys that cannot overlap themselves.
    for (auto at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
    return n;
  }
};

// Pins down which lists answer null and which answer [], a difference clients can see, along with
// the defaults that the settings views give on a fresh store.
TEST_F(CoordinationTest, EmptyListsAnswerNullOrAnEmptyArray) {
  Start();
  Run({
      {"claims", "GET", "/claims", "", 200, "null\n", ""},
      {"facts", "GET", "/facts", "", 200, "null\n", ""},
      {"jobs", "GET", "/jobs", "", 200, "null\n", ""},
      {"runs", "GET", "/runs", "", 200, "null\n", ""},
      {"diag", "GET", "/diag", "", 200, "[]\n", ""},
      {"wakes", "GET", "/wakes", "", 200, "[]\n", ""},
      {"frontier", "GET", "/frontier", "", 200, "{\"mode\":\"auto\"}\n", ""},
      {"cost", "GET", "/cost", "", 200, "{\"frontierAvoided\":0,\"frontierSpent\":0,\"byDay\":null}\n", ""},
      {"enroll", "GET", "/enroll", "", 200,
       "{\"capabilities\":[\"can-execute\"],\"frontierRefInPerMtok\":3,\"frontierRefOutPerMtok\":15,"
       "\"pollIntervalSec\":3,\"heartbeatIntervalSec\":30,\"workerStaleTtlSec\":300,\"frontierEndpoints\":null}\n",
       ""},
  });
}

// The rows build on each other: c1 must exist before its id is refused a second time, and must
// survive the release tried in w2's name before w1 can release it. Records sent without a project
// are found again under "default".
TEST_F(CoordinationTest, ClaimsFactsAndJobs) {
  Start();
  Run({
      {"claim", "POST", "/claims", R"({"id":"c1","worker":"w1","paths":["src/"],"created":5})", 200,
       "{\"id\":\"c1\"}\n", ""},
      {"the same id again", "POST", "/claims", R"({"id":"c1","worker":"w1"})", 500, "", "create claim: "},
      {"a new id", "POST", "/claims", R"({"worker":"w2","project":"p"})", 200, "", "{\"id\":\""},
      {"claims of a project", "GET", "/claims?project=p", "", 200, "", "\"worker\":\"w2\""},
      {"release without worker", "DELETE", "/claims/c1", "", 400, "missing worker\n", ""},
      {"another seat's claim", "DELETE", "/claims/c1?worker=w2", "", 404, "release claim \"c1\" by \"w2\"\n", ""},
      {"still there", "GET", "/claims?project=default", "", 200, "", "\"id\":\"c1\""},
      {"own claim", "DELETE", "/claims/c1?worker=w1", "", 204, "", ""},

      {"fact", "PUT", "/facts", R"({"key":"k","value":"v1","updated":9})", 204, "", ""},
      {"fact of p", "PUT", "/facts", R"({"project":"p","key":"k","value":"v2"})", 204, "", ""},
      {"one value of default", "GET", "/facts?key=k", "", 200, "{\"value\":\"v1\"}\n", ""},
      {"one value of p", "GET", "/facts?key=k&project=p", "", 200, "{\"value\":\"v2\"}\n", ""},
      {"no such fact", "GET", "/facts?key=nope", "", 404, "fact not found\n", ""},
      {"fact body", "PUT", "/facts", "[]", 400, "", "cannot unmarshal array"},

      {"job", "POST", "/jobs", R"({"name":"j1","host":"h1","schedule":"@daily"})", 204, "", ""},
      {"job elsewhere", "POST", "/jobs", R"({"name":"j2","host":"h2","project":"p"})", 204, "", ""},
      {"jobs of a host", "GET", "/jobs?host=h1", "", 200, "", "\"name\":\"j1\",\"project\":\"default\""},
      {"jobs of nothing", "GET", "/jobs?host=h3", "", 200, "null\n", ""},
      {"delete a job", "DELETE", "/jobs/j1", "", 204, "", ""},
      {"delete it again", "DELETE", "/jobs/j1", "", 404, "delete job \"j1\"\n", ""},
  });
  // The key k was set in default and in p. A listing without a project spans both, and neither
  // write replaced the other, hence two.
  Reply facts = Send("GET", "/facts", "", "");
  EXPECT_EQ(Count(facts.body, "\"key\":\"k\""), 2) << facts.body;
}

TEST_F(CoordinationTest, DiagnosticsAndWakes) {
  auto& st = *store_;
  // 250 entries, e0 to e249, are more than the 200 that a request without a usable limit returns,
  // so the table below can tell that default from the full set.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(zk::store::AppendDiag(st, ctx_, diag("e" + std::to_string(i))).has_value());
  }
  ASSERT_TRUE(zk::store::RecordWake(st, ctx_, "lead", "fired", "d").has_value());
  // Set before Start so that the server comes up with authentication on; the role check at the end
  // depends on it.
  options_.AuthEnabled = true;
  std::string admin = Token("admin"), runner = Token("runner");
  Start();
  // A limit that is zero, negative or not a number gives the default 200, while 5000 gives all
  // 250, which shows that 200 is a default and not a ceiling. An unparsable since does not disturb
  // a valid limit.
  for (auto [target, rows] : std::vector<std::pair<std::string, int>>{{"/diag", 200},
                                                                      {"/diag?limit=0", 200},
                                                                      {"/diag?limit=abc", 200},
                                                                      {"/diag?limit=-3", 200},
                                                                      {"/diag?limit=5000", 250},
                                                                      {"/diag?limit=7", 7},
                                                                      {"/diag?since=abc&limit=3", 3}}) {
    Reply r = Send("GET", target, admin, "");
    EXPECT_EQ(r.status, 200) << target;
    // Counts entries by a key that each one carries once.
    EXPECT_EQ(Count(r.body, "\"component\""), rows) << target;
  }
  // The last entry written comes back first, so limit=1 must give e249.
  Reply newest = Send("GET", "/diag?limit=1", admin, "");
  EXPECT_THAT(newest.body, HasSubstr("\"event\":\"e249\""));
  // Run with the runner token: a runner may add diagnostics and read wakes, though the last check
  // below shows that it may not read diagnostics.
  Run(
      {
          {"ingest", "POST", "/diag", R"({"id":99,"event":"x","detail":"  a   b  "})", 204, "", ""},
          {"ingest body", "POST", "/diag", "nope", 400, "", "invalid character"},
          {"wakes", "GET", "/wakes", "", 200, "", "[{\"Role\":\"lead\",\"Ts\":"},
          {"an unparsable since counts as absent", "GET", "/wakes?since=abc&until=-1", "", 200, "",
           "\"Decision\":\"fired\",\"Detail\":\"d\""},
          {"another role", "GET", "/wakes?role=qa", "", 200, "[]\n", ""},
      },
      runner);
  // The entry just posted is now the newest. Its detail, sent as "  a   b  ", comes back with the
  // blanks collapsed to "a b", and the id 99 from the body was not taken over.
  Reply latest = Send("GET", "/diag?limit=1", admin, "");
  EXPECT_THAT(latest.body, HasSubstr("\"event\":\"x\""));
  EXPECT_THAT(latest.body, HasSubstr("\"detail\":\"a b\""));
  EXPECT_THAT(latest.body, ::testing::Not(HasSubstr("\"id\":99")));
  EXPECT_EQ(Send("GET", "/diag", runner, "").status, 403);
}

TEST_F(CoordinationTest, FrontierEnrollCostAndRuns) {
  // Cost 0.5 at time 3, which lies after the since=-5 used below and so must show up in both cost
  // and runs.
  ASSERT_TRUE(zk::store::AddLedger(*store_, ctx_, spend(0.5, 3)).has_value());
  // Set ahead of the enroll rows, which store an apiKey and read it back.
  store_->SetSecretKey(std::string(32, 'k'));
  Start();
  // Order matters again: "unchanged" shows that the refused "ON" left the earlier "off" in place.
  // Unlike the diagnostics routes, cost and runs answer 400 to a since that is not a whole number,
  // but accept a sign; the plus is sent as %2B because a bare + in a query can be read as a space.
  Run({
      {"off with spaces", "POST", "/frontier", R"({"mode":"  off "})", 200, "{\"mode\":\"off\"}\n", ""},
      {"capitals", "POST", "/frontier", R"({"mode":"ON"})", 400, "invalid frontier mode \"ON\" (want off|on|auto)\n",
       ""},
      {"unchanged", "GET", "/frontier", "", 200, "{\"mode\":\"off\"}\n", ""},
      {"enroll", "PUT", "/enroll",
       R"({"capabilities":["can-execute"],"frontierEndpoints":[{"provider":"anthropic","apiKey":"sk-enroll-1"}]})", 204,
       "", ""},
      {"keys in the clear", "GET", "/enroll", "", 200, "", "\"apiKey\":\"sk-enroll-1\""},
      {"an empty list stays a list", "PUT", "/enroll", R"({"frontierEndpoints":[]})", 204, "", ""},
      {"read back", "GET", "/enroll", "", 200, "", "\"frontierEndpoints\":[]"},
      {"signed since", "GET", "/cost?since=-5", "", 200, "", "\"frontierSpent\":0.5"},
      {"plus sign", "GET", "/cost?since=%2B5", "", 200, "", ""},
      {"fraction", "GET", "/cost?since=1.5", "", 400, "invalid 'since' parameter\n", ""},
      {"runs fraction", "GET", "/runs?since=x", "", 400, "invalid 'since' parameter\n", ""},
      {"runs", "GET", "/runs?since=-5", "", 200, "", "\"cost\":0.5"},
      {"runs of a project", "GET", "/runs?project=nope", "", 200, "null\n", ""},
  });
}

}  // namespace
}  // namespace zk::api
