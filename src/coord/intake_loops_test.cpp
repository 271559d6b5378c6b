// The three intake loops as they run: their first tick one interval after
// the start, and a prompt return once their context is cancelled, also
// while a request of theirs hangs at a fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "coord/brief_poll.h"
#include "coord/fixture_test.h"
#include "coord/tracker_sync.h"
#include "coord/triage.h"
#include "forge/fakeforge_test.h"
#include "store/integrations/integrations.h"
#include "store/projects/facts.h"
#include "store/projects/reports.h"
#include "tracker/faketracker_test.h"

namespace zk::coord {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using httpc::testing::Answer;
using httpc::testing::Fault;

constexpr auto kInterval = 20ms;
// A bound only a broken loop reaches: far beyond a loaded machine's pauses.
constexpr auto kPatience = 30s;
// How soon a cancel ends a loop, even mid-call: well under the hanging
// calls' 30 s, and several seconds above a loaded machine's wake-ups.
constexpr auto kPrompt = 5s;
const std::string kSearch = "/repos/o/r/issues?per_page=100&state=open";
const std::string kBriefList = "/api/v1/repos/owner/repo/issues?state=open&labels=needs-brief&limit=50&page=1";

using runFunc = std::function<base::Result<>(const base::Context&)>;

// A loop's Run on its own thread under a cancellable context.
class LoopThread {
 public:
  explicit LoopThread(runFunc run) : c_(base::WithCancel(base::Context())) {
    thread_ = std::thread([this, run = std::move(run)] {
      if (auto ran = run(c_.ctx); !ran) err_ = ran.error();
    });
  }
  ~LoopThread() {
    if (thread_.joinable()) (void)Stop();
  }
  // Cancels, then waits for Run to return; how long that took.
  Clock::duration Stop() {
    const auto start = Clock::now();
    c_.Cancel();
    thread_.join();
    return Clock::now() - start;
  }
  const Error& Err() const { return err_; }

 private:
  base::Cancelable c_;
  std::thread thread_;
  Error err_;
};

class IntakeLoopsTest : public testing::ReactorTest {
 protected:
  void SetUp() override {
    ReactorTest::SetUp();
    st_->SetSecretKey(std::string(32, 'k'));
    sync_ = std::make_unique<TrackerSync>(NewTrackerSync(*st_));
    poll_ = std::make_unique<BriefPoll>(*st_, false);
    triage_ = std::make_unique<FeedbackTriage>(*st_, "sandbox", TriageThresholds{3, 70}, 2);
  }
  void ConfigureTracker() {
    wire::TrackerConfig c{"p", "github", tracker_.URL(), "", "tok", "o/r", "", "", ""};
    ASSERT_TRUE(store::SetTrackerConfig(*st_, ctx_, c).has_value());
  }
  void ConfigureForge() { ASSERT_TRUE(store::SetForgeConfig(*st_, ctx_, forge_.ConfigFor("forgejo")).has_value()); }

  struct loop {
    const char* name;
    runFunc run;
    std::function<bool()> ticked;
  };
  // Each loop with a way to see that it has ticked.
  std::vector<loop> Loops() {
    // clang-format off
    return {
        {"tracker sync", [this](const base::Context& c) { return sync_->Run(c, kInterval); },
         [this] { return !tracker_.Requests().empty(); }},
        {"brief poll", [this](const base::Context& c) { return poll_->Run(c, kInterval); },
         [this] { return !forge_.Requests().empty(); }},
        {"feedback triage", [this](const base::Context& c) { return triage_->Run(c, kInterval); },
         [this] { return Scalar("SELECT triage_status FROM reports") == "triaged"; }},
    };
    // clang-format on
  }

  tracker::testing::FakeTracker tracker_;
  forge::testing::FakeForge forge_;
  std::unique_ptr<TrackerSync> sync_;
  std::unique_ptr<BriefPoll> poll_;
  std::unique_ptr<FeedbackTriage> triage_;
};

// Waits up to kPatience for cond.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = Clock::now() + kPatience; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
    if (cond()) return true;
  }
  return cond();
}

