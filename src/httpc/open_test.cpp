// Pull-mode responses: Open returns with the header block while the server
// still holds the body, reads hand over bytes as they come, and closing
// ends the transfer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "httpc/fakeserver_test.h"
#include "httpc/httpc.h"

namespace zk::httpc {
namespace {

using namespace std::chrono_literals;

// One connection at a time, driven step by step by the test: the request is
// read whole, then every Send goes out at once.
class SteppedServer {
 public:
  // The socket listens before the constructor returns, so a client may connect before the test
  // calls Accept; the kernel holds the connection until then. Port 0 lets the kernel choose, and
  // getsockname reads the choice back for URL().
  SteppedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("stepped server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SteppedServer() {
    Hangup();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Accepts the next connection and reads its request's header block.
  std::string Accept() {
    conn_ = ::accept(fd_, nullptr, nullptr);
    std::string got;
    char buf[4096];
    // The search covers all of got, not just the newest piece, because the blank line ending the
    // block can be split between two recv calls. An early end or an error returns what has arrived
    // so far.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // MSG_NOSIGNAL keeps a send to a client that has already gone from killing the test process with
  // SIGPIPE.
  void Send(const std::string& bytes) { (void)!::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Resetting conn_ lets the destructor call this again after a test has hung up itself, without
  // closing a descriptor twice.
  void Hangup() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  // Whether the client closed its end (the read sees the end of the stream).
  bool ClientClosed() {
    char c;
    // Blocks until the client closes or sends something, so a test needs no sleep before asking.
    return ::recv(conn_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

// Reads until something other than Idle comes.
OpenResponse::Got readSome(OpenResponse& r, std::string& out, size_t max = 0) {
  // Idle only means that nothing came within the second, so a slow machine costs more rounds
  // rather than a failure. Bytes are appended to out; a caller that wants just the new ones clears
  // it first.
  for (;;) {
    auto got = r.Read(out, max, 1s);
    if (got != OpenResponse::Got::Idle) return got;
  }
}

Request post(const std::string& url) {
  auto req = NewRequest("POST", url, "{}");
  // EXPECT, because an ASSERT cannot be used in a function that returns a value; a failure is
  // recorded and an empty Request handed back.
  EXPECT_TRUE(req.has_value());
  return req.value_or(Request{});
}

TEST(OpenResponseTest, BodyArrivesPieceByPieceAsTheServerSendsIt) {
  SteppedServer server;
  // Open waits for the header block, so it runs on a thread of its own while this one plays the
  // server. The Client is a temporary that is gone before the first Read: the response has to work
  // without it.
  auto opened = std::async(std::launch::async, [&] { return Client().Open(base::Context(), post(server.URL())); });
  EXPECT_NE(server.Accept().find("POST / HTTP/1.1"), std::string::npos);
  server.Send("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto resp = opened.get();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  OpenResponse& r = **resp;
  EXPECT_EQ(r.Status(), 404);
  EXPECT_EQ(r.Get("content-type"), "text/plain");

  std::string out;
  // A wait of 0 ms makes this a mere look: Idle shows that Open came back before any body byte was
  // sent.
  EXPECT_EQ(r.Read(out, 0, 0ms), OpenResponse::Got::Idle);  // the server holds the body
  server.Send("6\r\nfirst\n\r\n");
  EXPECT_EQ(readSome(r, out), OpenResponse::Got::Data);
  EXPECT_EQ(out, "first\n");
  // Seven bytes of data and the closing zero chunk go out together, yet the reads below must hand
  // over all the data before they report End.
  server.Send("7\r\nsecond\n\r\n0\r\n\r\n");
  out.clear();
  // At most max bytes a read; the rest comes with the next.
  EXPECT_EQ(readSome(r, out, 4), OpenResponse::Got::Data);
  EXPECT_EQ(out, "seco");
  EXPECT_EQ(readSome(r, out), OpenResponse::Got::Data);
  // The second read added "nd\n" to the "seco" already in out.
  EXPECT_EQ(out, "second\n");
  EXPECT_EQ(readSome(r, out), OpenResponse::Got::End);
  EXPECT_FALSE(r.Err());
}

TEST(OpenResponseTest, ABodyCutShortFailsAfterHandingOverWhatCame) {
  SteppedServer server;
  auto opened = std::async(std::launch::async, [&] { return Client().Open(base::Context(), post(server.URL())); });
  server.Accept();
  // Seven of the promised 100 bytes arrive, so the hangup below leaves the body 93 short and must
  // count as a failure, not as End.
  server.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  auto resp = opened.get();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  std::string out;
  EXPECT_EQ(readSome(**resp, out), OpenResponse::Got::Data);
  EXPECT_EQ(out, "partial");
  server.Hangup();
  EXPECT_EQ(readSome(**resp, out), OpenResponse::Got::Failed);
  const auto* t = dynamic_cast<const TransportError*>((*resp)->Err().Impl());
  ASSERT_NE(t, nullptr) << (*resp)->Err().Message();
  EXPECT_EQ(t->Why(), Reason::ConnectionClosed);
}

TEST(OpenResponseTest, ClosingEndsTheTransfer) {
  SteppedServer server;
  auto opened = std::async(std::launch::async, [&] { return Client().Open(base::Context(), post(server.URL())); });
  server.Accept();
  server.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto resp = opened.get();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  (*resp)->Close();
  EXPECT_TRUE(server.ClientClosed());
  std::string out;
  // A closed response reports Failed at once, neither Idle nor End.
  EXPECT_EQ((*resp)->Read(out, 0, 0ms), OpenResponse::Got::Failed);
}

TEST(OpenResponseTest, NoHeaderBlockIsAnErrorNotAResponse) {
  auto refused = Client().Open(base::Context(), post("http://127.0.0.1:" + std::to_string(testing::ClosedPort())));
  ASSERT_FALSE(refused.has_value());
  const auto* t = dynamic_cast<const TransportError*>(refused.error().Impl());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Why(), Reason::ConnectionRefused);

  SteppedServer server;
  auto opened = std::async(std::launch::async, [&] { return Client().Open(base::Context(), post(server.URL())); });
  // Here the connection succeeds and the request is read, but the server hangs up without a status
  // line; the error must still name the method and URL.
  server.Accept();
  server.Hangup();
  auto closed = opened.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().Message().find("Post \"http://127.0.0.1:"), std::string::npos) << closed.error().Message();
}

TEST(OpenResponseTest, ACancelledContextEndsTheRead) {
  SteppedServer server;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto opened = std::async(std::launch::async, [&, c = ctx] { return Client().Open(c, post(server.URL())); });
  server.Accept();
  server.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto resp = opened.get();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // Cancelling after Open has returned aims the cancellation at the body read. The server stays
  // connected and silent, so nothing else can end that read.
  cancel();
  std::string out;
  EXPECT_EQ(readSome(**resp, out), OpenResponse::Got::Failed);
  const auto* t = dynamic_cast<const TransportError*>((*resp)->Err().Impl());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Why(), Reason::Canceled);
}

}  // namespace
}  // namespace zk::httpc
