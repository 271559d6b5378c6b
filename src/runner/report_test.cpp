/*
 * Runs a task's final report against a scripted fake coordinator and checks both what was posted
 * and what was logged. Some tests send a draft task through a whole seat with `stages.handle`,
 * where a fake model decides whether the work succeeds; others call `taskReports` directly.
 * Answers queued for one target are played in order and the last one repeats, so a script ending
 * in an error stands for an outage that lasts. Retry bounds are set long where a report must get
 * through and short where it must be given up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "runner/fixture_test.h"

namespace zk::runner::report_tests {
namespace {

using client::testing::Answer;
using httpc::testing::Fault;
using llm::testing::OllamaFake;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunnerTest;

// The id has to match the targets the tests script: the coordinator fakes answer for t1 by its
// full path.
wire::Task draft(const std::string& id) {
  wire::Task t;
  t.ID = id;
  t.Type = "draft";
  t.Brief = "answer";
  return t;
}

class ReportTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // The run asks for a playbook first; with a 404 it goes on without one and still reaches its
    // report.
    coord_.Refuses("GET", "/tasks/t1/playbook?stage=execute", 404, "none");
    coord_.Accepts("POST", "/ledger");
  }
  // The bound is left as `Make` sets it, which the tests below see as 100ms in the log.
  std::shared_ptr<Runner> Seat() {
    auto r = Make(BaseConfig());
    // The worker ID ends up in the release query, so it must stay in step with `kRelease`.
    r->id.setWorkerID("w1");
    r->id.setEndpointIDForTest("e1");
    r->id.setEndpointIDsForTest({"e1"});
    return r;
  }
  // The posts the coordinator saw, by target, in order.
  std::vector<std::string> Posts() const {
    std::vector<std::string> out;
    for (const auto& rec : coord_.Requests()) {
      if (rec.Method == "POST") out.push_back(rec.Target);
    }
    return out;
  }
  static constexpr const char* kComplete = "/tasks/t1/complete";
  static constexpr const char* kRelease = "/tasks/t1/release?worker=w1";
};

// A completion the coordinator could not take at first is sent again until
// it is; one it refuses outright is not.
TEST_F(ReportTest, ACompletionIsSentAgainWhileTheCoordinatorCannotTakeIt) {
  // A good answer from the model is what leads to a completion; a failed generation would be
  // reported to `/fail` instead.
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("the answer"));
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // to the completion posts; the last keeps answering
    size_t posts;
    bool done;
  };
  // In the first case the 503 answers the first post, the 500 attempt 2 and the 204 attempt 3,
  // hence three posts. A 429 is sent again although it is a 4xx, while the 409 returns after a
  // single post.
  const std::vector<Case> cases = {
      {"5xx twice",
       {Answer::Text(503, "restarting"), Answer::Text(500, "database is locked"), Answer::Text(204)},
       3,
       true},
      {"connection dropped", {Answer::Fail(Fault::CloseUnanswered), Answer::Text(204)}, 2, true},
      {"too many requests", {Answer::Text(429, "slow down"), Answer::Text(204)}, 2, true},
      {"refused", {Answer::Text(409, "not claimed by you")}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own coordinator, so that neither queued answers nor recorded posts carry
    // over from the case before.
    client::testing::FakeCoordinator coord;
    coord.Refuses("GET", "/tasks/t1/playbook?stage=execute", 404, "none");
    coord.Accepts("POST", "/ledger");
    for (const auto& a : c.answers) coord.On("POST", kComplete, a);
    seat::Config cfg = BaseConfig();
    cfg.Coordinator = coord.URL();
    auto r = Make(cfg);
    r->id.setWorkerID("w1");
    r->id.setEndpointIDForTest("e1");
    // Far longer than the retries take, so a slow machine cannot reach the bound and turn a late
    // success into a release.
    r->reports.setReportRetryBoundForTest(std::chrono::seconds(60));
    // The log keeps growing over the cases; without the mark, a "task t1 done" from an earlier
    // case would satisfy a later one.
    const size_t mark = Log().size();
    r->stages.handle(base::Context(), draft("t1"));

    EXPECT_EQ(coord.To("POST", kComplete).size(), c.posts);
    // The ledger is written only once the completion was taken, so a refused one must leave it
    // empty.
    EXPECT_EQ(coord.To("POST", "/ledger").size(), c.done ? 1u : 0u);
    EXPECT_TRUE(coord.To("POST", kRelease).empty());
    if (c.done) {
      EXPECT_THAT(LogSince(mark), HasSubstr("task t1 done"));
      // The first post is attempt 1 and logs no such line when it succeeds; each case that gets
      // done needs at least two, so the number equals the count of posts.
      EXPECT_THAT(LogSince(mark), HasSubstr("task t1: completion posted at attempt " + std::to_string(c.posts)));
    } else {
      EXPECT_THAT(LogSince(mark), HasSubstr("report completion for t1: POST /tasks/t1/complete: 409"));
    }
  }
}

// A coordinator that refuses connections for a while (stopped for an
// update) is waited out the same way; the release, too, waits for it.
TEST_F(ReportTest, ARefusedConnectionIsWaitedOut) {
  coord_.Accepts("POST", kComplete);
  coord_.Accepts("POST", kRelease);
  // The reports alone, as the seat w1 sends them.
  seatIdentity id(BaseConfig());
  id.setWorkerID("w1");
  // `reports` keeps a pointer to the client it takes from `id`, so `id` is declared first and
  // destroyed last.
  taskReports reports(id);
  testing::ShortenReports(reports);
  reports.setReportRetryBoundForTest(std::chrono::seconds(60));
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  // Used only inside the posting callbacks. A release goes through the client of `id`, which
  // reaches `coord_`.
  client::Client down(closed, "worker-token");
  int tries = 0;
  auto sent = reports.postFinalReport(base::Context(), "t1", "completion", [&] {
    // The count is raised before it is compared: tries 1 and 2 go to the closed port, try 3 to the
    // real fake. That is why `coord_` records one completion for three tries.
    return (++tries < 3 ? down : id.client()).Complete(base::Context(), "t1", "ok", "none");
  });
  EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(Posts(), (std::vector<std::string>{kComplete}));
  EXPECT_THAT(Log(), HasSubstr("task t1: completion not posted: do POST /tasks/t1/complete: Post \"" + closed +
                               "/tasks/t1/complete\": connection refused; trying again in 10ms"));

  // Never taken: the report is dropped and the task released.
  reports.setReportRetryBoundForTest(std::chrono::milliseconds(100));
  tries = 0;
  sent = reports.postFinalReport(base::Context(), "t1", "failure", [&] {
    ++tries;
    return down.Fail(base::Context(), "t1", "it broke", "");
  });
  // A successful release still returns an error, because the report itself was lost.
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().Message(), HasSubstr("failure not posted within 100ms, task released: "));
  // How many tries fit into 100ms depends on timing, so only the first is certain.
  EXPECT_GE(tries, 1);
  EXPECT_EQ(Posts(), (std::vector<std::string>{kComplete, kRelease}));
}

TEST_F(ReportTest, FailureReportsNameTheirClass) {
  coord_.Accepts("POST", "/tasks/t1/fail");
  coord_.Refuses("POST", "/tasks/t2/fail", 404, "no task");
  seatIdentity id(BaseConfig());
  id.setWorkerID("w1");
  taskReports reports(id);
  testing::ShortenReports(reports);
  reports.reportFail(base::Context(), "t1", base::NewError("build broke"));
  // The class is found through the `%w` wrapping, not from the outermost error.
  reports.reportFail(base::Context(), "t2", base::Errorf("turn: %w", llm::ErrServerUnavailable()));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("task t1 failed (unclassified, counts as a work failure): build broke"));
  EXPECT_THAT(log, HasSubstr("task t2 failed (fail_class=provider): turn: llm: server unavailable"));
  EXPECT_THAT(log, HasSubstr("report failure for t2: POST /tasks/t2/fail: 404: no task"));
  // The whole body is compared: an error without a class must send no class field at all, not an
  // empty one.
  EXPECT_EQ(json::parse(coord_.To("POST", "/tasks/t1/fail").at(0).Body), (json{{"reason", "build broke"}}));
}

// Past the bound the report is dropped and the task handed back, once the
// coordinator answers again; nothing is reported done.
TEST_F(ReportTest, AReportNeverTakenReleasesTheTaskOnceTheCoordinatorAnswers) {
  coord_.Refuses("POST", kComplete, 503, "restarting");
  // The release meets a 502, then a dropped connection, then success, which makes exactly three
  // release posts.
  coord_.On("POST", kRelease, Answer::Text(502, "bad gateway"));
  coord_.On("POST", kRelease, Answer::Fail(Fault::CloseUnanswered));
  coord_.Accepts("POST", kRelease);
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("the answer"));
  auto r = Seat();
  r->stages.handle(base::Context(), draft("t1"));

  const auto posts = Posts();
  ASSERT_GE(posts.size(), 4u);
  // Completions first, then only releases: three, the last answered.
  EXPECT_EQ(std::vector<std::string>(posts.end() - 3, posts.end()),
            (std::vector<std::string>{kRelease, kRelease, kRelease}));
  // Adding 3 to `i` rather than subtracting it from the unsigned size avoids wrapping below zero.
  // With four posts only index 0 is checked.
  for (size_t i = 0; i + 3 < posts.size(); ++i) EXPECT_EQ(posts[i], kComplete) << i;
  EXPECT_GE(coord_.To("POST", kComplete).size(), 1u);
  EXPECT_TRUE(coord_.To("POST", "/ledger").empty());
  EXPECT_THAT(Log(), HasSubstr("task t1: completion could not be posted within 100ms"));
  EXPECT_THAT(Log(), HasSubstr("task t1 released: its completion could not be posted"));
  EXPECT_THAT(Log(), Not(HasSubstr("task t1 done")));
}

// A release the coordinator refuses (the task already finished, or is not
// this seat's) is logged once and not sent again.
TEST_F(ReportTest, ARefusedReleaseIsNotSentAgain) {
  coord_.Refuses("POST", kComplete, 503, "restarting");
  coord_.Refuses("POST", kRelease, 409, "task t1 is done");
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("the answer"));
  auto r = Seat();
  r->stages.handle(base::Context(), draft("t1"));
  EXPECT_EQ(coord_.To("POST", kRelease).size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("task t1: release task: POST /tasks/t1/release?worker=w1: 409: task t1 is done"));
  // The error handed back is the last one of the completion, the 503, and not the 409 that ended
  // the release.
  EXPECT_THAT(Log(), HasSubstr("report completion for t1: POST /tasks/t1/complete: 503: restarting"));
  EXPECT_THAT(Log(), Not(HasSubstr("task t1 released")));
}

// A failure report follows the same road: its reason and class are the
// same on every attempt, and past the bound the task is released, not
// failed.
TEST_F(ReportTest, AFailureReportIsSentAgainAndThenReleased) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds bound;
    std::vector<Answer> answers;  // to the failure posts; the last keeps answering
    bool released;
  };
  const std::vector<Case> cases = {
      {"taken at the third try",
       std::chrono::seconds(60),
       {Answer::Text(500, "database is locked"), Answer::Text(503, "restarting"), Answer::Text(204)},
       false},
      {"never taken", std::chrono::milliseconds(100), {Answer::Text(500, "database is locked")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::testing::FakeCoordinator coord;
    coord.Refuses("GET", "/tasks/t1/playbook?stage=execute", 404, "none");
    coord.Accepts("POST", "/ledger");
    coord.Accepts("POST", kRelease);
    for (const auto& a : c.answers) coord.On("POST", "/tasks/t1/fail", a);
    OllamaFake refusing;
    // The model's refusal makes the work itself fail, so the seat sends a failure report. Its
    // "status 400" is the reason carried in the body, not an answer from the coordinator.
    refusing.On(OllamaFake::kGenerate, Answer::Text(400, "bad model"));
    seat::Config cfg = BaseConfig();
    cfg.Coordinator = coord.URL();
    cfg.Endpoints.front().BaseURL = refusing.BaseURL();
    auto r = Make(cfg);
    r->id.setWorkerID("w1");
    r->reports.setReportRetryBoundForTest(c.bound);
    const size_t mark = Log().size();
    r->stages.handle(base::Context(), draft("t1"));

    const auto fails = coord.To("POST", "/tasks/t1/fail");
    ASSERT_GE(fails.size(), 1u);
    if (!c.released) {
      EXPECT_EQ(fails.size(), 3u);
    }
    // Reason and class are worked out once, before the first post, so a repeated report cannot
    // differ from the first.
    for (const auto& f : fails) EXPECT_EQ(f.Body, fails.front().Body);
    EXPECT_THAT(fails.front().Body, HasSubstr("status 400"));
    EXPECT_EQ(coord.To("POST", kRelease).size(), c.released ? 1u : 0u);
    if (c.released) {
      EXPECT_THAT(LogSince(mark), HasSubstr("task t1 released: its failure could not be posted"));
    } else {
      EXPECT_THAT(LogSince(mark), HasSubstr("task t1: failure posted at attempt 3"));
    }
  }
}

// A stop ends the wait, whether for the report or for the release; the
// task stays claimed for the next start to run again.
TEST_F(ReportTest, AStopEndsTheWait) {
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("the answer"));
  struct Case {
    std::string name;
    // The bound picks the loop being stopped: an hour keeps the seat resending the report, 30ms
    // runs out and moves it on to the release.
    std::chrono::nanoseconds bound;
    std::string waitingOn;
  };
  const std::vector<Case> cases = {
      {"sending the report", std::chrono::hours(1), kComplete},
      {"releasing the task", std::chrono::milliseconds(30), kRelease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::testing::FakeCoordinator coord;
    coord.Refuses("GET", "/tasks/t1/playbook?stage=execute", 404, "none");
    // Both targets answer 503 without end, so only the cancel can make `handle` return.
    coord.Refuses("POST", kComplete, 503, "restarting");
    coord.Refuses("POST", kRelease, 503, "restarting");
    seat::Config cfg = BaseConfig();
    cfg.Coordinator = coord.URL();
    auto r = Make(cfg);
    r->id.setWorkerID("w1");
    r->reports.setReportRetryBoundForTest(c.bound);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> returned{false};
    // `ctx` comes from a structured binding; the init-capture gives the thread its own copy of it.
    std::thread run([&, ctx = ctx] {
      r->stages.handle(ctx, draft("t1"));
      returned = true;
    });
    // A second post shows that the seat is already in the retry loop, past its first wait, when
    // the stop arrives.
    EXPECT_TRUE(Eventually([&] { return coord.To("POST", c.waitingOn).size() >= 2; }));
    cancel();
    // Checked before the join, so a seat that ignores the stop is recorded as a failure before
    // `join` blocks on it.
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    run.join();
    // In the other case releases were posted on purpose, so their absence is asserted only here.
    if (c.waitingOn == kComplete) {
      EXPECT_TRUE(coord.To("POST", kRelease).empty());
    }
    EXPECT_TRUE(coord.To("POST", "/ledger").empty());
  }
}

}  // namespace
}  // namespace zk::runner::report_tests
