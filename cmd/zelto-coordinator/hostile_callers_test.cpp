// A real zelto-coordinator with authentication, tried as an attacker would:
// oversized bodies, gateway calls that hang up on a silent model, endpoint
// addresses that lead back to the coordinator, and negative spend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/fakemodel_test.h"
#include "api/http.h"
#include "api/server.h"
#include "base/scope.h"
#include "coordinator_run_test.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"
#include "raw_request_test.h"
#include "silent_server_test.h"
#include "store/access/tokens.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zk::httpd::testing::RawClient;
using zk::httpd::testing::RawReply;
using Clock = std::chrono::steady_clock;

// Long enough for any answer on a loaded machine; only a broken server
// makes a test wait it out.
using zk::coordinator::testing::kPatience;
using zk::coordinator::testing::RequestHead;
using zk::coordinator::testing::WithBody;

// A kilobyte count of /proc/<pid>/status ("VmRSS", "VmHWM"), in bytes.
long long procBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

std::string chunk(const std::string& bytes) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

class HostileCallers : public zk::coordinator::testing::CoordinatorRun {
 protected:
  // The coordinator with authentication, and an admin, a user and a runner
  // token minted in its database before it starts. No rate limit: each
  // request must reach what it attacks.
  void LaunchAuth(const std::vector<std::string>& extra_env = {}) {
    {
      auto st = zk::store::Store::Open(db_);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      zk::base::Context ctx;
      for (auto [role, token] : {std::pair{"admin", &admin_}, {"user", &user_}, {"runner", &runner_}}) {
        auto issued = zk::store::CreateToken(**st, ctx, std::string(role) + "-of-test", role, "");
        ASSERT_TRUE(issued.has_value()) << issued.error().Message();
        *token = issued->Secret;
      }
    }
    Launch({"-auth", "-rate-limit", "0"}, extra_env);
    ASSERT_TRUE(Eventually([&] { return Status("GET", "/healthz", "") == 200; }, kPatience)) << Log();
  }
  httplib::Result Call(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& body = "") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kPatience);
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    if (method == "GET") return client.Get(path, headers);
    return client.Post(path, headers, body, "application/json");
  }
  int Status(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "") {
    auto r = Call(method, path, token, body);
    return r ? r->status : 0;
  }
  std::string RegisterEndpoint(const std::string& provider, const std::string& address, const std::string& model,
                               int want = 200) {
    auto r = Call("POST", "/endpoints", admin_,
                  R"({"provider":")" + provider + R"(","address":")" + address + R"(","model":")" + model +
                      R"(","available":true,"costInPerMtok":2,"costOutPerMtok":4})");
    EXPECT_TRUE(r) << address;
    if (!r) return "";
    EXPECT_EQ(r->status, want) << address << ": " << r->body;
    return r->body;
  }

  // A token of role minted by the admin through the API.
  std::string Mint(const std::string& name, const std::string& role) {
    auto r = Call("POST", "/tokens", admin_, R"({"name":")" + name + R"(","role":")" + role + R"("})");
    EXPECT_TRUE(r && r->status == 200) << name << ": " << (r ? r->body : "no answer");
    if (!r) return "";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("secret", "") : "";
  }

  // A field of a JSON answer to a call that must succeed.
  std::string Field(const httplib::Result& r, const std::string& key) {
    EXPECT_TRUE(r && r->status == 200) << key << ": " << (r ? r->body : "no answer");
    if (!r) return "";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() && j.contains(key) ? j[key].is_string() ? j[key].get<std::string>() : j[key].dump() : "";
  }
  // A worker seat registered under token; its id.
  std::string Seat(const std::string& token, const std::string& name) {
    return Field(Call("POST", "/workers/register", token, R"({"name":")" + name + R"("})"), "id");
  }
  // A task the admin adds to project; its id.
  std::string AddTask(const std::string& project) {
    return Field(Call("POST", "/tasks", admin_, R"({"brief":"work","project":")" + project + R"("})"), "id");
  }

  std::string admin_, user_, runner_;
};

// ---- each attack is refused, and what it aimed at stays as it was ----

