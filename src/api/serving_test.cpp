#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"

namespace zk::api {
namespace {

class ServingTest : public testing::ServerTest {};

// Thousands of connections that say nothing, or said one thing and wait,
// from many addresses: the coordinator still answers everyone else at once.
TEST_F(ServingTest, TwoThousandIdleConnectionsStarveNoOne) {
  constexpr int kIdle = 2000;
  constexpr int kAddresses = 8;
  auto files = httpd::RaiseFileLimit();  // both ends of every connection live in this process
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  if (files->soft < 2 * kIdle + 512) GTEST_SKIP() << "open-file limit " << files->soft << " is too low";
  server_.SetAuth(true);
  const std::string token = Token("user");
  Start();

  std::vector<std::unique_ptr<httpd::testing::RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % kAddresses);
    idle.push_back(std::make_unique<httpd::testing::RawClient>(port_, std::chrono::seconds(5), source));
    ASSERT_TRUE(idle.back()->Connected()) << i;
    // Every other one asked once and now waits on its kept-alive connection.
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(idle.back()->Read().status, 200) << i;
    }
  }
  while (http_.Count().connections < kIdle) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The clients' own patience is the usual two seconds.
  testing::RawConnection health(port_, std::chrono::milliseconds(2000));
  ASSERT_TRUE(health.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  testing::Reply h = health.Read();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"ok\":true}");
  testing::RawConnection tasks(port_, std::chrono::milliseconds(2000));
  ASSERT_TRUE(tasks.Send("GET /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  testing::Reply t = tasks.Read();
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "[]\n");
  EXPECT_EQ(Do("GET", "/tasks").status, 401) << "the chain still runs whole";
}

// A NUL in the Authorization header no longer cuts the token short: the
// request is refused before it reaches the chain.
TEST_F(ServingTest, ATokenFollowedByANulIsRefused) {
  server_.SetAuth(true);
  const std::string token = Token("user");
  Start();
  testing::RawConnection c(port_, std::chrono::milliseconds(2000));
  ASSERT_TRUE(c.Send("GET /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + std::string(1, '\0') +
                     "junk\r\n\r\n"));
  testing::Reply r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(c.ClosedByServer());
  testing::RawConnection ok(port_, std::chrono::milliseconds(2000));
  ASSERT_TRUE(ok.Send("GET /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  EXPECT_EQ(ok.Read().status, 200);
}

}  // namespace
}  // namespace zk::api
