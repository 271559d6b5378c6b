// Slow request bodies: one network trickling hundreds of them holds a
// bounded share of the read-ahead budget and of the handlers, and a body
// below its least rate is cut with 408 however it is read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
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
using testing::Readable;

// What another network's request may take while the trickle goes on: a
// failure deadline, far above its usual time.
constexpr auto kOtherCaller = 2s;

std::string chunk(const std::string& bytes) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// A server whose "/login" takes bodies up to 1 MiB and whose "/upload"
// streams any body; the handler reads the body and answers its size.
class SlowBodies : public ::testing::Test {
 protected:
  void Start(const Limits& l) {
    server_ = std::make_unique<Server>(l);
    server_->Handle([](Request& r, Response& w) {
      std::size_t n = 0;
      const bool whole = r.ReadBody([&](const char*, std::size_t k) {
        n += k;
        return true;
      });
      w.SetContent(r.Target + " " + std::to_string(n) + (whole ? "" : " broken"), "text/plain");
    });
    server_->CapBodies([](const Request& r) { return r.Target == "/upload" ? kUnboundedBody : 1 << 20; });
    port_ = server_->Listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(SlowBodies, HundredsFromOneNetworkLeaveTheHandlersAndTheBudgetToOthers) {
  Limits l = Patient(8);
  l.ReadAheadPerClient = 16 << 20;
  Start(l);
  constexpr int kBodies = 300;
  constexpr std::size_t kDeclared = 1000000;
  constexpr std::size_t kFirst = 64 << 10;
  // Each held body counts at least what came of it beyond the uncounted part.
  const std::size_t held_at_most = l.ReadAheadPerClient / (kFirst - l.UncountedBytes);

  // Each declares a body the route takes and sends its first 64 KiB: what
  // it holds counts as it comes, whatever it declared.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kBodies; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_, kPatience, "127.0.0.2"));
    ASSERT_TRUE(slow.back()->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kDeclared) +
                                  "\r\n\r\n" + std::string(kFirst, 'a')));
  }
  // Those beyond the network's share are told at once to come back.
  std::vector<bool> told(slow.size(), false);
  std::size_t busy = 0;
  ASSERT_TRUE(Eventually([&] {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (told[i] || !Readable(slow[i]->Fd())) continue;
      told[i] = true;
      const RawReply r = slow[i]->Read();
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Header("Retry-After"), "1");
      EXPECT_EQ(r.body, "too many request bytes held for your network; retry later\n");
      ++busy;
    }
    return busy >= kBodies - held_at_most;
  })) << busy
      << " told";
  const Server::Counts held = server_->Count();
  EXPECT_EQ(held.StreamedBodies, 0u);
  EXPECT_EQ(held.Handlers, 0u) << "a body read whole before its handler holds no worker";
  EXPECT_GT(held.ReadAhead, 0u);
  EXPECT_LE(held.ReadAhead, l.ReadAheadPerClient);

  // Another network is answered within its usual time, and streams a body
  // of its own.
  RawClient other(port_, kOtherCaller, "127.0.0.1");
  ASSERT_TRUE(other.Send("GET /tasks HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawReply answer = other.Read();
  EXPECT_EQ(answer.status, 200) << "no answer within " << kOtherCaller.count() << " s";
  EXPECT_EQ(answer.body, "/tasks 0");
  RawClient uploader(port_, kPatience, "127.0.0.3");
  const std::string upload(300000, 'u');
  ASSERT_TRUE(uploader.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) +
                            "\r\n\r\n" + upload));
  EXPECT_EQ(uploader.Read().body, "/upload 300000");

  // Once the slow ones leave, all they held is free again.
  slow.clear();
  ASSERT_TRUE(Eventually([&] {
    const Server::Counts c = server_->Count();
    return c.ReadAhead == 0 && c.StreamedBodies == 0 && c.Handlers == 0;
  }));
}