TEST_F(HostileCallers, EachAttackIsRefusedAndLeavesTheStateAsItWas) {
  LaunchAuth();
  zk::coordinator::testing::SilentServer own_loopback;  // where the coordinator's own host would be reached
  const std::string own_port = std::to_string(port_);
  struct Row {
    std::string name;
    std::function<RawReply()> attack;
    int status;
    std::string says;
    std::string state;  // a query whose answer the refusal leaves as it was
  };
  auto raw = [&](const std::string& head, const std::vector<std::string>& pieces = {}) {
    return [this, head, pieces] {
      RawClient c(port_, kPatience);
      c.Send(head);
      for (const std::string& p : pieces) {
        if (!c.Send(p)) break;  // refused midway: the answer is waiting
      }
      return c.Read();
    };
  };
  const std::string mib(1 << 20, 'x');
  auto post = [&](const std::string& path, const std::string& token, const std::string& body) {
    return raw(WithBody("POST", path, token, body));
  };
  std::vector<Row> rows = {
      // Bodies past the route's cap: refused before they are read.
      {"a login body announced at 60 MiB, none of it sent",
       raw(RequestHead("POST", "/login", "", "Content-Length: 62914560\r\n")), 413, "request body too large",
       "SELECT COUNT(*) FROM auth_tokens"},
      {"a chunked login body past 1 MiB",
       raw(RequestHead("POST", "/login", "", "Transfer-Encoding: chunked\r\n"),
           {chunk(mib.substr(0, 600000)), chunk(mib.substr(0, 600000)), chunk(mib)}),
       413, "request body too large", "SELECT COUNT(*) FROM auth_tokens"},
      {"a task whose request passes 4 MiB", raw(RequestHead("POST", "/tasks", user_, "Content-Length: 4194305\r\n")),
       413, "request body too large", "SELECT COUNT(*) FROM tasks"},
      {"a chat request past the gateway's 4 MiB",
       raw(RequestHead("POST", "/v1/chat/completions", user_, "Transfer-Encoding: chunked\r\n"),
           {chunk(mib), chunk(mib), chunk(mib), chunk(mib), chunk("x")}),
       413, "request body too large", "SELECT COUNT(*) FROM ledger"},
      // Endpoint addresses that lead back to the coordinator's own routes.
      {"an endpoint address with a query",
       post("/endpoints", admin_,
            R"({"provider":"ollama","model":"m","address":"http://[::ffff:7f00:1]:)" + own_port + R"(/tasks?x="})"),
       400, "invalid endpoint address", "SELECT COUNT(*) FROM endpoints"},
      {"an endpoint address with a fragment",
       post("/endpoints", admin_, R"({"provider":"ollama","model":"m","address":"http://10.1.2.3:11434/v1#x"})"), 400,
       "invalid endpoint address", "SELECT COUNT(*) FROM endpoints"},
      {"an endpoint address with user information",
       post("/endpoints", admin_, R"({"provider":"ollama","model":"m","address":"http://u:p@10.1.2.3:11434"})"), 400,
       "invalid endpoint address", "SELECT COUNT(*) FROM endpoints"},
      // Negative spend from a runner.
      {"a ledger row with negative input tokens",
       post("/ledger", runner_, R"({"taskId":"t","stage":"execute","tokensIn":-1000000,"tokensOut":5})"), 400,
       "negative tokensIn", "SELECT COUNT(*) FROM ledger"},
      {"a ledger row with a negative cost",
       post("/ledger", runner_, R"({"taskId":"t","stage":"execute","cost":-999.99})"), 400, "negative cost",
       "SELECT COUNT(*) FROM ledger"},
      {"a ledger row with negative cache tokens",
       post("/ledger", runner_, R"({"taskId":"t","stage":"execute","cacheReadTokens":-1})"), 400,
       "negative cacheReadTokens", "SELECT COUNT(*) FROM ledger"},
      {"a ledger row with a negative frontier cost",
       post("/ledger", runner_, R"({"taskId":"t","stage":"execute","frontierEquivCost":-1})"), 400,
       "negative frontierEquivCost", "SELECT COUNT(*) FROM ledger"},
      // Absurd spend from a runner, which would swamp every total.
      {"a ledger row with the most input tokens a count holds",
       post("/ledger", runner_, R"({"taskId":"t","stage":"execute","tokensIn":9223372036854775807})"), 400,
       "tokensIn 9223372036854775807 is more than one ledger row may book (1000000000)", "SELECT COUNT(*) FROM ledger"},
      {"a ledger row with a billion and one cache tokens",
       post("/ledger", runner_, R"({"taskId":"t","stage":"execute","cacheWriteTokens":1000000001})"), 400,
       "cacheWriteTokens 1000000001 is more than one ledger row may book", "SELECT COUNT(*) FROM ledger"},
      {"a ledger row costing 1e308", post("/ledger", runner_, R"({"taskId":"t","stage":"execute","cost":1e308})"), 400,
       "cost 1e+308 is more than one ledger row may book (1e+06 USD)", "SELECT COUNT(*) FROM ledger"},
      {"a ledger row with a frontier cost of 1e300",
       post("/ledger", runner_, R"({"taskId":"t","stage":"execute","frontierEquivCost":1e300})"), 400,
       "frontierEquivCost 1e+300 is more than one ledger row may book", "SELECT COUNT(*) FROM ledger"},
  };
  // The coordinator's own host in every spelling: registered (the shape is
  // sound), never called.
  const std::string silent_port = own_loopback.URL().substr(own_loopback.URL().rfind(':') + 1);
  for (const std::string host : {"[::ffff:7f00:1]", "[::ffff:127.0.0.1]", "2130706433", "127.1", "0x7f000001",
                                 "0177.0.0.1", "localhost", "0.0.0.0", "0", "[::]", "[::1]"}) {
    const std::string model = "own-" + host;
    rows.push_back({"the coordinator's host as " + host + ", called through the gateway",
                    [this, host, model, silent_port] {
                      RegisterEndpoint("ollama", "http://" + host + ":" + silent_port, model);
                      RegisterEndpoint("openai-images", "http://" + host + ":" + silent_port, model);
                      const std::string body = R"({"model":")" + model + R"(","prompt":"p"})";
                      RawClient images(port_, kPatience);
                      images.Send(WithBody("POST", "/v1/images/generations", user_, body));
                      RawReply refused = images.Read();
                      EXPECT_EQ(refused.status, 503) << refused.body;
                      RawClient chat(port_, kPatience);
                      chat.Send(WithBody("POST", "/v1/chat/completions", user_, body));
                      return chat.Read();
                    },
                    503, "no reachable model in the pool", "SELECT COUNT(*) FROM ledger"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = Scalar(row.state);
    const RawReply r = row.attack();
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(row.says));
    if (r.status == 413) {
      EXPECT_EQ(r.Header("Connection"), "close");
    }
    EXPECT_EQ(Scalar(row.state), before);
  }
  EXPECT_TRUE(own_loopback.Requests().empty()) << ::testing::PrintToString(own_loopback.Requests());
  // What the refusals do not refuse still goes through: the runner's own
  // task's rows at the bounds.
  const std::string seat = Seat(runner_, "bounds-seat");
  const std::string held = AddTask("default");
  ASSERT_EQ(Field(Call("GET", "/next?worker=" + seat, runner_), "id"), held);
  EXPECT_EQ(Status("POST", "/ledger", runner_, R"({"taskId":")" + held + R"(","stage":"execute","tokensIn":0})"), 204);
  EXPECT_EQ(Status("POST", "/ledger", runner_,
                   R"({"taskId":")" + held +
                       R"(","stage":"execute","tokensIn":1000000000,"tokensOut":1000000000,"cost":1e6})"),
            204);
  // An upload keeps no cap of the JSON routes': it streams to disk.
  EXPECT_EQ(Status("POST", "/files?name=big.bin", user_, std::string(std::size_t{8} << 20, 'b')), 200);
}

// A runner books spend only for its own seats' work: a task one of its
// workers holds or claimed, or an endpoint one of them registered. Another
// seat's task, a queued task and another's endpoint are refused naming the
// task and its worker, and the project's budget is left as it was.
TEST_F(HostileCallers, ARunnerBooksSpendOnlyForItsOwnSeatsWork) {
  LaunchAuth();
  const std::string other = Mint("other-seat", "runner");
  ASSERT_EQ(Status("POST", "/projects", admin_, R"({"name":"p"})"), 204);
  ASSERT_EQ(Status("POST", "/budget", admin_, R"({"project":"p","monthlyLimit":10,"hardStop":true})"), 200);
  const std::string mine = Seat(runner_, "my-seat");
  const std::string theirs = Seat(other, "their-seat");
  const std::string their_task = AddTask("p");
  ASSERT_EQ(Field(Call("GET", "/next?worker=" + theirs, other), "id"), their_task);
  const std::string queued = AddTask("p");
  const std::string their_endpoint = Field(
      Call("POST", "/endpoints", other,
           R"({"provider":"ollama","address":"http://10.9.9.9:11434","model":"m","workerId":")" + theirs + R"("})"),
      "id");
  const std::string my_endpoint =
      Field(Call("POST", "/endpoints", runner_,
                 R"({"provider":"ollama","address":"http://10.9.9.8:11434","model":"m","workerId":")" + mine + R"("})"),
            "id");
  auto row = [](const std::string& task, const std::string& endpoint) {
    return R"({"taskId":")" + task + R"(","endpointId":")" + endpoint + R"(","stage":"execute","cost":999999})";
  };
  struct Row {
    std::string name, token, body;
    int status;
    std::string says;
  };
  const std::vector<Row> refused = {
      {"another seat's claimed task", runner_, row(their_task, ""), 403,
       "task " + their_task + " is held by worker " + theirs + ", and no worker registered under this token"},
      {"a queued task", runner_, row(queued, ""), 403, "task " + queued + " is held by no worker"},
      {"a task that does not exist", runner_, row("no-such-task", ""), 403, "task no-such-task does not exist"},
      {"another seat's endpoint, no task", runner_, row("", their_endpoint), 403,
       "endpoint " + their_endpoint + " belongs to worker " + theirs},
      {"neither task nor endpoint", runner_, row("", ""), 403, "a ledger row names its task"},
  };
  const std::string ledger_before = Scalar("SELECT COUNT(*) FROM ledger");
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name);
    auto answer = Call("POST", "/ledger", r.token, r.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status) << answer->body;
    EXPECT_THAT(answer->body, HasSubstr(r.says));
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ledger"), ledger_before);
  auto budget = Call("GET", "/budget?project=p", admin_);
  ASSERT_TRUE(budget);
  EXPECT_EQ(nlohmann::json::parse(budget->body, nullptr, false).value("gateSpendCalendarMonth", -1.0), 0.0)
      << budget->body;
  EXPECT_THAT(Log(), HasSubstr("ledger: REFUSED a row for task " + their_task));

  // The holder books, and still may once it has given the task back (its
  // claim is recorded); an admin books for any task; a seat books its own
  // endpoint's rows without a task.
  const std::vector<Row> booked = {
      {"the holder", other, row(their_task, their_endpoint), 204, ""},
      {"an admin for a queued task", admin_, row(queued, ""), 204, ""},
      {"a seat's own endpoint, no task", runner_, row("", my_endpoint), 204, ""},
  };
  for (const Row& r : booked) EXPECT_EQ(Status("POST", "/ledger", r.token, r.body), r.status) << r.name;
  ASSERT_EQ(Status("POST", "/tasks/" + their_task + "/release?worker=" + theirs, other), 204);
  EXPECT_EQ(Status("POST", "/ledger", other, row(their_task, "")), 204) << "a claim it held";
  EXPECT_EQ(Status("POST", "/ledger", runner_, row(their_task, "")), 403) << "released, still not the caller's";
}

// An endpoint that reports negative usage books zero, and one that reports
// more than a row may book books the bound; each says so in the log.
TEST_F(HostileCallers, UpstreamUsageOutOfBoundsIsBookedWithinThemWithALogLine) {
  LaunchAuth();
  struct Row {
    std::string model, usage, booked, logged;
  };
  const std::vector<Row> rows = {
      {"negative", R"({"prompt_tokens":-1000000,"completion_tokens":5})", "0 5 1",
       "reported negative usage (-1000000 in, 5 out); booked as 0"},
      {"boundless", R"({"prompt_tokens":9223372036854775807,"completion_tokens":9223372036854775807})",
       "1000000000 1000000000 1",
       "reported usage of 9223372036854775807 in, 9223372036854775807 out; booked at the bound (1000000000 tokens, "
       "1e+06 USD)"},
  };
  std::map<std::string, std::string> usage_of;
  for (const Row& row : rows) usage_of[row.model] = row.usage;
  httplib::Server upstream;
  upstream.Post("/v1/chat/completions", [&usage_of](const httplib::Request& req, httplib::Response& res) {
    const std::string model = nlohmann::json::parse(req.body).value("model", "");
    res.set_content(R"({"choices":[],"usage":)" + usage_of[model] + "}", "application/json");
  });
  const int port = upstream.bind_to_any_port("127.0.0.2");
  std::thread serving([&] { upstream.listen_after_bind(); });
  // Stopped and joined however the test ends, a failed assertion included.
  const zk::base::ScopeGuard stop([&] {
    upstream.stop();
    serving.join();
  });
  ASSERT_TRUE(Eventually([&] { return upstream.is_running(); }, kPatience));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    const std::string id =
        nlohmann::json::parse(RegisterEndpoint("ollama", "http://127.0.0.2:" + std::to_string(port), row.model))
            .value("id", "");
    auto r = Call("POST", "/v1/chat/completions", user_, R"({"model":")" + row.model + R"(","messages":[]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(Scalar("SELECT tokens_in || ' ' || tokens_out || ' ' || (cost >= 0 AND cost <= 1e6) FROM ledger "
                     "WHERE stage = 'api-chat' AND endpoint_id = '" +
                     id + "'"),
              row.booked);
    EXPECT_TRUE(Eventually([&] { return Log().find(row.logged) != std::string::npos; }, kPatience)) << Log();
  }
  // The totals stay whole numbers a reader can take.
  EXPECT_EQ(Status("GET", "/metrics", admin_), 200);
  EXPECT_EQ(Status("GET", "/cost", admin_), 200);
}

// Rows booked before the bounds (by an older build, or by hand) are read as
// the bound: no sum overflows and no total is a number JSON cannot carry.
TEST_F(HostileCallers, SpendStoredBeyondTheBoundsBreaksNoRead) {
  LaunchAuth();
  Task("t1", "done", "");
  SQL("INSERT INTO budget (project, pool, monthly_limit, alert_pct, hard_stop) VALUES ('default', 'api_credit', 100, "
      "80, 0)");
  for (int i = 0; i < 3; ++i) {
    SQL("INSERT INTO ledger (task_id, endpoint_id, stage, tokens_in, tokens_out, cache_read_tokens, "
        "cache_write_tokens, model, cost, frontier_equiv_cost, ts, local) VALUES ('t1', '', 'execute', "
        "9223372036854775807, 9223372036854775807, 9223372036854775807, 9223372036854775807, 'm', 1e308, 9e999, "
        "strftime('%s','now'), 1)");
  }
  SQL("INSERT INTO ledger (task_id, stage, tokens_in, cost, ts) VALUES ('', 'api-chat', -5, -1e308, "
      "strftime('%s','now'))");
  for (const std::string path :
       {"/metrics", "/cost", "/runs", "/runs?task=t1", "/stats", "/budget?project=default", "/budget/pool",
        "/budget/attribution?from=2000-01-01T00:00:00Z&to=2100-01-01T00:00:00Z", "/status", "/tasks"}) {
    SCOPED_TRACE(path);
    auto r = Call("GET", path, admin_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_THAT(r->body, Not(HasSubstr("unsupported value")));
    EXPECT_THAT(r->body, Not(HasSubstr("overflow")));
  }
  auto cost = Call("GET", "/cost", admin_);
  ASSERT_TRUE(cost);
  const auto summary = nlohmann::json::parse(cost->body);
  EXPECT_EQ(summary.value("frontierSpent", 0.0), 3e6);
  EXPECT_EQ(summary.value("frontierAvoided", 0.0), 3e6);
  auto runs = Call("GET", "/runs?task=t1", admin_);
  ASSERT_TRUE(runs);
  for (const auto& run : nlohmann::json::parse(runs->body)) {
    EXPECT_EQ(run.value("tokensIn", int64_t{0}), 1000000000);
    EXPECT_EQ(run.value("cost", 0.0), 1e6);
  }
  auto metrics = Call("GET", "/metrics", admin_);
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body,
              HasSubstr(R"(zelto_ledger_tokens_in_total{project="default",stage="execute"} 3000000000)"));
}

// ---- memory: maximal bodies on every public route ----

// Reads whether fd has bytes (or its end) within d.
bool readable(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
}

TEST_F(HostileCallers, MaximalBodiesOnEveryPublicRouteCostLittleMemory) {
  // An AddressSanitizer build keeps freed memory in a quarantine of 256 MiB,
  // which would be counted as growth; other builds ignore the setting.
  LaunchAuth({"ASAN_OPTIONS=quarantine_size_mb=0"});
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/login"},
      {"POST", "/signup"},
      {"POST", "/logout"},
      {"POST", "/saml/acs"},
      {"GET", "/session"},
      {"GET", "/saml/metadata"},
      {"GET", "/saml/login"},
      {"GET", "/sso/login"},
      {"GET", "/sso/callback"},
      {"GET", "/healthz"},
      {"GET", "/metrics"},
      {"GET", "/app"},
      {"GET", "/my"},
      {"GET", "/manifest.webmanifest"},
      {"GET", "/sw.js"},
      {"GET", "/icon.svg"},
      {"GET", "/update/manifest"},
      {"GET", "/install.sh"},
  };
  constexpr int kConcurrent = 8;
  constexpr long long kGrowthLimit = 200LL << 20;
  const std::size_t cap = zk::api::kJSONBodyCap;
  // A JSON object of exactly the cap, as a login or sign-up would decode it.
  const std::string head = R"({"username":")", tail = R"(","password":"p"})";
  const std::string at_cap = head + std::string(cap - head.size() - tail.size(), 'u') + tail;
  struct Framing {
    std::string name;
    std::function<void(RawClient&, const std::string& head)> send;
    bool posts_only;  // a body past the cap, where a handler would read one
  };
  // Sends a body in pieces until the answer is in: a refused one is not read.
  auto send_over = [](RawClient& c, const std::string& piece, std::size_t pieces) {
    for (std::size_t i = 0; i < pieces && !readable(c.Fd(), 0ms); ++i) {
      if (!c.Send(piece)) break;
    }
  };
  const std::string mib(1 << 20, 'x');
  const std::vector<Framing> framings = {
      {"the cap, announced",
       [&](RawClient& c, const std::string& h) {
         c.Send(h + "Content-Length: " + std::to_string(cap) + "\r\n\r\n" + at_cap);
       },
       false},
      {"the cap, chunked",
       [&](RawClient& c, const std::string& h) {
         c.Send(h + "Transfer-Encoding: chunked\r\n\r\n" + chunk(at_cap) + "0\r\n\r\n");
       },
       false},
      {"64 MiB, announced and sent",
       [&](RawClient& c, const std::string& h) {
         c.Send(h + "Content-Length: " + std::to_string(64 << 20) + "\r\n\r\n");
         send_over(c, mib, 64);
       },
       true},
      {"64 MiB, chunked",
       [&](RawClient& c, const std::string& h) {
         c.Send(h + "Transfer-Encoding: chunked\r\n\r\n");
         send_over(c, chunk(mib), 64);
       },
       true},
  };
  // Each route answered once first, so that what is built on first use
  // counts in the baseline.
  for (const auto& [method, path] : routes) Status(method, path, "");
  const long long before = procBytes(pid_, "VmRSS");
  ASSERT_GT(before, 0);
  for (const Framing& f : framings) {
    SCOPED_TRACE(f.name);
    std::atomic<int> answered{0};
    int sent = 0;
    std::vector<std::thread> callers;
    for (const auto& [method, path] : routes) {
      if (f.posts_only && method != "POST") continue;
      for (int i = 0; i < kConcurrent; ++i, ++sent) {
        callers.emplace_back([&, method, path] {
          RawClient c(port_, kPatience);
          f.send(c, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n");
          if (c.Read().status != 0) ++answered;
        });
      }
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(answered.load(), sent);
    const long long peak = procBytes(pid_, "VmHWM");
    EXPECT_LT(peak - before, kGrowthLimit) << "peak " << peak << " over " << before;
  }
  EXPECT_LT(procBytes(pid_, "VmRSS") - before, kGrowthLimit);
  EXPECT_EQ(Status("GET", "/healthz", ""), 200);
}

// ---- slow bodies ----

// Hundreds of a user's uploads from one address, each declaring a body and
// trickling it after its first 64 KiB: the address and the user hold their
// shares of the handlers waiting on a body, the rest are told at once to come back, an
// admin on another address is answered within two seconds all along, and
// the trickled bodies are cut with 408.
TEST_F(HostileCallers, HundredsOfTrickledUploadsFromOneAddressLeaveTheAdminAnswered) {
  LaunchAuth();
  constexpr int kBodies = 300;
  constexpr std::size_t kDeclared = 1000000;
  // The admin's failure deadline: far above its usual time.
  constexpr auto kOtherCaller = 2s;
  // The address's share of the handlers waiting on a body, or the user's share of uploads if less.
  const std::size_t held_at_most = std::min(zk::httpd::kWorkers / zk::httpd::kStreamedBodyShareOf,
                                            static_cast<std::size_t>(zk::api::kMaxUploadsPerCaller));
  auto admin_lists_tasks = [&] {
    const auto sent = Clock::now();
    RawClient c(port_, kOtherCaller, "127.0.0.1");
    EXPECT_TRUE(c.Send(RequestHead("GET", "/tasks", admin_, "")));
    const RawReply r = c.Read();
    EXPECT_EQ(r.status, 200) << "GET /tasks got no answer within " << kOtherCaller.count() << " s";
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
  };
  long long quiet_ms = 0;
  for (int i = 0; i < 3; ++i) quiet_ms = std::max(quiet_ms, admin_lists_tasks());
  const long long rss_before = procBytes(pid_, "VmRSS");

  std::vector<std::unique_ptr<RawClient>> slow;
  const std::string first(64 << 10, 'u');
  for (int i = 0; i < kBodies; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_, kPatience, "127.0.0.2"));
    ASSERT_TRUE(slow.back()->Send(
        RequestHead("POST", "/files?name=slow.bin", user_, "Content-Length: " + std::to_string(kDeclared) + "\r\n") +
        first));
  }
  std::vector<bool> answered(slow.size(), false);
  std::size_t busy = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        for (std::size_t i = 0; i < slow.size(); ++i) {
          if (answered[i] || !readable(slow[i]->Fd(), 0ms)) continue;
          answered[i] = true;
          const RawReply r = slow[i]->Read();
          // Past the user's share of uploads (429), or while its network's places are full (503).
          EXPECT_TRUE(r.status == 429 || r.status == 503) << r.status << " " << r.body;
          EXPECT_EQ(r.Header("Retry-After"), r.status == 429 ? "5" : "1");
          ++busy;
        }
        return busy >= kBodies - held_at_most;
      },
      kPatience))
      << busy << " of " << kBodies << " told to come back";

  // A byte a second to each held body: never a stall, far below the least rate.
  std::vector<RawClient*> held;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (!answered[i]) held.push_back(slow[i].get());
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling.load()) {
      for (RawClient* c : held) c->Send("u");
      for (int t = 0; t < 10 && trickling.load(); ++t) std::this_thread::sleep_for(100ms);
    }
  });
  const zk::base::ScopeGuard stop_trickling([&] {
    trickling = false;
    if (trickler.joinable()) trickler.join();
  });
  long long trickled_ms = 0;
  for (int i = 0; i < 3; ++i) trickled_ms = std::max(trickled_ms, admin_lists_tasks());
  const long long rss_held = procBytes(pid_, "VmRSS");
  std::printf(
      "admin GET /tasks: %lld ms at most before the trickle, %lld ms under it; coordinator RSS %lld MiB "
      "before, %lld MiB with %zu bodies held\n",
      quiet_ms, trickled_ms, rss_before >> 20, rss_held >> 20, held.size());

  // Each held body is cut for its rate.
  std::size_t cut = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        for (std::size_t i = 0; i < slow.size(); ++i) {
          if (answered[i] || !readable(slow[i]->Fd(), 0ms)) continue;
          const RawReply r = slow[i]->Read();
          EXPECT_EQ(r.status, 408) << r.body;
          EXPECT_THAT(r.body, HasSubstr("request body too slow"));
          ++cut;
          answered[i] = true;
        }
        return busy + cut == slow.size();
      },
      kPatience))
      << cut << " of " << held.size() << " held bodies cut";
  admin_lists_tasks();
}

