#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "store/events.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::ServerTest;

// One raw connection reading the stream's bytes as they come.
class StreamClient {
 public:
  explicit StreamClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(testing::kPatience).count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)!write(fd_, req.data(), req.size());
    }
  }
  ~StreamClient() { close(fd_); }
  // Reads until text has arrived or the reads time out.
  bool WaitFor(const std::string& text) {
    char buf[4096];
    while (got_.find(text) == std::string::npos) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_;
  std::string got_;
};

TEST_F(ServerTest, EventStreamSendsEventsAfterConnecting) {
  ASSERT_TRUE(zk::store::AppendEvent(*store_, ctx_, "before", "t0", "", "").has_value());
  options_.StreamKeepalive = std::chrono::milliseconds(600);
  Start();
  StreamClient c(port_);
  ASSERT_TRUE(c.WaitFor(": connected\n\n"));
  for (const char* kind : {"one", "two", "three"}) {
    ASSERT_TRUE(zk::store::AppendEvent(*store_, ctx_, kind, "t1", "w", "d").has_value());
  }
  ASSERT_TRUE(c.WaitFor("\"kind\":\"three\"")) << c.Got();
  EXPECT_THAT(c.Got(), HasSubstr("data: {\"id\":2,\"kind\":\"one\",\"taskId\":\"t1\",\"workerId\":\"w\""));
  EXPECT_LT(c.Got().find("\"one\""), c.Got().find("\"two\""));
  EXPECT_EQ(c.Got().find("before"), std::string::npos);
  EXPECT_TRUE(c.WaitFor(": keep-alive\n\n"));
}

TEST_F(ServerTest, EventStreamsBeyondTheCapAreRefusedAndClosed) {
  options_.MaxEventStreams = 1;
  Start();
  StreamClient held(port_);
  ASSERT_TRUE(held.WaitFor(": connected\n\n"));
  testing::RawConnection refused(port_, testing::kPatience);
  ASSERT_TRUE(refused.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  testing::Reply r = refused.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "too many event streams; retry later\n");
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(refused.ClosedByServer()) << "a refused stream must not keep its connection";
  // Other requests still find a free thread while the cap's stream is held.
  EXPECT_EQ(Do("GET", "/healthz").status, 200);
}

// More streams asked for than the pool has threads: the streams under the
// cap are held, the rest refused and closed, and ordinary requests are
// still answered (a pool the streams held would answer none of them while
// they last).
TEST_F(ServerTest, ThreeHundredStreamsLeaveRoomForOtherRequests) {
  // A gone client is noticed when a keep-alive write fails; short, so the
  // held streams end soon after the test lets them go.
  options_.StreamKeepalive = std::chrono::milliseconds(100);
  Start();
  const std::string token = Token("admin");
  std::vector<std::unique_ptr<testing::RawConnection>> streams;
  for (int i = 0; i < 300; ++i) {
    streams.push_back(std::make_unique<testing::RawConnection>(port_, testing::kPatience));
    ASSERT_TRUE(streams.back()->Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
  }
  int held = 0, refused = 0;
  for (auto& c : streams) {
    testing::Reply r = c->Read();
    if (r.status == 200) ++held;
    if (r.status == 503) ++refused;
  }
  EXPECT_EQ(held, 128);
  EXPECT_EQ(refused, 172);
  for (const char* target : {"/healthz", "/tasks"}) {
    testing::RawConnection c(port_, testing::kPatience);
    ASSERT_TRUE(c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                       "\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 200) << target;
  }
}

}  // namespace
}  // namespace zk::api
