/*
 * These tests check how a seat is made from its config and brought up to the point where it claims
 * work. Those built on the RunnerTest fixture script the coordinator's answers first, make the
 * Runner next and then either call one part directly or go through Run. They judge the outcome by
 * the requests the coordinator received, the returned error and the log, whose wording is
 * therefore fixed here. The RunnerRules tests need no seat and check the plain rules behind
 * start-up: tier, locality, back-off and failure class.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/host.h"
#include "executor/errors.h"
#include "httpc/call.h"
#include "runner/config_internal.h"
#include "runner/fixture_test.h"

namespace zk::runner::startup_tests {
namespace {

using client::testing::Answer;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::RunnerTest;
using testing::RunningSeat;

// A transport that accepts everything and does nothing. It lets a config hold a real transport
// object, which is what separates a seat that can offer can-session from one that cannot.
class NoSession final : public seat::SessionTransport {
 public:
  std::optional<std::string> Ack(const base::Context&, const std::string&, std::chrono::nanoseconds) override {
    return std::nullopt;
  }
  base::Result<> CreateSession(const base::Context&) override { return {}; }
  base::Result<> Deliver(const base::Context&, const std::string&, const std::string&) override { return {}; }
};

// The two prices matter most here: with both at 0 the endpoint counts as free, and so as local,
// while a price on either side makes it a paid one unless the provider or the Local flag says
// otherwise.
seat::EndpointConfig priced(double in, double out, int64_t tier = 0, std::string provider = "openai") {
  seat::EndpointConfig e;
  e.Provider = std::move(provider);
  e.BaseURL = "http://127.0.0.1:9/v1";
  e.Model = "m";
  e.CostInPerMtok = in;
  e.CostOutPerMtok = out;
  e.Tier = tier;
  return e;
}

// A refused config comes back as an error from NewRunner, so no half-made seat exists for a caller
// to run.
TEST_F(RunnerTest, NewRunnerRefusals) {
  seat::Config none = BaseConfig();
  none.Endpoints.clear();
  seat::Config unknown = BaseConfig();
  unknown.Endpoints.front().Provider = "nosuch";
  // The session block is present but default-made, with no transport set in it, and that alone
  // must be enough for a refusal.
  seat::Config session = BaseConfig();
  session.Session = seat::SessionConfig{};
  struct Case {
    seat::Config cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {none, "runner has no endpoints and no render target: nothing to do"},
      {unknown, "create provider: unknown provider \"nosuch\""},
  };
  for (const auto& c : cases) {
    auto r = NewRunner(c.cfg);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Only the prefix is compared, so the detail after it can be reworded without touching this
  // test.
  auto refused = NewRunner(session);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("runner config: "));
}

// A seat needs an endpoint or a render target, not both. Without endpoints the base endpoint is
// absent and the provider stays null, so code that uses either must cope with that.
TEST_F(RunnerTest, ARenderBlockAloneMakesASeat) {
  seat::Config cfg = BaseConfig();
  cfg.Endpoints.clear();
  cfg.Render = testing::RenderTo("render-box");
  auto r = Make(cfg);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->models.provider(), nullptr);
  EXPECT_FALSE(r->models.baseEndpoint().has_value());
  EXPECT_EQ(r->id.effectiveCaps(base::Context()), std::vector<std::string>{"gpu-render"});
  // The calibration path comes from the home directory and not from an endpoint, so it is set even
  // on a seat that has no model.
  EXPECT_EQ(r->models.sizes().path(), dir_ + "/home/.zelto/calibration.json");
}

// Each case edits a fresh BaseConfig and compares the whole advertised list, order included. A
// capability is advertised only when the seat has the parts to serve it, whether it was declared
// or derived from a block.
TEST_F(RunnerTest, EffectiveCapabilities) {
  using Caps = std::vector<std::string>;
  // One lambda below captures this by reference, so it has to be declared before the table and
  // live as long as it.
  auto session = std::make_shared<NoSession>();
  struct Case {
    std::string name;
    std::function<void(seat::Config&)> shape;
    Caps want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"executor and only a priced endpoint", [](seat::Config& c) {
         c.Executor = seat::ExecutorConfig{};
         // With input at 1 and output at 2 the only endpoint costs money, so the executor block
         // alone does not add can-execute.
         c.Endpoints = {priced(1, 2)};
       }, {}},
      {"a free endpoint beside it", [](seat::Config& c) {
         c.Executor = seat::ExecutorConfig{};
         // The free second endpoint is enough to add can-execute, although the first, which is the
         // base, is still paid.
         c.Endpoints = {priced(1, 2), priced(0, 0)};
       }, {"can-execute"}},
      {"review only drops every can-execute", [](seat::Config& c) {
         c.Executor = seat::ExecutorConfig{};
         // This removes the declared can-execute as well as one the executor block could add. The
         // declared can-review stays because the executor block is there to serve it.
         c.ReviewOnly = true;
         c.Capabilities = Caps{"can-execute", "can-review"};
       }, {"can-review"}},
      {"can-review without an executor", [](seat::Config& c) { c.Capabilities = Caps{"can-review", "gpu"}; }, {"gpu"}},
      {"can-session without a transport", [](seat::Config& c) { c.Capabilities = Caps{"can-session"}; }, {}},
      {"a session transport", [&](seat::Config& c) {
         c.Capabilities = Caps{"can-session", "x"};
         c.Session = testing::SessionWith(session);
       }, {"can-session", "x"}},
      {"render and sd blocks, empties and repeats dropped", [](seat::Config& c) {
         // The declared order is kept: the empty string and the second x go, leaving image-gen and
         // x, and gpu-render from the render block is appended last.
         c.Capabilities = Caps{"", "image-gen", "x", "x"};
         c.Render = testing::RenderTo("h");
         c.SD = testing::SDAt("http://127.0.0.1:9");
       }, {"image-gen", "x", "gpu-render"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Made without NewRunner, which refuses a declared can-session without
    // a transport before it could be advertised.
    seat::Config cfg = BaseConfig();
    c.shape(cfg);
    const Runner r(cfg);
    EXPECT_EQ(r.id.effectiveCaps(base::Context()), c.want) << c.name;
  }
}

// A config with no endpoints guarantees tier 0. With tiers 3 and 1 the answer is 1, so the seat
// does not promise its highest tier.
TEST(RunnerRules, GuaranteedTierCountsConfiguredEndpointsOnly) {
  seat::Config cfg;
  EXPECT_EQ(guaranteedTier(cfg), 0);
  cfg.Endpoints = {priced(1, 1, 3), priced(0, 0, 1)};
  EXPECT_EQ(guaranteedTier(cfg), 1);
  // Name stands in for the machine only while Host is empty; once Host is set to "box" it wins.
  cfg.Host = "";
  cfg.Name = "seat";
  EXPECT_EQ(machineName(cfg), "seat");
  cfg.Host = "box";
  EXPECT_EQ(machineName(cfg), "box");
}

// An explicit Local flag decides in both directions. Without one, an endpoint is local when its
// provider is ollama in any letter case, even at a price of 1 and 1, or when both prices are zero;
// an output price of 0.5 is enough to make it remote.
TEST(RunnerRules, LocalEndpoints) {
  struct Case {
    seat::EndpointConfig e;
    bool local;
  };
  seat::EndpointConfig ollama = priced(1, 1, 0, "Ollama");
  seat::EndpointConfig ollama_remote = ollama;
  ollama_remote.Local = false;
  seat::EndpointConfig priced_local = priced(3, 3);
  priced_local.Local = true;
  const std::vector<Case> cases = {
      {ollama, true}, {priced(0, 0), true}, {priced(0, 0.5), false}, {ollama_remote, false}, {priced_local, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalEndpoint(c.e), c.local) << c.e.Provider << " " << c.e.CostOutPerMtok;
  }
}

// A real refused connection, as a provider call meets it.
base::Error refusedConnection() {
  // Nothing listens on the chosen port, so the error carries the type a real connection failure
  // has, which a hand-written message would not.
  auto req = httpc::NewRequest("GET", "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()) + "/");
  auto r = httpc::Call(base::Context(), httpc::SharedClient(std::chrono::seconds(5)), *req, "");
  // Should the call succeed after all, the empty error returned here makes the caller's first
  // assertion fail.
  return r ? base::Error() : r.error();
}

// The class is found by looking through the wrapped causes, not by reading the message, so the %w
// in each case is essential. An error with no known cause, and the empty error, both give an empty
// class.
TEST(RunnerRules, FailClassesByIdentity) {
  const base::Error network = refusedConnection();
  ASSERT_TRUE(network);
  // The message mentions status 429, but it is the LimitError type that yields "limit".
  const base::Error limit = base::MakeError<llm::LimitError>(std::nullopt, base::NewError("openai: status 429: slow"));
  struct Case {
    base::Error err;
    std::string want;
  };
  // The third case wraps two causes at once. The config refusal wins, although the network error
  // on its own gives "provider", as the fifth case shows.
  const std::vector<Case> cases = {
      {base::Errorf("attempt: %w", executor::ErrPushedCommitUnreachable()), "push"},
      {base::Errorf("%w: session task t", errSessionNotRedelivered()), "claim"},
      {base::Errorf("x: %w and %w", seat::ErrRunnerConfigRefuses(), network), "runner_config"},
      {base::Errorf("draft: %w", limit), "limit"},
      {base::Errorf("draft: %w", network), "provider"},
      {base::Errorf("turn: %w", llm::ErrServerUnavailable()), "provider"},
      {base::Errorf("turn: %w", base::ErrDeadlineExceeded()), "provider"},
      {base::Errorf("build failed: exit status 2"), ""},
      {base::Error(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failClassOf(c.err), c.want) << c.err.Message();
}

// Each task is routed twice, on a seat with every optional block and on one with none. Where the
// bare seat lacks the part for a route, the task falls through to inference; only check keeps its
// own route on both.
TEST_F(RunnerTest, RoutesByTypeAndCapability) {
  seat::Config all = BaseConfig();
  all.Render = testing::RenderTo("h");
  all.Executor = seat::ExecutorConfig{};
  all.SD = testing::SDAt("http://127.0.0.1:9");
  all.Session = testing::SessionWith(std::make_shared<NoSession>());
  auto full = Make(all);
  auto bare = Make(BaseConfig());
  ASSERT_TRUE(full && bare);
  auto task = [](std::string type, std::vector<std::string> caps = {}) {
    wire::Task t;
    t.ID = "t";
    t.Type = std::move(type);
    t.RequiredCaps = std::move(caps);
    return t;
  };
  struct Case {
    wire::Task t;
    route on_full, on_bare;
  };
  // A required capability outranks the type: a review that needs can-execute goes to routeExecute,
  // not routeReview. Types are matched with their letter case, so "Review" is an unknown type and
  // goes to inference.
  const std::vector<Case> cases = {
      {task("check"), routeCheck, routeCheck},
      {task("execute", {"gpu-render"}), routeRender, routeInference},
      {task("draft", {"is-headed"}), routeRender, routeInference},
      {task("review", {"can-execute"}), routeExecute, routeInference},
      {task("review"), routeReview, routeInference},
      {task("Review"), routeInference, routeInference},
      {task("draft", {"image-gen"}), routeImage, routeInference},
      {task("session"), routeSession, routeInference},
      {task("x", {"can-session"}), routeSession, routeInference},
      {task("draft"), routeInference, routeInference},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(full->stages.routeOf(c.t), c.on_full) << c.t.Type;
    EXPECT_EQ(bare->stages.routeOf(c.t), c.on_bare) << c.t.Type;
  }
}

// The configured host must be the machine the seat runs on, compared without regard to letter
// case. The upper-cased name passes and a different one stops Run.
TEST_F(RunnerTest, HostBinding) {
  auto actual = base::Hostname();
  ASSERT_TRUE(actual.has_value());
  std::string upper = *actual;
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  seat::Config same = BaseConfig();
  same.Host = upper;
  EXPECT_FALSE(Make(same)->id.checkHost());

  seat::Config other = BaseConfig();
  other.Host = "not-" + *actual;
  auto r = Make(other);
  auto ran = runner::Run(*r, base::Context());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Message(),
            base::Sprintf("runner is bound to host %q but is running on %q — refusing to start (run `zelto runner "
                          "join` on %s, or fix the config's host)",
                          other.Host, *actual, other.Host));
  // The host check comes before any contact with the coordinator, so a seat started on the wrong
  // machine never registers.
  EXPECT_TRUE(coord_.Requests().empty());
}

// Three 503 answers and then an acceptance make four requests. The wait doubles after each
// failure, from 10ms to 20ms to 40ms, and no wait follows the success.
TEST_F(RunnerTest, RegistrationRetriesATransientRefusal) {
  for (int i = 0; i < 3; ++i) coord_.Refuses("POST", "/workers/register", 503, "starting");
  coord_.Registers("w1");
  auto r = Make(BaseConfig());
  auto id = r->id.registerWithRetry(base::Context());
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, "w1");
  EXPECT_EQ(coord_.To("POST", "/workers/register").size(), 4u);
  const std::string log = Log();
  // The first pair fixes the element type, which lets the two after it be written as bare braces.
  for (auto [n, wait] : {std::pair{1, "10ms"}, {2, "20ms"}, {3, "40ms"}}) {
    EXPECT_THAT(log, HasSubstr(base::Sprintf("register worker: attempt %d failed: register worker: POST "
                                             "/workers/register: 503: starting; coordinator not ready, retrying in %s",
                                             n, wait)));
  }
  EXPECT_THAT(log, HasSubstr("register worker: ok after 4 attempt(s)"));
  // The capability set goes with every attempt; an empty one as null.
  auto body = json::parse(coord_.To("POST", "/workers/register").back().Body);
  EXPECT_TRUE(body["capabilities"].is_null());
  EXPECT_EQ(body["name"], "seat");
}

// Registration takes three attempts here, yet the dropped capability must be reported a single
// time, since a line for each attempt would flood the log of a seat waiting for its coordinator.
TEST_F(RunnerTest, ACapabilityTheSeatCannotServeIsSaidOnceWithWhy) {
  for (int i = 0; i < 2; ++i) coord_.Refuses("POST", "/workers/register", 503, "starting");
  coord_.Registers("w1");
  seat::Config cfg = BaseConfig();
  // The message names this path, so that the operator knows which file to edit.
  cfg.Path = "/home/op/.zelto/runner.json";
  cfg.Capabilities = std::vector<std::string>{"can-execute", "can-review"};
  auto r = Make(cfg);
  (void)runner::Run(*r, base::Context());  // ends at the first unscripted route
  const std::string log = Log();
  const std::string said =
      "capability can-review is not offered: a review reads the branch in a repository and "
      "/home/op/.zelto/runner.json has no \"executor\" block; add \"executor\":{\"repoDir\":\"<absolute path>\"} "
      "there and restart to review";
  ASSERT_THAT(log, HasSubstr(said));
  // The first and the last match being at the same place proves that there is exactly one.
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
  EXPECT_THAT(log, HasSubstr("registered as worker \"seat\" (id w1)"));
  EXPECT_EQ(json::parse(coord_.To("POST", "/workers/register").back().Body)["capabilities"],
            json::parse(R"(["can-execute"])"));

  // A reviewer with a repository drops nothing; a review-only seat drops
  // drafting, naming the file that says so.
  seat::Config with_repo = BaseConfig();
  with_repo.Capabilities = std::vector<std::string>{"can-execute", "can-review"};
  with_repo.Executor = seat::ExecutorConfig{};
  EXPECT_TRUE(droppedCapabilities(with_repo).empty());
  // With the executor block still present can-review remains served, so can-execute is the only
  // drop.
  with_repo.ReviewOnly = true;
  using Drops = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(droppedCapabilities(with_repo), (Drops{{"can-execute", "\"reviewOnly\" is set in ~/.zelto/work.json"}}));
}

// A 403 is a settled answer and a coordinator address without a scheme cannot be called at all, so
// waiting would change neither. Both must return after the first failure.
TEST_F(RunnerTest, RegistrationFailsAtOnceWhenRetryingCannotHelp) {
  coord_.Refuses("POST", "/workers/register", 403, "forbidden: requires role runner");
  auto r = Make(BaseConfig());
  auto ran = runner::Run(*r, base::Context());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Message(), "register worker: POST /workers/register: 403: forbidden: requires role runner");
  EXPECT_EQ(coord_.Requests().size(), 1u);

  seat::Config schemeless = BaseConfig();
  schemeless.Coordinator = "localhost:7000";
  auto s = Make(schemeless);
  auto id = s->id.registerWithRetry(base::Context());
  ASSERT_FALSE(id.has_value());
  EXPECT_THAT(id.error().Message(), ::testing::StartsWith("register worker: "));
  // The log covers both seats, so neither of them may have announced a retry.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("retrying")));
}

TEST_F(RunnerTest, ACancelDuringTheBackOffEndsRegistration) {
  coord_.Refuses("POST", "/workers/register", 502, "bad gateway");
  auto r = Make(BaseConfig());
  // With an hour to wait, the test can finish only if the cancel interrupts the wait itself.
  r->id.setRegisterBackoffInitForTest(std::chrono::hours(1));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The thread writes this and the test reads it after the join, so it needs no lock.
  base::Result<std::string> got = std::string();
  std::thread t([&] { got = r->id.registerWithRetry(ctx); });
  // The log line shows that the first attempt has failed, so the cancel does not arrive before the
  // request has been answered.
  ASSERT_TRUE(Eventually([&] { return testing::Occurrences(Log(), "retrying in 1h0m0s") == 1; }));
  cancel();
  t.join();
  ASSERT_FALSE(got.has_value());
  // The caller gets the cancel and not the 502 that led to the wait.
  EXPECT_EQ(got.error(), base::ErrCanceled());
}

// The delay doubles until the cap: 32s would become 64s, which is cut to one minute, and it stays
// there.
TEST(RunnerRules, TheDefaultBackOffSchedule) {
  std::vector<std::string> texts;
  std::chrono::nanoseconds d = kRegisterBackoffInit;
  for (int i = 0; i < 8; ++i) {
    texts.push_back(base::FormatDuration(d));
    d = nextBackoffDelay(d, kRegisterBackoffMax);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s"}));
}

// Start-up runs from registration through metadata and endpoints to the first claim. The refused
// metadata is logged and passed over, whereas the worker and both endpoints have to be accepted.
TEST_F(RunnerTest, StartUpRegistersTheSeatAndItsEndpoints) {
  coord_.Registers("w1");
  coord_.Refuses("PUT", "/workers/w1/metadata", 403, "changing role on a registered worker requires an admin token");
  // The two answers are used in order, so the base endpoint becomes e1 and the one added below e2.
  coord_.On("POST", "/endpoints", EndpointStored("e1"));
  coord_.On("POST", "/endpoints", EndpointStored("e2"));
  coord_.Accepts("POST", "/workers/w1/heartbeat");
  coord_.On("GET", "/tasks?status=claimed&worker=w1", Answer::JSON(200, "[]"));
  coord_.HasNothingFor("w1");
  // With autoDetectModels off the served model stays unregistered.
  ollama_.Lists({llm::testing::OllamaFake::Model("extra:1b")});
  seat::Config cfg = BaseConfig();
  // This endpoint is paid and of tier 3, which lets the checks below tell it from the free base
  // endpoint.
  cfg.Endpoints.push_back(priced(0.5, 1.5, 3));
  cfg.UpdatePin = 1520;
  auto r = Make(cfg);
  {
    RunningSeat seat(*r);
    // A request for work is the sign that the earlier start-up steps are done, so the seat is
    // stopped only after it.
    ASSERT_TRUE(Eventually([&] { return !coord_.To("GET", "/next?worker=w1").empty(); }));
    EXPECT_EQ(seat.Stop(), base::ErrCanceled());
  }
  EXPECT_EQ(r->id.workerID(), "w1");
  // The tier counts from registration, so the seat claims before its first
  // heartbeat; its clean stop is its last beat, so it reads offline at once.
  EXPECT_EQ(json::parse(coord_.To("POST", "/workers/register").at(0).Body)["maxTier"], 1);
  auto beats = coord_.To("POST", "/workers/w1/heartbeat");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(json::parse(beats.back().Body), (json{{"status", "offline"}, {"maxTier", 1}}));
  EXPECT_EQ(r->id.endpointID(), "e1");
  EXPECT_EQ(r->id.endpointIDs(), (std::vector<std::string>{"e1", "e2"}));
  ASSERT_EQ(r->models.endpointCosts().size(), 2u);
  EXPECT_TRUE(r->models.endpointCosts().at("e1").Local);
  EXPECT_FALSE(r->models.endpointCosts().at("e2").Local);
  EXPECT_EQ(r->models.endpointCosts().at("e2").CostOutPerMtok, 1.5);

  auto meta = json::parse(coord_.To("PUT", "/workers/w1/metadata").at(0).Body);
  EXPECT_EQ(meta["role"], "worker");
  EXPECT_EQ(meta["host"], "seat");
  // The pin is a number in the config but travels as text in the metadata.
  EXPECT_EQ(meta["updatePin"], "1520");
  EXPECT_EQ(meta["updateSource"], "coordinator");
  EXPECT_EQ(meta["updateBinary"], "zelto-runner");
  EXPECT_THAT(meta["version"].get<std::string>(), ::testing::StartsWith("0.1.0+"));
  EXPECT_THAT(Log(), HasSubstr("set worker metadata: PUT /workers/w1/metadata: 403: changing role on a registered "
                               "worker requires an admin token (non-fatal)"));

  auto endpoints = coord_.To("POST", "/endpoints");
  ASSERT_EQ(endpoints.size(), 2u);
  auto first = json::parse(endpoints[0].Body);
  EXPECT_EQ(first["model"], "qwen:7b");
  EXPECT_EQ(first["context"], 8192);
  EXPECT_EQ(first["machine"], "seat");
  // The base endpoint's pin holds for every model.
  EXPECT_EQ(json::parse(endpoints[1].Body)["context"], 8192);
}

// Unlike refused metadata, a refused endpoint is fatal. The error names it by provider and model,
// and as no heartbeat was sent, the seat never showed itself as live.
TEST_F(RunnerTest, AFailedEndpointRegistrationEndsStartUp) {
  coord_.Registers("w1");
  coord_.Accepts("PUT", "/workers/w1/metadata");
  coord_.Refuses("POST", "/endpoints", 400, "bad endpoint");
  auto r = Make(BaseConfig());
  auto ran = runner::Run(*r, base::Context());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Message(),
            "register endpoint ollama/qwen:7b: register endpoint: POST /endpoints: 400: bad endpoint");
  EXPECT_TRUE(coord_.To("POST", "/workers/w1/heartbeat").empty());
}

}  // namespace
}  // namespace zk::runner::startup_tests
