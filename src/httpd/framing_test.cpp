// Framing is bounded and counted as sent: the number of header fields, the
// length of a chunk's extensions, the header's weight in the read-ahead
// budget; and a body whose caller must be known waits for the gate however
// small it is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpd/rawclient_test.h"
#include "httpd/server.h"

namespace zk::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::kPatience;
using testing::Patient;
using testing::RawClient;
using testing::RawReply;

std::string fields(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "a: b\r\n";
  return out;
}

class Framing : public ::testing::Test {
 protected:
  // The handler answers the body it read; it waits for release_ first when
  // the target is "/wait".
  void Start(const Limits& l, bool gated = false) {
    server_ = std::make_unique<Server>(l);
    server_->Handle([this](Request& r, Response& w) {
      ++handled_;
      if (r.Target == "/wait") {
        while (!release_.load()) std::this_thread::sleep_for(1ms);
      }
      std::string body;
      const bool whole = r.ReadBody([&](const char* d, std::size_t k) {
        body.append(d, k);
        return true;
      });
      w.SetContent(body + (whole ? "" : " broken") + (r.Admitted ? " admitted" : ""), "text/plain");
    });
    if (gated) {
      server_->GateBodies([](Request& r, Response& w) {
        if (r.Header("Authorization") == "Bearer good") return true;
        w.Status = 401;
        w.SetContent("unauthorized\n", "text/plain");
        return false;
      });
      server_->AwaitCallers([](const Request& r) { return r.Target != "/open"; });
    }
    port_ = server_->Listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    server_->Start();
  }
  void TearDown() override {
    release_ = true;
    if (server_) server_->Stop();
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> handled_{0};
  std::atomic<bool> release_{false};
  int port_ = 0;
};

TEST_F(Framing, FieldCountAndChunkExtensionsAreBounded) {
  Start(Patient());
  const std::string chunked = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"as many fields as allowed", "GET /a HTTP/1.1\r\nHost: x\r\n" + fields(kMaxHeaderFields - 1) + "\r\n", 200, ""},
      {"one field too many", "GET /a HTTP/1.1\r\nHost: x\r\n" + fields(kMaxHeaderFields) + "\r\n", 431,
       "request header has too many fields: this server takes at most 100\n"},
      {"thousands of one-byte fields", "GET /a HTTP/1.1\r\nHost: x\r\n" + fields(10000) + "\r\n", 431,
       "request header has too many fields: this server takes at most 100\n"},
      {"an extension as long as allowed",
       chunked + "1;" + std::string(kMaxChunkExtension - 1, 'e') + "\r\nx\r\n0\r\n\r\n", 200, "x"},
      {"an extension one byte too long", chunked + "1;" + std::string(kMaxChunkExtension, 'e') + "\r\nx\r\n0\r\n\r\n",
       400, "bad request: chunk extension too long: this server takes at most 4096 bytes\n"},
      {"a chunk line that never ends", chunked + "1;" + std::string(3 * kMaxChunkExtension, 'e'), 400,
       "bad request: chunk extension too long: this server takes at most 4096 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_, kPatience);
    ASSERT_TRUE(client.Send(c.request));
    const RawReply r = client.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(r.Header("Connection"), "close");
    }
  }
}

// A header costs the budget about what it took on the wire, however many
// fields it is cut into: many short fields are no dearer than one long one.
TEST_F(Framing, AHeaderCountsItsWireSize) {
  Limits l = Patient();
  l.UncountedBytes = 0;
  Start(l);
  const std::string many = "GET /wait HTTP/1.1\r\nHost: x\r\n" + fields(kMaxHeaderFields - 1) + "\r\n";
  RawClient client(port_, kPatience);
  ASSERT_TRUE(client.Send(many));
  ASSERT_TRUE(Eventually([&] { return handled_.load() == 1; }));
  const std::size_t held = server_->Count().ReadAhead;
  // The bytes as read and the fields as parsed, each about the wire size;
  // counting the parsed fields at their size in memory is several times it.
  EXPECT_GE(held, many.size());
  EXPECT_LT(held, 3 * many.size());
  release_ = true;
  EXPECT_EQ(client.Read().status, 200);
}

// A chunk's extensions are framing: a sender bringing kilobytes of them in
// every window, and a byte of body, is below the least rate and cut.
TEST_F(Framing, ChunkExtensionsAreNoBodyProgress) {
  Limits l = Patient();
  l.BodyWindow = 300ms;
  Start(l);
  RawClient client(port_, kPatience);
  ASSERT_TRUE(client.Send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string framing = "1;" + std::string(kMaxChunkExtension - 1, 'e') + "\r\nx\r\n";
  // Some 200 KiB of framing a second: far above the least rate, were it body.
  client.TrickleUntilAnswered(framing, 20ms);
  const RawReply r = client.Read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.Header("Connection"), "close");
}

// Where the caller must be known, a body that did not come whole with its
// header is read no further before the gate, however small it is and
// however it is framed; a body whole with its header is served at once, and
// a route that needs no caller reads as before.
TEST_F(Framing, ABodyWaitsForTheGateHoweverSmall) {
  Start(Patient(), true);
  const std::string trickle = "1;" + std::string(3000, 'e') + "\r\nx\r\n";
  const std::string waits = "Content-Length: 5\r\nExpect: 100-continue\r\n\r\nab";
  struct Case {
    std::string name, request, rest;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"an unknown caller's chunked body, extensions first",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + trickle, "", 401, "unauthorized\n"},
      {"an unknown caller's small body, not yet whole", "POST /a HTTP/1.1\r\nHost: x\r\n" + waits, "", 401,
       "unauthorized\n"},
      {"a known caller's small body, not yet whole",
       "POST /a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n" + waits, "cde", 200, "abcde admitted"},
      {"a body whole with its header", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "", 200,
       "abcde"},
      {"a route that needs no caller", "POST /open HTTP/1.1\r\nHost: x\r\n" + waits, "cde", 200, "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled_.load();
    RawClient client(port_, kPatience);
    ASSERT_TRUE(client.Send(c.request));
    if (!c.rest.empty()) {
      // Asked for once the caller is known, or at once where none need be.
      EXPECT_EQ(client.Read().status, 100);
      ASSERT_TRUE(client.Send(c.rest));
    }
    const RawReply r = client.Read();
    EXPECT_EQ(r.status, c.status) << "an unknown caller's first answer is the gate's, no 100 Continue before it";
    EXPECT_EQ(r.body, c.body);
    if (c.status == 401) {
      EXPECT_EQ(handled_.load(), before);
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

}  // namespace
}  // namespace zk::httpd
