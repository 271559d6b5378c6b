/*
 * These tests drive the claim loop of a whole Runner against a scripted coordinator and a scripted
 * Ollama, then check the requests those two recorded and the text that was logged. Most run the
 * loop on a second thread through ClaimUntil, which waits for a number of claim requests, stops
 * the loop and joins it before anything is asserted. Heartbeat requests come from the loop itself
 * unless a test calls heartbeatTick, so the exact lists of statuses can be predicted. Answers for
 * one route are used in the order they were scripted, and the last one keeps serving.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/loop.h"
#include "runner/fixture_test.h"

namespace zk::runner::claim_tests {
namespace {

using client::testing::Answer;
using llm::testing::OllamaFake;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::Occurrences;
using testing::partsAccess;
using testing::RunnerTest;

// Shared set-up for the claim tests: it skips real registration by writing the ids straight into
// the runner, so no registration traffic shows up among the recorded requests.
class ClaimTest : public RunnerTest {
 protected:
  // A registered seat: worker w1 with base endpoint e1 and detected models
  // served by e2 (and one without an id).
  std::shared_ptr<Runner> Registered(const seat::Config& cfg) {
    auto r = Make(cfg);
    if (!r) return r;
    r->id.setWorkerID("w1");
    r->id.setEndpointIDForTest("e1");
    // Two models share e2 and one has an empty id, so a toggle has both a duplicate to merge and a
    // blank to skip.
    r->models.setModelEndpointIDForTest({{"a", "e2"}, {"b", "e2"}, {"c", ""}});
    return r;
  }

  // The claim loop on a thread until done holds, then stopped.
  template <class F>
  void ClaimUntil(Runner& r, F done) {
    // The thread holds r by reference, so it must be joined before this returns. A condition that
    // is not met in time fails the expectation but still reaches cancel and join, so the thread
    // does not outlive the test's runner.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread loop([&r, ctx] { r.claims.run(ctx); });
    EXPECT_TRUE(Eventually(done));
    cancel();
    loop.join();
  }

  // The statuses sent for w1, in order of arrival, so that a test can compare the whole sequence
  // and notice an extra beat as well as a missing one.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& rec : coord_.To("POST", "/workers/w1/heartbeat")) out.push_back(json::parse(rec.Body)["status"]);
    return out;
  }
};

TEST_F(ClaimTest, ClaimsPauseWhileLocalInferenceIsDownAndResumeWhenItAnswers) {
  // Three failed probes, then success for the rest: the loop makes three paused passes and claims
  // from the fourth on.
  for (int i = 0; i < 3; ++i) ollama_.OnGet(OllamaFake::kTags, Answer::Text(503));
  ollama_.OnGet(OllamaFake::kTags, Answer::JSON(200, R"({"models":[]})"));
  coord_.Accepts("POST", "/workers/w1/heartbeat");
  coord_.Accepts("POST", "/endpoints/e1/available");
  coord_.Accepts("POST", "/endpoints/e2/available");
  coord_.HasNothingFor("w1");
  auto r = Registered(BaseConfig());
  ClaimUntil(*r, [&] { return coord_.To("GET", "/next?worker=w1").size() >= 2; });

  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "local LLM backend unreachable — pausing claims, marking endpoints unavailable"), 1);
  EXPECT_EQ(Occurrences(log, "local LLM backend recovered — resuming claims, marking endpoints available"), 1);
  // One beat for each of the three failed probes. The passes after recovery find no task and so
  // send no beat, which is why no "idle" follows.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"paused", "paused", "paused"}));
  for (const std::string id : {"e1", "e2"}) {
    auto toggles = coord_.To("POST", "/endpoints/" + id + "/available");
    // Two toggles for each endpoint, although three probes failed: one when the pause began and
    // one when it ended.
    ASSERT_EQ(toggles.size(), 2u) << id;
    EXPECT_EQ(json::parse(toggles[0].Body)["available"], false);
    EXPECT_EQ(json::parse(toggles[1].Body)["available"], true);
  }
  // No claim while paused: the first one follows the recovery.
  const auto all = coord_.Requests();
  // The size of the list stands for "no claim found yet", which keeps the first match from being
  // overwritten by later ones. ClaimUntil has already seen two claims, so a real index is found.
  size_t last_toggle = 0, first_claim = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Target.ends_with("/available")) last_toggle = i;
    if (all[i].Target.starts_with("/next") && first_claim == all.size()) first_claim = i;
  }
  EXPECT_LT(last_toggle, first_claim);
  EXPECT_FALSE(r->claims.paused());
}

TEST_F(ClaimTest, EachOllamaURLIsProbedOncePerCycle) {
  coord_.HasNothingFor("w1");
  ollama_.OnGet(OllamaFake::kTags, Answer::JSON(200, R"({"models":[]})"));
  seat::Config two = BaseConfig();
  // The list ends up with three entries: the original, one named "OLLAMA" with an empty URL, and
  // an exact copy of the original. The second is dropped for its URL and the third as a duplicate,
  // which leaves one address to probe.
  two.Endpoints.push_back(two.Endpoints.front());
  two.Endpoints.back().Provider = "OLLAMA";
  two.Endpoints.back().BaseURL = "";
  two.Endpoints.push_back(two.Endpoints.front());
  auto r = Registered(two);
  EXPECT_EQ(partsAccess::localOllamaURLs(r->claims), std::vector<std::string>{ollama_.BaseURL()});
  ClaimUntil(*r, [&] { return coord_.To("GET", "/next?worker=w1").size() >= 3; });
  const auto claims = coord_.To("GET", "/next?worker=w1").size();
  const auto probes = static_cast<size_t>(ollama_.Count("GET", OllamaFake::kTags));
  // A probe comes before each claim, so a stop that lands between the two leaves one probe over:
  // three claims go with three or four probes.
  EXPECT_TRUE(probes == claims || probes == claims + 1) << probes << " probes for " << claims << " claims";
}

TEST_F(ClaimTest, WithoutOllamaNothingIsProbed) {
  coord_.HasNothingFor("w1");
  seat::Config cfg = BaseConfig();
  // The fixture's single endpoint stops being an Ollama one, so the list of URLs is empty and the
  // seat counts as healthy without a request.
  cfg.Endpoints.front().Provider = "openai";
  auto r = Registered(cfg);
  EXPECT_TRUE(partsAccess::localOllamaURLs(r->claims).empty());
  ClaimUntil(*r, [&] { return coord_.To("GET", "/next?worker=w1").size() >= 2; });
  EXPECT_TRUE(ollama_.Requests().empty());
}

TEST_F(ClaimTest, AClaimedTaskIsRoutedAndReportedWithItsToken) {
  ollama_.OnGet(OllamaFake::kTags, Answer::JSON(200, R"({"models":[]})"));
  // A review task needs an executor repo and this configuration has none, so the task fails
  // quickly, which is enough to follow it from claim to report.
  coord_.Hands("w1", R"({"id":"t1","type":"review","brief":"b"})", "task-token");
  coord_.HasNothingFor("w1");
  coord_.Accepts("POST", "/workers/w1/heartbeat");
  coord_.Accepts("POST", "/tasks/t1/fail");
  auto r = Registered(BaseConfig());
  // The second claim request can leave only after runTask has returned, so by then both beats and
  // the failure report have been made.
  ClaimUntil(*r, [&] { return coord_.To("GET", "/next?worker=w1").size() >= 2; });

  EXPECT_EQ(Statuses(), (std::vector<std::string>{"working", "idle"}));
  auto fails = coord_.To("POST", "/tasks/t1/fail");
  ASSERT_EQ(fails.size(), 1u);
  // The report carries the token handed out with this claim, which shows that it travels with the
  // task through the stages.
  EXPECT_EQ(fails[0].Get("Authorization"), "Bearer task-token");
  auto body = json::parse(fails[0].Body);
  EXPECT_EQ(body["failClass"], "runner_config");
  EXPECT_EQ(body["reason"],
            "task requires an executor repo; this runner has none: runner configuration refuses this task");
  EXPECT_THAT(Log(), HasSubstr("task t1 failed (fail_class=runner_config): task requires an executor repo"));
  EXPECT_FALSE(r->claims.busy());
}

TEST_F(ClaimTest, TheHeartbeatReportsWhatTheSeatIsDoing) {
  coord_.Accepts("POST", "/workers/w1/heartbeat");
  seat::Config cfg = BaseConfig();
  cfg.Endpoints.front().Tier = 2;
  auto r = Registered(cfg);
  struct Case {
    bool busy, paused;
    std::string want;
  };
  // A task under way outranks the pause: the pause holds off new claims only.
  const std::vector<Case> cases = {
      {false, false, "idle"}, {true, false, "working"}, {false, true, "paused"}, {true, true, "working"}};
  // All four combinations of the flags are tried; the last one, with both set, is the one that
  // fixes their order of precedence.
  for (const auto& c : cases) {
    r->claims.setBusyForTest(c.busy);
    r->claims.setPausedForTest(c.paused);
    EXPECT_EQ(partsAccess::heartbeatStatus(r->claims), c.want);
  }
  r->claims.setBusyForTest(false);
  r->claims.setPausedForTest(true);
  EXPECT_TRUE(r->claims.heartbeatTick(base::Context()));
  auto body = json::parse(coord_.To("POST", "/workers/w1/heartbeat").at(0).Body);
  // The whole body is compared, so an additional field would fail too. The 2 comes from the Tier
  // set on the endpoint above.
  EXPECT_EQ(body, (json{{"status", "paused"}, {"maxTier", 2}}));

  // A refused beat is logged, as "heartbeat: <error>".
  coord_.Refuses("POST", "/workers/w2/heartbeat", 404, "no such worker");
  // A new worker id gives the refusal a route of its own, leaving the accepting answer for w1 as
  // it is.
  r->id.setWorkerID("w2");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // A short interval keeps the wait brief; it must be set before the thread starts, since the loop
  // reads it once at the call.
  r->claims.setHeartbeatIntervalForTest(std::chrono::milliseconds(5));
  std::thread beat([&] {
    (void)base::RunLoop(ctx, r->claims.heartbeatInterval(), "heartbeat",
                        [&](const base::Context& c) { return r->claims.heartbeatTick(c); });
  });
  EXPECT_TRUE(Eventually(
      [&] { return Log().find("heartbeat: POST /workers/w2/heartbeat: 404: no such worker") != std::string::npos; }));
  cancel();
  beat.join();
}

// A coordinator that does not answer is said once, not at every poll, and
// once more when it answers again; the heartbeat shares the one outage.
TEST_F(ClaimTest, AnUnreachableCoordinatorIsSaidOnceAndItsReturnToo) {
  using client::testing::Fault;
  // The first four claims get no answer and the fifth is the first to get one. The heartbeat has
  // its own script: one beat unanswered, then refusals.
  for (int i = 0; i < 4; ++i) coord_.On("GET", "/next?worker=w1", Answer::Fail(Fault::CloseUnanswered));
  coord_.HasNothingFor("w1");
  coord_.On("POST", "/workers/w1/heartbeat", Answer::Fail(Fault::CloseUnanswered));
  coord_.Refuses("POST", "/workers/w1/heartbeat", 500, "db locked");
  seat::Config cfg = BaseConfig();
  cfg.Endpoints.front().Provider = "openai";  // no local model server to probe
  auto r = Registered(cfg);
  // Stopping after two claims leaves the loop inside the outage. The flag lives in the claim loop
  // object and not in run, so it is still set for the beat below and for the second run.
  ClaimUntil(*r, [&] { return coord_.Count("GET", "/next?worker=w1") >= 2; });
  EXPECT_TRUE(r->claims.coordinatorUnreachable());
  // A beat inside the outage adds no line of its own.
  EXPECT_TRUE(r->claims.heartbeatTick(base::Context()).has_value());
  // The count covers both runs. Claims one to four fail and the fifth ends the outage; a seventh
  // request shows that the loop had dealt with the fifth and gone on polling.
  ClaimUntil(*r, [&] { return coord_.Count("GET", "/next?worker=w1") >= 7; });
  EXPECT_FALSE(r->claims.coordinatorUnreachable());
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "claim next: "), 1) << log;
  // The unanswered beat found the flag already set by the claim loop, so it was silent.
  EXPECT_EQ(Occurrences(log, "heartbeat: "), 0) << log;
  EXPECT_EQ(Occurrences(log, "coordinator " + coord_.URL() +
                                 " does not answer — this seat keeps trying every "
                                 "10ms and says so once more when it answers"),
            1)
      << log;
  EXPECT_EQ(Occurrences(log, "coordinator " + coord_.URL() + " answers again after "), 1) << log;
  EXPECT_THAT(log, HasSubstr(" — claims resume"));

  // A refusal is not an outage: each one is said.
  for (int i = 0; i < 2; ++i) (void)r->claims.heartbeatTick(base::Context());
  EXPECT_EQ(Occurrences(Log(), "heartbeat: POST /workers/w1/heartbeat: 500: db locked"), 2);
}

// A session transport whose calls succeed and do nothing. It gives the seat a session route, so
// the reclaimed session task is failed by the rule against delivering twice and not for want of a
// transport.
class Transport final : public seat::SessionTransport {
 public:
  std::optional<std::string> Ack(const base::Context&, const std::string&, std::chrono::nanoseconds) override {
    return std::nullopt;
  }
  base::Result<> CreateSession(const base::Context&) override { return {}; }
  base::Result<> Deliver(const base::Context&, const std::string&, const std::string&) override { return {}; }
};

TEST_F(ClaimTest, ReclaimFailsASessionTaskAndRunsTheRestAgain) {
  // One task of each kind: s1 takes the session branch and x1 goes back through runTask. Listing
  // the session task first also shows that failing it does not end the loop.
  coord_.On("GET", "/tasks?status=claimed&worker=w1",
            Answer::JSON(200, R"([{"id":"s1","type":"session"},{"id":"x1","type":"execute"}])"));
  coord_.Accepts("POST", "/tasks/s1/fail");
  coord_.Accepts("POST", "/tasks/x1/fail");
  // Refused beats bring out the "reclaim " prefix in both log lines, and x1 still being reported
  // shows that a failed beat does not hold up the task.
  coord_.Refuses("POST", "/workers/w1/heartbeat", 503, "busy");
  seat::Config cfg = BaseConfig();
  cfg.Session = testing::SessionWith(std::make_shared<Transport>());
  auto r = Registered(cfg);
  // Called on this thread, with no claim loop running, so everything has been sent and logged when
  // it returns.
  r->claims.reclaimOwnTasks(base::Context());

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("reclaim: 2 task(s) still claimed by this worker after restart"));
  EXPECT_THAT(log, HasSubstr("reclaim: NOT re-delivering session task s1 (session) — re-running it would type the "
                             "brief into a live agent pane a second time."));
  auto session = json::parse(coord_.To("POST", "/tasks/s1/fail").at(0).Body);
  // The class differs from that of x1 below: this failure is reported by the claim loop itself,
  // while x1 reaches the stages and is refused there for lack of a repo.
  EXPECT_EQ(session["failClass"], "claim");
  EXPECT_EQ(session["reason"],
            "claimed task was not re-delivered after a runner restart: session task s1 was still claimed after a "
            "runner restart; not re-delivered, because the runner cannot tell an undelivered brief from one the "
            "agent is halfway through. This failure is TERMINAL — the task will not return to the queue and its "
            "dependents are blocked. To unblock them, COMPLETE this task with a note that preserves this reason: "
            "`zelto task done s1 -note \"unblocking after session reclaim failure\"` — the default note overwrites "
            "this text. Re-creating it does not help: a new task gets a new id and the dependents still name this "
            "one");
  EXPECT_THAT(log, HasSubstr("reclaim: resuming task x1 (execute)"));
  EXPECT_EQ(json::parse(coord_.To("POST", "/tasks/x1/fail").at(0).Body)["failClass"], "runner_config");
  EXPECT_THAT(log, HasSubstr("reclaim heartbeat (working): POST /workers/w1/heartbeat: 503: busy"));
  EXPECT_THAT(log, HasSubstr("reclaim heartbeat (idle): POST /workers/w1/heartbeat: 503: busy"));
  EXPECT_FALSE(r->claims.busy());
}

TEST_F(ClaimTest, ReclaimProblemsAreOnlyLogged) {
  coord_.Refuses("GET", "/tasks?status=claimed&worker=w1", 500, "db locked");
  auto r = Registered(BaseConfig());
  // A list that cannot be read ends the reclaim with a log line: nothing is returned or thrown, so
  // start-up can go on.
  r->claims.reclaimOwnTasks(base::Context());
  EXPECT_THAT(Log(), HasSubstr("reclaim: list claimed tasks: GET /tasks?status=claimed&worker=w1: 500: db locked"));

  // One failed toggle leaves the others to go out.
  coord_.Refuses("POST", "/endpoints/e1/available", 404, "no endpoint");
  coord_.Accepts("POST", "/endpoints/e2/available");
  // The ids are held in a sorted set, so the refused e1 goes out before e2; the call for e2
  // therefore proves that the loop went on after an error.
  partsAccess::setEndpointsAvailable(r->claims, base::Context(), false);
  EXPECT_EQ(coord_.To("POST", "/endpoints/e2/available").size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("set endpoint e1 available=false: set endpoint available: POST "
                               "/endpoints/e1/available: 404: no endpoint"));
}

}  // namespace
}  // namespace zk::runner::claim_tests
