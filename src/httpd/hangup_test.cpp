// A handler that asks is told when its client hangs up, however it leaves.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "httpd/rawclient_test.h"
#include "httpd/server.h"

namespace zk::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond what noticing a hang-up takes; only a broken server waits it.
constexpr auto kHangupPatience = 30s;
// The promise to the gateway: its call ends within this of the client leaving.
constexpr auto kNoticedWithin = 2s;

// What the watching handler saw: whether its client had gone before the
// test let it answer, and when.
struct watchLog {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  std::vector<std::string> outcomes;
  Clock::time_point gone_at;

  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  bool WaitWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kHangupPatience, [&] { return waiting >= n; });
  }
  bool WaitOutcomes(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kHangupPatience, [&] { return outcomes.size() >= n; });
  }
};

class HangupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Limits l;
    l.Workers = 4;
    l.IOThreads = 2;
    l.StopGrace = 1s;
    server_ = std::make_unique<Server>(l);
    server_->Handle([this](Request& r, Response& w) {
      std::stop_token gone = r.ClientGoneToken();
      std::stop_callback wake(gone, [this] {
        std::lock_guard lock(log_.mu);
        log_.cv.notify_all();
      });
      std::unique_lock lock(log_.mu);
      ++log_.waiting;
      log_.cv.notify_all();
      log_.cv.wait_for(lock, kHangupPatience, [&] { return log_.release || gone.stop_requested(); });
      const bool left = gone.stop_requested();
      if (left) log_.gone_at = Clock::now();
      log_.outcomes.push_back(left ? "gone" : "stayed");
      log_.cv.notify_all();
      w.SetContent("stayed", "text/plain");
    });
    port_ = server_->Listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    server_->Start();
  }
  void TearDown() override {
    log_.Release();
    server_->Stop();
  }

  watchLog log_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

const std::string kRequest = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(HangupTest, EachWayOfLeavingIsNoticedWithinTwoSeconds) {
  struct Case {
    std::string name;
    std::string sent;  // after the request the handler waits on
    void (*leave)(testing::RawClient& c);
  };
  const std::vector<Case> cases = {
      {"closes", "", [](testing::RawClient& c) { ::shutdown(c.Fd(), SHUT_RDWR); }},
      // Its bytes wait unread while the handler runs: the socket stays
      // readable, and the hang-up behind them still counts.
      {"closes with a next request sent", kRequest, [](testing::RawClient& c) { ::shutdown(c.Fd(), SHUT_RDWR); }},
      {"half-closes", "", [](testing::RawClient& c) { c.HalfClose(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = 0;
    {
      std::lock_guard lock(log_.mu);
      before = log_.outcomes.size();
    }
    testing::RawClient client(port_, kHangupPatience);
    ASSERT_TRUE(client.Send(kRequest));
    ASSERT_TRUE(log_.WaitWaiting(static_cast<int>(before) + 1));
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.Send(c.sent));
    }
    const auto left = Clock::now();
    c.leave(client);
    ASSERT_TRUE(log_.WaitOutcomes(before + 1));
    std::lock_guard lock(log_.mu);
    EXPECT_EQ(log_.outcomes.back(), "gone");
    EXPECT_LT(log_.gone_at - left, kNoticedWithin);
  }
}

TEST_F(HangupTest, AClientThatStaysIsAnsweredAndItsNextRequestWatchedAgain) {
  testing::RawClient client(port_, kHangupPatience);
  ASSERT_TRUE(client.Send(kRequest));
  ASSERT_TRUE(log_.WaitWaiting(1));
  log_.Release();
  testing::RawReply first = client.Read();
  EXPECT_EQ(first.status, 200);
  ASSERT_TRUE(log_.WaitOutcomes(1));
  EXPECT_EQ(log_.outcomes[0], "stayed");

  {
    std::lock_guard lock(log_.mu);
    log_.release = false;
  }
  ASSERT_TRUE(client.Send(kRequest));
  ASSERT_TRUE(log_.WaitWaiting(2));
  const auto left = Clock::now();
  ::shutdown(client.Fd(), SHUT_RDWR);
  ASSERT_TRUE(log_.WaitOutcomes(2));
  std::lock_guard lock(log_.mu);
  EXPECT_EQ(log_.outcomes[1], "gone");
  EXPECT_LT(log_.gone_at - left, kNoticedWithin);
}

}  // namespace
}  // namespace zk::httpd
