#include "httpd/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "httpd/rawclient_test.h"

extern char** environ;

namespace zk::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::kPatience;
using testing::Patient;
using testing::RawClient;
using testing::RawReply;

// A deadline a test shows the server keeping, set only where the test has
// nothing to do before it passes: far below kPatience.
constexpr auto kCut = 300ms;

// The inodes of the sockets listening on port, whoever holds them.
std::set<std::string> listenersOn(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether process pid holds a socket listening on port. Asked of the
// process and its children rather than of the port: once freed, the port
// is anyone's, and another program on a busy machine may listen on it.
bool holdsListener(pid_t pid, int port) {
  const std::set<std::string> inodes = listenersOn(port);
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// A latch a handler waits on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A server on 127.0.0.1 whose handler answers "<method> <target> <body>".
// Its deadlines are patient: a loaded machine may pause a test between a
// connect and its request, or between two requests, for longer than any
// short deadline. A test of a deadline shortens that one alone.
class CoreTest : public ::testing::Test {
 protected:
  void Start(Limits l, Handler h = nullptr, Nonblocking nonblocking = nullptr) {
    server_ = std::make_unique<Server>(l);
    if (!h) {
      h = [this](Request& r, Response& w) {
        ++handled_;
        std::string body;
        const bool ok = r.ReadBody([&](const char* d, std::size_t n) {
          body.append(d, n);
          return true;
        });
        w.SetContent(r.Method + " " + r.Target + " " + (ok ? body : "<broken>"), "text/plain");
      };
    }
    server_->Handle(std::move(h));
    if (nonblocking) server_->AnswerInline(std::move(nonblocking));
    port_ = server_->Listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    server_->Start();
  }
  void TearDown() override {
    gate_.Open();  // a test that failed before opening it leaves no handler waiting
    if (server_) server_->Stop();
    server_.reset();
  }

  Gate gate_;  // for handlers that wait on the test; outlives the server
  std::unique_ptr<Server> server_;
  std::atomic<int> handled_{0};
  int port_ = 0;
};

TEST_F(CoreTest, BadFramingIsRefusedAndClosed) {
  Start(Patient());
  struct Case {
    std::string name, request;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"two lengths", "POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
      {"a list of two lengths", "POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!"},
      {"a signed length", "POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello"},
      {"a length that is no number", "POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\nhello"},
      {"length then chunked",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunked then length",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"a coding other than chunked", "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello"},
      {"chunked twice",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a bad chunk size", "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
      {"a NUL in a header value", std::string("GET /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\0junk\r\n\r\n", 59)},
      {"a control byte in a header value", "GET /tasks HTTP/1.1\r\nHost: x\r\nX-A: a\x01" "b\r\n\r\n"},
      {"a bare line feed", "GET /tasks HTTP/1.1\nHost: x\n\n"},
      {"an HTTP/0.9 line", "GET /tasks\r\n\r\n"},
      {"an unknown version", "GET /tasks HTTP/2.0\r\nHost: x\r\n\r\n"},
      {"an unknown method", "BREW /tasks HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a space in the name", "GET /tasks HTTP/1.1\r\nHost: x\r\nX A: b\r\n\r\n"},
      {"two Host lines", "GET /tasks HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
      {"two Host lines of one name", "POST /tasks HTTP/1.1\r\nhost: x\r\nHOST: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"a header over the limit", "GET /tasks HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_, kPatience);
    ASSERT_TRUE(client.Send(c.request));
    RawReply r = client.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(handled_.load(), 0) << "no refused request may reach a handler";

  // The same length twice is one length.
  RawClient same(port_, kPatience);
  ASSERT_TRUE(same.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(same.Read().body, "POST /a hello");
}

TEST_F(CoreTest, PipelinedRequestsAreAnsweredInOrder) {
  Start(Patient());
  RawClient client(port_, kPatience);
  ASSERT_TRUE(
      client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                  "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                  "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                  "DELETE /d HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.Read().body, "GET /a ");
  EXPECT_EQ(client.Read().body, "POST /b hello");
  EXPECT_EQ(client.Read().body, "POST /c abc");
  EXPECT_EQ(client.Read().body, "DELETE /d ");
}

TEST_F(CoreTest, AHalfClosedClientStillGetsItsAnswers) {
  Start(Patient());
  RawClient client(port_, kPatience);
  ASSERT_TRUE(
      client.Send("POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
                  "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  client.HalfClose();
  EXPECT_EQ(client.Read().body, "POST /tasks hi");
  EXPECT_EQ(client.Read().body, "GET /next ");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(CoreTest, ExpectContinueIsHonoured) {
  Start(Patient());
  RawClient client(port_, kPatience);
  ASSERT_TRUE(client.Send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.Read().status, 100);
  ASSERT_TRUE(client.Send("hello"));
  RawReply r = client.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PUT /x hello");
}

TEST_F(CoreTest, HTTP10KeepsAliveOnlyWhenAsked) {
  Start(Patient());
  RawClient plain(port_, kPatience);
  ASSERT_TRUE(plain.Send("GET /a HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(plain.Read().body, "GET /a ");
  EXPECT_TRUE(plain.ClosedByServer());

  RawClient kept(port_, kPatience);
  ASSERT_TRUE(kept.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  RawReply r = kept.Read();
  EXPECT_EQ(r.body, "GET /a ");
  EXPECT_EQ(r.Header("Connection"), "keep-alive");
  ASSERT_TRUE(kept.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(kept.Read().body, "GET /b ");

  RawClient closing(port_, kPatience);
  ASSERT_TRUE(closing.Send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(closing.Read().Header("Connection"), "close");
  EXPECT_TRUE(closing.ClosedByServer());
}

TEST_F(CoreTest, IdleConnectionsAreClosedAtTheirDeadline) {
  Limits l = Patient();
  l.HeaderTimeout = 2s;  // kept sends its request well within it
  l.KeepAliveIdle = kCut;
  Start(l);
  RawClient silent(port_, kPatience);  // never sends a byte
  RawClient kept(port_, kPatience);    // idle after one request
  ASSERT_TRUE(kept.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(kept.Read().status, 200);
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(kept.ClosedByServer());
}

// The header deadline counts from the connect, not from the last byte: at
// a byte per 20 ms or slower the whole header would take seconds.
TEST_F(CoreTest, AHeaderSentAByteAtATimeIsCut) {
  Limits l = Patient();
  l.HeaderTimeout = kCut;
  Start(l);
  RawClient slow(port_, kPatience);
  const std::string request = "GET /tasks HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  std::size_t sent = 0;
  for (; sent < request.size(); ++sent) {
    if (!slow.Send(request.substr(sent, 1))) break;
    pollfd p{slow.Fd(), POLLIN, 0};
    if (poll(&p, 1, 20) > 0) break;  // the server has closed (or answered)
  }
  EXPECT_LT(sent, request.size()) << "the whole header went through";
  EXPECT_TRUE(slow.ClosedByServer());
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(CoreTest, TheNetworkLimitRefusesOnlyThatNetwork) {
  Limits l = Patient();  // the held connections outlive the test
  l.PerNetwork = 3;
  Start(l);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port_, kPatience, "127.0.0.2"));
    ASSERT_TRUE(held.back()->Connected());
  }
  // Accepted, counted: the server has seen all three before the fourth.
  ASSERT_TRUE(Eventually([&] { return server_->Count().Connections >= 3; }));
  RawClient refused(port_, kPatience, "127.0.0.2");
  ASSERT_TRUE(refused.Connected());  // the kernel accepts; the server closes at once
  EXPECT_TRUE(refused.ClosedByServer());

  RawClient other(port_, kPatience, "127.0.0.3");
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other.Read().body, "GET /a ");

  ASSERT_TRUE(held[0]->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(held[0]->Read().body, "GET /held ");
}

TEST_F(CoreTest, TheTotalLimitRefusesNewConnections) {
  Limits l = Patient();
  l.MaxConnections = 2;
  Start(l);
  RawClient a(port_, kPatience, "127.0.0.4"), b(port_, kPatience, "127.0.0.5");
  ASSERT_TRUE(Eventually([&] { return server_->Count().Connections >= 2; }));
  RawClient c(port_, kPatience, "127.0.0.6");
  EXPECT_TRUE(c.ClosedByServer());
  ASSERT_TRUE(a.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(a.Read().status, 200);
}

TEST_F(CoreTest, AFullQueueAnswers503) {
  Limits l = Patient();
  l.Workers = 1;
  l.MaxQueued = 1;
  std::atomic<int> started{0};
  Start(l, [&](Request& r, Response& w) {
    ++started;
    if (r.Target == "/block") gate_.Wait();
    w.SetContent("done " + r.Target, "text/plain");
  });
  // Each from a network of its own: a client's share is half the places.
  RawClient running(port_, kPatience, "127.0.1.1"), queued(port_, kPatience, "127.0.2.1"),
      refused(port_, kPatience, "127.0.3.1");
  ASSERT_TRUE(running.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return started.load() > 0; }));
  ASSERT_TRUE(queued.Send("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return server_->Count().Handlers >= 2; }));
  ASSERT_TRUE(refused.Send("GET /refused HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawReply r = refused.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "1");
  gate_.Open();
  EXPECT_EQ(running.Read().body, "done /block");
  EXPECT_EQ(queued.Read().body, "done /queued");
}

// Handler places (two threads and thirty queued) are shared by client and
// network: each takes at most a quarter, and once only the last eighth is
// left it goes to a client holding none whose network is within its share,
// whoever holds the rest, and not to one holding some.
TEST_F(CoreTest, HandlersFillingTheQueueLeaveAPlaceForAQuietClient) {
  Limits l = Patient();
  l.Workers = 2;
  l.MaxQueued = 30;
  Start(l, [&](Request& r, Response& w) {
    if (r.Target == "/block") gate_.Wait();
    w.SetContent("done " + r.Target, "text/plain");
  });
  std::vector<std::unique_ptr<RawClient>> taken;
  std::size_t held = 0;
  // Sends from `from`, then waits until its handler is counted or its
  // refusal has come; the refusal's text, or "" when taken.
  auto offer = [&](const std::string& from, const std::string& target) -> std::string {
    auto c = std::make_unique<RawClient>(port_, kPatience, from);
    if (!c->Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "<not sent>";
    pollfd p{c->Fd(), POLLIN, 0};
    if (!Eventually([&] { return server_->Count().Handlers > held || poll(&p, 1, 0) > 0; })) return "<no outcome>";
    if (server_->Count().Handlers > held) {
      ++held;
      taken.push_back(std::move(c));
      return "";
    }
    const RawReply r = c->Read();
    return std::to_string(r.status) + " " + r.body;
  };
  const std::string mine = "503 too many requests from your network in progress; retry later\n";
  const std::string busy = "503 server busy; retry later\n";

  for (int i = 0; i < 8; ++i) ASSERT_EQ(offer("127.0.40.1", "/block"), "") << i;
  EXPECT_EQ(offer("127.0.40.1", "/block"), mine);
  EXPECT_EQ(offer("127.0.40.2", "/block"), mine) << "a new address took more than its network's share";
  for (int net = 41; net <= 42; ++net) {
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(offer("127.0." + std::to_string(net) + ".1", "/block"), "") << net << " " << i;
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(offer("127.0.43.1", "/block"), "") << i;
  ASSERT_EQ(held, 28u);
  EXPECT_EQ(offer("127.0.43.1", "/block"), mine) << "a client holding some took a kept place";
  EXPECT_EQ(offer("127.0.43.2", "/block"), "");
  EXPECT_EQ(offer("127.0.0.1", "/admin"), "");
  EXPECT_EQ(offer("127.0.0.2", "/other"), "");
  EXPECT_EQ(offer("127.0.0.3", "/other"), "");
  EXPECT_EQ(held, 32u);
  EXPECT_EQ(offer("127.0.50.1", "/other"), busy) << "the whole is taken";
  gate_.Open();
  for (const auto& c : taken) EXPECT_EQ(c->Read().status, 200);
}

// One I/O thread and one worker held by a blocking handler: what declares
// itself non-blocking is still answered, on the loop, and still framed
// strictly; everything else still goes to the (full) pool.
TEST_F(CoreTest, NonblockingRequestsAreAnsweredOnTheLoopAndOthersNeverAre) {
  Limits l = Patient();
  l.Workers = 1;
  l.MaxQueued = 0;
  l.IOThreads = 1;
  std::mutex mu;
  std::map<std::string, std::thread::id> ran_on;
  std::atomic<int> inline_runs{0};
  Start(
      l,
      [&](Request& r, Response& w) {
        {
          std::lock_guard lock(mu);
          ran_on[r.Target] = std::this_thread::get_id();
        }
        if (r.Target.starts_with("/fast")) ++inline_runs;
        if (r.Target == "/block") gate_.Wait();
        w.SetContent("done " + r.Target, "text/plain");
      },
      [](const Request& r) { return r.Target.starts_with("/fast"); });

  RawClient blocked(port_, kPatience);
  ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return server_->Count().Handlers > 0; }));

  RawClient fast(port_, kPatience);
  ASSERT_TRUE(fast.Send("GET /fast1 HTTP/1.1\r\nHost: x\r\n\r\nGET /fast2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(fast.Read().body, "done /fast1");
  EXPECT_EQ(fast.Read().body, "done /fast2");
  RawClient other(port_, kPatience);
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other.Read().status, 503) << "the one worker is busy";

  RawClient smuggled(port_, kPatience);
  ASSERT_TRUE(smuggled.Send("POST /fast3 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"));
  RawReply r = smuggled.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(smuggled.ClosedByServer());
  EXPECT_EQ(inline_runs.load(), 2);

  gate_.Open();
  EXPECT_EQ(blocked.Read().body, "done /block");
  std::lock_guard lock(mu);
  EXPECT_EQ(ran_on["/fast1"], ran_on["/fast2"]);
  EXPECT_NE(ran_on["/block"], ran_on["/fast1"]) << "a blocking handler ran on the I/O thread";
  EXPECT_EQ(ran_on.count("/other"), 0u);
}

// One worker: a reader that takes nothing of a large answer, and a stream
// between its steps, leave it free for others.
TEST_F(CoreTest, SlowReadersAndStreamsHoldNoWorker) {
  Limits l = Patient();
  l.Workers = 1;
  std::atomic<bool> stream_ended{false};
  Start(l, [&](Request& r, Response& w) {
    if (r.Target == "/big") {
      w.SetSource(64 << 20, "application/octet-stream",
                  [](std::uint64_t, std::size_t length, Sink& sink) { return sink.Write(std::string(length, 'b')); });
    } else if (r.Target == "/stream") {
      w.SetStream(
          "text/event-stream", [](Sink& sink) { return sink.Write("tick\n"); }, [&] { stream_ended = true; }, 20ms);
    } else {
      w.SetContent("ok", "text/plain");
    }
  });
  RawClient big(port_, kPatience);
  ASSERT_TRUE(big.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));  // and never read
  {
    RawClient stream(port_, kPatience);
    ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    char buf[256];
    while (got.find("tick\n\r\n5\r\ntick") == std::string::npos) {
      const ssize_t n = read(stream.Fd(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    for (int i = 0; i < 5; ++i) {
      RawClient other(port_, kPatience);
      ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(other.Read().body, "ok") << i;
    }
  }
  // The stream's client left: its end runs once a write fails.
  EXPECT_TRUE(Eventually([&] { return stream_ended.load(); }));
}

// A quiet stream writes nothing a write could fail on: its client hanging
// up is noticed all the same, and the stream ends.
TEST_F(CoreTest, AQuietStreamEndsWhenItsClientHangsUp) {
  std::atomic<bool> stream_ended{false};
  std::atomic<int> steps{0};
  Start(Patient(), [&](Request&, Response& w) {
    w.SetStream(
        "text/event-stream",
        [&](Sink& sink) {
          if (steps.fetch_add(1) == 0) return sink.Write("hello\n");
          return !sink.ClientGone();
        },
        [&] { stream_ended = true; }, 5ms);
  });
  {
    RawClient stream(port_, kPatience);
    ASSERT_TRUE(stream.Send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    char buf[256];
    while (got.find("hello\n") == std::string::npos) {
      const ssize_t n = read(stream.Fd(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_TRUE(Eventually([&] { return stream_ended.load(); }));
}

// A reader that takes nothing of its answer is dropped at the write
// deadline, whatever it still holds unread.
TEST_F(CoreTest, AReaderThatTakesNothingIsDropped) {
  Limits l = Patient();
  l.WriteStall = kCut;
  Start(l, [](Request&, Response& w) {
    w.SetSource(256 << 20, "application/octet-stream",
                [](std::uint64_t, std::size_t length, Sink& sink) { return sink.Write(std::string(length, 'b')); });
  });
  RawClient stalled(port_, kPatience);
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return server_->Count().Connections > 0; }));
  ASSERT_TRUE(Eventually([&] { return server_->Count().Connections == 0; }));
  std::string got = stalled.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_LT(got.size(), std::size_t{256} << 20) << "the whole answer went through";
}

TEST_F(CoreTest, LargeBodiesStreamAndUnreadBodiesAreDrained) {
  const Handler counting = [](Request& r, Response& w) {
    if (r.Target == "/ignore") {
      w.SetContent("ignored", "text/plain");
      return;
    }
    std::size_t n = 0, pieces = 0;
    const bool ok = r.ReadBody([&](const char*, std::size_t k) {
      n += k;
      ++pieces;
      return true;
    });
    w.SetContent(std::to_string(n) + (ok ? " whole" : " broken"), "text/plain");
  };
  Start(Patient(), counting);
  const std::string body(3 << 20, 'x');
  RawClient client(port_, kPatience);
  ASSERT_TRUE(client.Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
  EXPECT_EQ(client.Read().body, std::to_string(body.size()) + " whole");
  ASSERT_TRUE(client.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                          std::string(100000, 'y') + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.Read().body, "ignored");
  EXPECT_EQ(client.Read().body, "0 whole") << "the connection carries the request after an unread body";

  // A body that stalls: the handler sees it broken, and the client is told.
  server_->Stop();
  Limits l = Patient();
  l.BodyWindow = kCut;
  Start(l, counting);
  RawClient stalled(port_, kPatience);
  ASSERT_TRUE(
      stalled.Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(200000, 'z')));
  EXPECT_EQ(stalled.Read().status, 408);
  EXPECT_TRUE(stalled.ClosedByServer());
}

TEST_F(CoreTest, SizedBodiesAnswerHeadAndRanges) {
  const std::string content = "0123456789abcdef";
  Start(Patient(), [&](Request&, Response& w) {
    w.SetSource(content.size(), "application/octet-stream", [&](std::uint64_t off, std::size_t len, Sink& sink) {
      return sink.Write(std::string_view(content).substr(off, len));
    });
  });
  RawClient client(port_, kPatience);
  ASSERT_TRUE(client.Send("HEAD /f HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawReply head = client.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "16");
  ASSERT_TRUE(client.Send("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=2-5\r\n\r\n"));
  RawReply part = client.Read();
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-5/16");
  ASSERT_TRUE(client.Send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.Read().body, content);
}

TEST(ResponseHeaders, SetReplacesAddKeepsBothAndNeitherLetsALineBreakIn) {
  Response w;
  w.SetHeader("Location", "/a");
  w.SetHeader("location", "/b");
  w.AddHeader("Set-Cookie", "a=1");
  w.AddHeader("Set-Cookie", "b=2");
  w.AddHeader("Set-Cookie", "c=3\r\nX-Evil: 1");
  w.SetHeader("X-Evil", "x\ny");
  EXPECT_EQ(w.Headers, (HeaderList{{"Location", "/b"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
}

TEST(ParseByteRanges, Table) {
  struct Case {
    std::string header;
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> want;
  };
  using V = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // clang-format off
  const std::vector<Case> cases = {
      {"bytes=0-9", V{{0, 9}}},
      {"bytes=5-", V{{5, 99}}},
      {"bytes=-10", V{{90, 99}}},
      {"bytes=90-200", V{{90, 99}}},
      {"bytes=0-1, 4-5", V{{0, 1}, {4, 5}}},
      {"bytes=100-", V{}},
      {"bytes=5-2", std::nullopt},
      {"items=0-1", std::nullopt},
      {"bytes=x-1", std::nullopt},
      {"bytes=", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = ParseByteRanges(c.header, 100);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (!got) continue;
    V pairs;
    for (const ByteRange& r : *got) pairs.emplace_back(r.First, r.Last);
    EXPECT_EQ(pairs, *c.want) << c.header;
  }
}

// On stop: idle connections end at once, a running handler still answers.
TEST_F(CoreTest, StopLetsRunningHandlersAnswer) {
  std::atomic<bool> started{false};
  Start(Patient(), [&](Request&, Response& w) {
    started = true;
    gate_.Wait();
    w.SetContent("late", "text/plain");
  });
  RawClient idle(port_, kPatience), busy(port_, kPatience);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  ASSERT_TRUE(holdsListener(getpid(), port_)) << "until the stop";
  // Its grace is patient: the handler answers once the test opens the gate.
  std::jthread stopper([&] { server_->Stop(); });
  EXPECT_TRUE(idle.ClosedByServer());
  gate_.Open();
  RawReply r = busy.Read();
  EXPECT_EQ(r.body, "late");
  EXPECT_EQ(r.Header("Connection"), "close");
  stopper.join();
  server_.reset();
  EXPECT_FALSE(holdsListener(getpid(), port_));
}

// A program started while the server runs, the plain way (posix_spawn
// keeps whatever is not close-on-exec), must hold none of its sockets: once
// the server stops, no one of the two listens on its port and a kept-alive
// client sees the end.
TEST_F(CoreTest, AProgramStartedMeanwhileHoldsNoneOfItsSockets) {
  Start(Patient());
  RawClient kept(port_, kPatience);
  ASSERT_TRUE(kept.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(kept.Read().status, 200);
  struct child {
    pid_t pid = -1;
    ~child() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } sleeper;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawnp(&sleeper.pid, "sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(holdsListener(getpid(), port_)) << "until the stop";
  server_->Stop();
  server_.reset();
  EXPECT_TRUE(kept.ClosedByServer());
  EXPECT_FALSE(holdsListener(getpid(), port_));
  EXPECT_FALSE(holdsListener(sleeper.pid, port_));
}

TEST(Listen, ASecondListenerOnTheSameAddressFails) {
  Server first, second;
  const int port = first.Listen("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(second.Listen("127.0.0.1", port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(RaiseFileLimit, SoftReachesHard) {
  auto l = RaiseFileLimit();
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(l->Soft, l->Hard);
  EXPECT_LE(l->SoftBefore, l->Soft);
}

}  // namespace
}  // namespace zk::httpd