TEST_F(IntakeLoopsTest, TheFirstTickComesOneIntervalInAndACancelEndsTheLoop) {
  ConfigureTracker();
  ConfigureForge();
  tracker_.On("GET", kSearch, Answer::JSON(200, "[]"));
  forge_.On("GET", kBriefList, Answer::JSON(200, "[]"));
  wire::Report r;
  r.Kind = "feature";
  r.Title = "Dark mode";
  ASSERT_TRUE(store::CreateReport(*st_, ctx_, r).has_value());

  for (const loop& l : Loops()) {
    const auto start = Clock::now();
    LoopThread running(l.run);
    std::this_thread::sleep_for(kInterval / 2);
    const bool early = l.ticked();
    // A loaded machine may oversleep; only a look inside the interval counts.
    if (Clock::now() - start < kInterval) {
      EXPECT_FALSE(early) << l.name << " ticked before its interval";
    }
    EXPECT_TRUE(eventually(l.ticked)) << l.name << " never ticked";
    EXPECT_LE(running.Stop(), kPrompt) << l.name;
    EXPECT_TRUE(base::Is(running.Err(), base::ErrCanceled())) << l.name << ": " << running.Err().Message();
  }
  // A tick the cancel cut short may have logged its request before.
  EXPECT_THAT(TakeLog(),
              HasSubstr("feedback triage: enabled (sandbox=\"sandbox\", dup\u22653, detail\u226570, maxInFlight=2)\n"));
}

TEST_F(IntakeLoopsTest, ACancelStopsAHangingRequest) {
  ConfigureTracker();
  ConfigureForge();
  tracker_.On("GET", kSearch, Answer::Fail(Fault::Slow, 30s));
  forge_.On("GET", kBriefList, Answer::Fail(Fault::Slow, 30s));
  for (const loop& l : Loops()) {
    if (std::string(l.name) == "feedback triage") continue;  // it sends nothing
    LoopThread running(l.run);
    // The fake has the request: it is out, and hangs.
    ASSERT_TRUE(eventually(l.ticked)) << l.name;
    EXPECT_LE(running.Stop(), kPrompt) << l.name;
  }
  // The calls the stop cut short did not fail: nothing is logged for them.
  const std::string log = TakeLog();
  EXPECT_THAT(log, Not(HasSubstr("tracker sync: search")));
  EXPECT_THAT(log, Not(HasSubstr("brief poll: list issues")));
  EXPECT_THAT(log, Not(HasSubstr("canceled")));
}

TEST_F(IntakeLoopsTest, NoIntervalOrNoSandboxIsNoLoop) {
  ConfigureTracker();
  ConfigureForge();
  FeedbackTriage unsandboxed(*st_, "", {3, 70}, 2);
  // clang-format off
  const runFunc runs[] = {
      [this](const base::Context& c) { return sync_->Run(c, 0ms); },
      [this](const base::Context& c) { return sync_->Run(c, -1ms); },
      [this](const base::Context& c) { return poll_->Run(c, 0ms); },
      [this](const base::Context& c) { return triage_->Run(c, 0ms); },
      [&](const base::Context& c) { return unsandboxed.Run(c, kInterval); },
  };
  // clang-format on
  for (const runFunc& run : runs) {
    // A loop that ran would end only with this context, and with its error.
    auto [ctx, cancel] = base::WithTimeout(ctx_, kPatience);
    const auto start = Clock::now();
    EXPECT_TRUE(run(ctx));
    EXPECT_LE(Clock::now() - start, kPrompt);
    cancel();
  }
  EXPECT_TRUE(tracker_.Requests().empty());
  EXPECT_TRUE(forge_.Requests().empty());
  EXPECT_EQ(TakeLog(), "");
}

}  // namespace
}  // namespace zk::coord