// ---- hung-up gateway callers ----

TEST_F(HostileCallers, CallersThatHangUpOnASilentModelHoldNothingAndTheAPIKeepsAnswering) {
  LaunchAuth();
  zk::coordinator::testing::SilentServer model("127.0.0.2");
  RegisterEndpoint("ollama", model.URL(), "silent");
  RegisterEndpoint("openai-images", model.URL(), "silent");

  // GET /tasks, again and again, from before the first caller to after the last.
  std::atomic<bool> probing{true};
  std::atomic<long long> slowest_ms{0};
  std::atomic<int> probes{0}, failed{0};
  std::thread prober([&] {
    while (probing.load()) {
      const auto sent = Clock::now();
      auto r = Call("GET", "/tasks", admin_);
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
      if (ms > slowest_ms.load()) slowest_ms = ms;
      if (!r || r->status != 200) ++failed;
      ++probes;
    }
  });
  // Ended and joined however the test ends, a failed assertion included.
  const zk::base::ScopeGuard stop_probing([&] {
    probing = false;
    if (prober.joinable()) prober.join();
  });

  struct Kind {
    std::string path, body;
  };
  const std::vector<Kind> kinds = {
      {"/v1/chat/completions", R"({"model":"silent","messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/chat/completions", R"({"model":"silent","stream":true,"messages":[{"role":"user","content":"hi"}]})"},
      {"/chat", R"({"model":"silent","messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/images/generations", R"({"prompt":"a cat"})"},
  };
  constexpr int kCallers = 300;
  const int places = static_cast<int>(zk::api::kMaxGatewayCalls);
  // One user holds only its share of the places, and the last ones are
  // kept for users holding none: the callers take turns over a user for
  // each place, so that every place of a wave goes to a user of its own.
  std::vector<std::string> users;
  for (int i = 0; i < places; ++i) {
    users.push_back(Mint("gateway-user-" + std::to_string(i), "user"));
  }
  int sent = 0, refused = 0;
  // One more caller, of the next kind.
  auto call = [&](std::vector<std::unique_ptr<RawClient>>& callers) {
    const std::string& user = users[static_cast<std::size_t>(sent) % users.size()];
    const Kind& k = kinds[static_cast<std::size_t>(sent++) % kinds.size()];
    callers.push_back(std::make_unique<RawClient>(port_, kPatience));
    return callers.back()->Send(WithBody("POST", k.path, user, k.body));
  };
  // Waits until target calls are open upstream and every other caller was
  // told at once to come back later; how many were told, or -1. A place
  // the callers before left may still be on its way back when a caller
  // comes, and that caller is refused: once every caller is accounted for,
  // one more comes, until the target is open.
  auto fill = [&](std::vector<std::unique_ptr<RawClient>>& callers, int target) {
    std::vector<bool> answered;
    int told = 0;
    for (const auto until = Clock::now() + kPatience; Clock::now() < until;) {
      answered.resize(callers.size(), false);
      for (std::size_t i = 0; i < callers.size(); ++i) {
        if (answered[i] || !readable(callers[i]->Fd(), 0ms)) continue;
        answered[i] = true;
        ++told;
        RawReply r = callers[i]->Read();
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.Header("Retry-After"), "5");
      }
      const int open = model.Open();
      if (open > places) return -1;  // the cap let more through
      if (open + told == static_cast<int>(callers.size())) {
        if (open == target) return told;
        if (open > target || !call(callers)) return -1;
        continue;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  };
  while (sent < kCallers) {
    // A wave: every place taken, and some callers beyond them.
    const int wave = std::min(places + 8, kCallers - sent);
    const int held = std::min(wave, places);
    std::vector<std::unique_ptr<RawClient>> callers;
    for (int i = 0; i < wave; ++i) ASSERT_TRUE(call(callers));
    const int told = fill(callers, held);
    ASSERT_GE(told, wave - held) << "calls open upstream: " << model.Open() << " of " << held << ", " << callers.size()
                                 << " callers";
    refused += told;
    // The rest hang up; their upstream calls end within two seconds.
    const auto hung_up = Clock::now();
    callers.clear();
    ASSERT_TRUE(Eventually([&] { return model.Open() == 0; }, kPatience)) << model.Open() << " still open";
    EXPECT_LT(Clock::now() - hung_up, 2s);
  }
  EXPECT_GT(refused, 0);

  // After the last caller: the API answers as before, and every place is free again.
  const int after = probes.load();
  ASSERT_TRUE(Eventually([&] { return probes.load() >= after + 5; }, kPatience));
  probing = false;
  prober.join();
  EXPECT_EQ(failed.load(), 0);
  // A bound a loaded machine's delays stay far below.
  EXPECT_LT(slowest_ms.load(), 5000) << "GET /tasks took " << slowest_ms.load() << " ms at its slowest";
  std::vector<std::unique_ptr<RawClient>> again;
  for (int i = 0; i < places; ++i) ASSERT_TRUE(call(again));
  EXPECT_GE(fill(again, places), 0) << model.Open() << " open upstream of " << places;
}

// One user's calls to a silent model take that user's share of the gateway
// and no more: its further calls are told at once to come back, while the
// admin, a runner and another user get their answers from a model that
// answers. Once its calls end, its places come back.
TEST_F(HostileCallers, OneCallerOnASilentModelLeavesTheGatewayToTheOthers) {
  LaunchAuth();
  zk::coordinator::testing::SilentServer silent("127.0.0.2");
  zk::api::testing::FakeModel answering("127.0.0.3");
  RegisterEndpoint("ollama", silent.URL(), "silent");
  RegisterEndpoint("ollama", answering.URL(), "whole-answer");
  const std::string other_user = Mint("another-user", "user");
  const int share = static_cast<int>(zk::api::kMaxGatewayCallsPerCaller);
  constexpr int kBeyond = 4;

  auto calls = zk::coordinator::testing::SendCalls(port_, share + kBeyond, kPatience, [&](int) {
    return WithBody("POST", "/v1/chat/completions", user_,
                    R"({"model":"silent","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  });
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(share + kBeyond));
  // Its share waits upstream; the calls beyond it are answered 429.
  zk::coordinator::testing::FloodAnswers answers(calls);
  int told = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        told = answers.ReadNew([](const RawReply& r) {
          EXPECT_EQ(r.status, 429) << r.body;
          EXPECT_EQ(r.Header("Retry-After"), "5");
          EXPECT_THAT(r.body, HasSubstr("too many of your model gateway calls are open"));
        });
        return told == kBeyond && silent.Open() == share;
      },
      kPatience))
      << told << " told, " << silent.Open() << " open upstream";

  const std::string whole = R"({"model":"whole-answer","messages":[{"role":"user","content":"hi"}]})";
  for (const std::string& token : std::vector<std::string>{admin_, runner_, other_user}) {
    auto r = Call("POST", "/v1/chat/completions", token, whole);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("X-Zelto-Routed-Model"), "whole-answer");
  }
  EXPECT_EQ(Status("POST", "/v1/chat/completions", user_, whole), 429);
  EXPECT_EQ(silent.Open(), share);

  calls.clear();
  ASSERT_TRUE(Eventually([&] { return silent.Open() == 0; }, kPatience));
  EXPECT_TRUE(Eventually([&] { return Status("POST", "/v1/chat/completions", user_, whole) == 200; }, kPatience));
}

}  // namespace

namespace {

// A user's report for a project the coordinator does not have is answered
// 404 and reaches no forge, with a default forge whose owner's organisation
// token could open an issue in any of its repositories; a project there is
// still has its report mirrored.
TEST_F(HostileCallers, AReportForAnUnknownProjectReachesNoForge) {
  const zk::coordinator::testing::IssueForge forge;
  LaunchAuth();
  ASSERT_EQ(Status("POST", "/integrations/forge/default", admin_, forge.DefaultBody()), 200);
  auto unknown = Call("POST", "/reports", user_, R"({"kind":"bug","title":"x","project":"private-infra"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "unknown project \"private-infra\"\n");
  EXPECT_EQ(forge.asked(), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM reports"), "0");

  ASSERT_EQ(Status("POST", "/projects", admin_, R"({"name":"app"})"), 204);
  auto known = Call("POST", "/reports", user_, R"({"kind":"bug","title":"x","project":"app"})");
  EXPECT_EQ(Field(known, "ghUrl"), "https://forge.example/owner/app/issues/1");
  EXPECT_EQ(forge.asked(), 1);
}

}  // namespace
