/*
 * Runs the session stage against a scripted transport and a fake coordinator, and judges it by the
 * reports the coordinator receives. A test builds the stage's parts from a config, registers both
 * possible reports for a task, then calls the stage directly on its own thread. The transport
 * records each brief and answers the acknowledgement at once, or holds it until released. Between
 * them the tests cover a completed delivery, the failure reasons, and an answer that comes after
 * the stage has given up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "runner/fixture_test.h"
#include "runner/review_internal.h"

namespace zk::runner::session_tests {
namespace {

using client::testing::Answer;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::RunnerTest;
using testing::StageParts;

// A session that records what it was handed and acknowledges as told; an
// acknowledgement held back waits until Release, whatever its context says.
class FakeTransport final : public seat::SessionTransport {
 public:
  std::optional<std::string> ackWith;
  // When set, Deliver fails with this error and records nothing.
  base::Error deliverErr;
  bool holdAck = false;

  std::optional<std::string> Ack(const base::Context&, const std::string&, std::chrono::nanoseconds) override {
    std::unique_lock lock(mu_);
    // Waits only while holdAck is set and Release has not been called, so by default the answer is
    // immediate.
    cv_.wait(lock, [this] { return !holdAck || released_; });
    return ackWith;
  }
  base::Result<> CreateSession(const base::Context&) override { return {}; }
  base::Result<> Deliver(const base::Context&, const std::string& task_id, const std::string& brief) override {
    if (deliverErr) return base::Fail(deliverErr);
    std::lock_guard lock(mu_);
    delivered.emplace_back(task_id, brief);
    return {};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<std::pair<std::string, std::string>> delivered;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class SessionTest : public RunnerTest {
 protected:
  // A zero timeout leaves the choice to the stage, which falls back to its default for anything
  // not above zero.
  std::shared_ptr<StageParts> Seat(std::shared_ptr<seat::SessionTransport> transport,
                                   std::chrono::nanoseconds ack_timeout = std::chrono::nanoseconds(0)) {
    seat::Config cfg = BaseConfig();
    cfg.Session = testing::SessionWith(std::move(transport));
    cfg.Session->AckTimeout = ack_timeout;
    return std::make_shared<StageParts>(cfg);
  }
  static void Deliver(StageParts& r, const wire::Task& t) {
    // The stage is a temporary that ends with this call, while the thread waiting for the
    // acknowledgement may run on in r's background group. That thread holds its own copies of what
    // it needs, not the stage.
    sessionStage(r.id, r.reports, r.lists, r.background).handle(base::Context(), t);
  }
  wire::Task SessionTask(const std::string& id, const std::string& type = "session") {
    wire::Task t;
    t.ID = id;
    t.Type = type;
    t.Brief = "the brief";
    // Both outcomes are accepted, so a wrong one is recorded and can be checked for.
    coord_.Accepts("POST", "/tasks/" + id + "/complete");
    coord_.Accepts("POST", "/tasks/" + id + "/fail");
    return t;
  }
  std::string FailReason(const std::string& id) const {
    auto posts = coord_.To("POST", "/tasks/" + id + "/fail");
    // Anything but exactly one failure report yields the marker text, so a missing or repeated
    // report fails the comparison.
    return posts.size() == 1 ? json::parse(posts[0].Body).value("reason", "") : "(no single failure)";
  }
};

// A task of type review asks for the review list, any other type for the execute list. The second
// task's list is refused with 503, which must not fail the task: its brief goes out with nothing
// in front.
TEST_F(SessionTest, AnAcknowledgedDeliveryCompletesWithTheReadingListInFront) {
  playbook::Result list;
  list.Stage = "review";
  list.Entries = {playbook::Entry{"r.md", "R", {}, "", 0}};
  coord_.On("GET", "/tasks/s1/playbook?stage=review", Answer::JSON(200, *base::json::Marshal(list)));
  coord_.Refuses("GET", "/tasks/s2/playbook?stage=execute", 503, "busy");
  auto transport = std::make_shared<FakeTransport>();
  auto r = Seat(transport);

  transport->ackWith = "s1";
  Deliver(*r, SessionTask("s1", "review"));
  // Changing the answer here is sound because the first call returned only after its
  // acknowledgement had been taken.
  transport->ackWith = "s2";
  Deliver(*r, SessionTask("s2", "session"));

  ASSERT_EQ(transport->delivered.size(), 2u);
  EXPECT_EQ(transport->delivered[0].second, renderReadingList(list) + "the brief");
  EXPECT_EQ(transport->delivered[1].second, "the brief");
  for (const std::string id : {"s1", "s2"}) {
    auto done = coord_.To("POST", "/tasks/" + id + "/complete");
    ASSERT_EQ(done.size(), 1u) << id;
    // Compared as parsed JSON, so the order of the members does not matter.
    EXPECT_EQ(json::parse(done[0].Body),
              json::parse(R"({"resultRef":"delivered to session and acknowledged","lessons":"none"})"));
  }
  // At least one request, which leaves room for the client to ask again after a 503.
  EXPECT_GE(coord_.Count("GET", "/tasks/s2/playbook?stage=execute"), 1);
  EXPECT_THAT(Log(), HasSubstr("delivering session task s1 (review) via transport"));
  EXPECT_THAT(Log(), HasSubstr("session task s2 delivered and acknowledged by session"));
  // No diagnostic and no ledger rows.
  EXPECT_TRUE(coord_.To("POST", "/diag").empty());
  EXPECT_TRUE(coord_.To("POST", "/ledger").empty());
}

// The durations in the reasons are the configured limits, not time spent: the transport answers at
// once, so 1.5s and 90s cost the test nothing. The third case would acknowledge correctly, which
// shows that a failed delivery alone fails the task.
TEST_F(SessionTest, RefusedDeliveriesAndAcknowledgements) {
  struct Case {
    std::string id;
    std::optional<std::string> ack;
    base::Error deliverErr;
    std::chrono::nanoseconds timeout;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"s1",
       std::nullopt,
       {},
       std::chrono::milliseconds(1500),
       "session delivery unacknowledged after 1.5s for task s1"},
      {"s2", "other", {}, std::chrono::seconds(90), "session acknowledged wrong task \"other\" instead of s2"},
      {"s3", "s3", base::NewError("pipe closed"), std::chrono::seconds(1), "deliver session task s3: pipe closed"},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    transport->ackWith = c.ack;
    transport->deliverErr = c.deliverErr;
    Deliver(*Seat(transport, c.timeout), SessionTask(c.id));
    EXPECT_EQ(FailReason(c.id), c.reason);
    EXPECT_TRUE(coord_.To("POST", "/tasks/" + c.id + "/complete").empty());
  }

  Deliver(*std::make_shared<StageParts>(BaseConfig()), SessionTask("s4"));
  EXPECT_EQ(FailReason("s4"), "session task s4 reached handleSession with nil config");
  // A session block without a transport, which NewRunner refuses.
  seat::Config untransported = BaseConfig();
  // Building the parts directly lets this config reach the stage's own check for a missing
  // transport.
  untransported.Session = seat::SessionConfig{};
  Deliver(*std::make_shared<StageParts>(untransported), SessionTask("s5"));
  EXPECT_EQ(FailReason("s5"),
            "session task s5: session is configured with no transport; a SessionTransport must be injected "
            "programmatically and cannot come from a config file");
}

// The stage really waits out its default of ten seconds here, so this test takes at least that
// long.
TEST_F(SessionTest, AnAckThatNeverReturnsDoesNotHoldTheStage) {
  auto transport = std::make_shared<FakeTransport>();
  transport->holdAck = true;
  transport->ackWith = "s1";
  auto r = Seat(transport);  // the default: 10 s
  Deliver(*r, SessionTask("s1"));
  EXPECT_EQ(FailReason("s1"), "session ack timed out after 10s for task s1");
  // The late answer is dropped: the task stays failed and nothing completes it.
  transport->Release();
  r->background.Stop();
  EXPECT_TRUE(coord_.To("POST", "/tasks/s1/complete").empty());
}

}  // namespace
}  // namespace zk::runner::session_tests