// Networks filling their shares side by side stop short of the total: a
// network holding nothing still has its body read, and its upload streamed,
// while a neighbour in a filler's /24 is told to come back.
TEST_F(SlowBodies, NetworksFillingTheirSharesLeaveRoomForANetworkHoldingNothing) {
  Limits l = Patient(8);
  l.ReadAhead = 12 << 20;
  l.ReadAheadPerClient = 8 << 20;
  l.ReadAheadKept = 4 << 20;
  l.ReadAheadQuiet = 1 << 20;
  Start(l);
  constexpr std::size_t kFirst = 60 << 10;  // within the prefetch: read before any handler runs
  std::vector<std::unique_ptr<RawClient>> held;
  std::size_t busy = 0;
  // Two networks in turn, until each has been told to come back.
  std::map<std::string, bool> told;
  for (int i = 0; told.size() < 2; ++i) {
    const std::string from = i % 2 ? "127.0.2.2" : "127.0.3.3";
    ASSERT_LT(i, 1000) << "never told to come back";
    // Each body is in, held or refused, before the next is sent.
    const std::size_t before = server_->Count().ReadAhead;
    held.push_back(std::make_unique<RawClient>(port_, kPatience, from));
    ASSERT_TRUE(held.back()->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kFirst + 1) +
                                  "\r\n\r\n" + std::string(kFirst, 'a')));
    ASSERT_TRUE(Eventually([&] {
      return Readable(held.back()->Fd()) || server_->Count().ReadAhead >= before + kFirst - l.UncountedBytes;
    }));
    if (Readable(held.back()->Fd())) {
      EXPECT_EQ(held.back()->Read().status, 503);
      told[from] = true;
      ++busy;
    }
  }
  EXPECT_LE(server_->Count().ReadAhead, l.ReadAhead - l.ReadAheadKept);
  RawClient neighbour(port_, kPatience, "127.0.2.9");
  ASSERT_TRUE(neighbour.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kFirst + 1) +
                             "\r\n\r\n" + std::string(kFirst, 'a')));
  EXPECT_EQ(neighbour.Read().status, 503);
  RawClient quiet(port_, kPatience, "127.0.0.4");
  const std::string body(400000, 'q');
  ASSERT_TRUE(quiet.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body));
  EXPECT_EQ(quiet.Read().body, "/login 400000");
}

// A body past the prefetch waits for the gate: a caller it refuses is
// answered without a byte of the body read, "100 Continue" included, and
// no handler runs; one it lets in is read and served.
TEST_F(SlowBodies, TheGateAnswersBeforeTheBodyIsRead) {
  Limits l = Patient(8);
  server_ = std::make_unique<Server>(l);
  std::atomic<int> handled{0};
  server_->Handle([&](Request& r, Response& w) {
    ++handled;
    std::size_t n = 0;
    r.ReadBody([&](const char*, std::size_t k) {
      n += k;
      return true;
    });
    w.SetContent(std::to_string(n) + (r.Admitted ? " admitted" : ""), "text/plain");
  });
  server_->CapBodies([](const Request&) { return kUnboundedBody; });
  server_->GateBodies([](Request& r, Response& w) {
    if (r.Header("Authorization") == "Bearer good") return true;
    w.Status = 401;
    w.SetContent("unauthorized\n", "text/plain");
    return false;
  });
  port_ = server_->Listen("127.0.0.1", 0);
  ASSERT_GT(port_, 0);
  server_->Start();
  struct Case {
    std::string name, framing, first;
  };
  const std::vector<Case> cases = {
      {"a declared length", "Content-Length: 100000000\r\nExpect: 100-continue\r\n", ""},
      {"a chunked body past the prefetch", "Transfer-Encoding: chunked\r\n", chunk(std::string(70 << 10, 'a'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient refused(port_, kPatience);
    ASSERT_TRUE(refused.Send("POST /upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bad\r\n" + c.framing + "\r\n" +
                             c.first));
    const RawReply r = refused.Read();
    EXPECT_EQ(r.status, 401) << "the first answer is the refusal, no 100 Continue";
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(refused.ClosedByServer());
  }
  EXPECT_EQ(handled.load(), 0);
  RawClient let_in(port_, kPatience);
  const std::string body(200000, 'b');
  ASSERT_TRUE(let_in.Send("POST /upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(let_in.Read().body, "200000 admitted");
}

TEST_F(SlowBodies, ABodyBelowItsLeastRateIsCutWith408HoweverItIsRead) {
  Limits l = Patient(8);
  l.BodyWindow = 300ms;
  Start(l);
  struct Case {
    std::string name, head, trickle;
  };
  const std::string first(64 << 10, 'a');
  const std::vector<Case> cases = {
      {"a bounded body, read before its handler runs",
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + first, "a"},
      {"a bounded chunked body", "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(first),
       chunk("a")},
      {"a streamed upload, read by its handler",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + first, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_, kPatience, "127.0.0.2");
    ASSERT_TRUE(client.Send(c.head));
    // A byte now and then never lets the body stall, but it is far below
    // the least rate.
    client.TrickleUntilAnswered(c.trickle, 20ms);
    const RawReply r = client.Read();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "request body too slow: less than 32768 bytes came in 300 ms\n");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
    ASSERT_TRUE(Eventually([&] {
      const Server::Counts n = server_->Count();
      return n.ReadAhead == 0 && n.StreamedBodies == 0 && n.Handlers == 0;
    }));
  }
}

}  // namespace
}  // namespace zk::httpd
