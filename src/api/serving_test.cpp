#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "api/testserver_test.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"

namespace zk::api {
namespace {

// The coordinator's server with its usual limits, but a header deadline
// that outlasts the test: the silent connections must all still be open
// when the others ask, however long a loaded machine takes to open them.
class ServingTest : public testing::ServerTest {
 protected:
  void StartPatient() {
    httpd::Limits l;
    l.HeaderTimeout = std::chrono::minutes(10);
    patient_ = std::make_unique<httpd::Server>(l);
    MakeServer();
    Mount(*patient_, *server_);
    port_ = patient_->Listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    patient_->Start();
  }
  void TearDown() override {
    if (patient_) patient_->Stop();
    patient_.reset();
    ServerTest::TearDown();
  }
  std::unique_ptr<httpd::Server> patient_;
};

// Waits up to the raw clients' patience for cond.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + testing::kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Thousands of connections that say nothing, or said one thing and wait,
// from many addresses: the coordinator still answers everyone else at once.
TEST_F(ServingTest, TwoThousandIdleConnectionsStarveNoOne) {
  constexpr int kIdle = 2000;
  constexpr int kAddresses = 8;
  auto files = httpd::RaiseFileLimit();  // both ends of every connection live in this process
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  if (files->Soft < 2 * kIdle + 512) GTEST_SKIP() << "open-file limit " << files->Soft << " is too low";
  options_.AuthEnabled = true;
  const std::string token = Token("user");
  StartPatient();

  std::vector<std::unique_ptr<httpd::testing::RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % kAddresses);
    idle.push_back(std::make_unique<httpd::testing::RawClient>(port_, testing::kPatience, source));
    ASSERT_TRUE(idle.back()->Connected()) << i;
    // Every other one asked once and now waits on its kept-alive connection.
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(idle.back()->Read().status, 200) << i;
    }
  }
  ASSERT_TRUE(eventually([&] { return patient_->Count().Connections >= kIdle; })) << patient_->Count().Connections;

  // A server they starved would answer no one until they leave, and none
  // leaves before the test ends.
  testing::RawConnection health(port_, testing::kPatience);
  ASSERT_TRUE(health.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  testing::Reply h = health.Read();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"ok\":true}");
  testing::RawConnection tasks(port_, testing::kPatience);
  ASSERT_TRUE(tasks.Send("GET /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  testing::Reply t = tasks.Read();
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "[]\n");
  EXPECT_EQ(Do("GET", "/tasks").status, 401) << "the chain still runs whole";
}

// A NUL in the Authorization header no longer cuts the token short: the
// request is refused before it reaches the chain.
TEST_F(ServingTest, ATokenFollowedByANulIsRefused) {
  options_.AuthEnabled = true;
  const std::string token = Token("user");
  Start();
  testing::RawConnection c(port_, testing::kPatience);
  ASSERT_TRUE(c.Send("GET /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + std::string(1, '\0') +
                     "junk\r\n\r\n"));
  testing::Reply r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(c.ClosedByServer());
  testing::RawConnection ok(port_, testing::kPatience);
  ASSERT_TRUE(ok.Send("GET /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  EXPECT_EQ(ok.Read().status, 200);
}

}  // namespace
}  // namespace zk::api
