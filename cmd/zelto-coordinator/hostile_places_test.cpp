// A real zelto-coordinator with authentication, held by anonymous callers
// from many loopback addresses as an attacker would hold it: kept-alive
// connections up to every descriptor, headers never finished in every
// place (the kept ones too), headers and chunk framing that cost more than
// they say, the budget's quiet part taken by addresses side by side. The
// admin is answered all along, and what the admin holds stays.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coordinator_run_test.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"
#include "raw_request_test.h"
#include "store/access/tokens.h"
#include "store/store.h"
#include "tuning.h"

// Named: the test files are built as one unit.
namespace hostile_places {

using namespace std::chrono_literals;
using zk::coordinator::testing::kPatience;
using zk::coordinator::testing::RequestHead;
using zk::coordinator::testing::WithBody;
using zk::httpd::testing::RawClient;
using zk::httpd::testing::RawReply;
using Clock = std::chrono::steady_clock;

// Half a header, never finished: a connection that holds a place and
// makes no progress.
const std::string kUnfinished = "GET /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\n";
// A body to a public route, begun and never finished.
const std::string kBodyBegun =
    "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
    "4000\r\n\r\n{\"name\":";

class HostilePlaces : public zk::coordinator::testing::HeldRun {
 protected:
  // n connections from `from` that send the start of a request and no
  // more.
  void Hold(const std::string& from, int n, const std::string& start = kUnfinished) { Send(from, n, start); }
  // The places kept for quiet newcomers, taken as an attacker takes them:
  // from four /24s of five addresses, each newcomer quiet as it comes.
  void HoldKept(int first_network) {
    for (int net = first_network; net < first_network + 4; ++net) {
      for (int a = 1; a <= 5; ++a) Hold("127.0." + std::to_string(net) + "." + std::to_string(a), 13);
    }
  }
};

// Twenty addresses, in the admin's /24 and four others, each keep a
// hundred connections alive, twice what the coordinator's 2,000
// descriptors leave room for: it stays below its limit, and the admin
// and a newcomer from a quiet network are answered.
TEST_F(HostilePlaces, ManyAddressesHoldingConnectionsLeaveTheAdminAnswered) {
  constexpr int kFewerFiles = 2000, kAddresses = 20, kEach = 100;
  if (!OwnFiles(3 * kFewerFiles)) GTEST_SKIP() << "this test opens " << 3 * kFewerFiles << " descriptors";
  LaunchAuth(kFewerFiles);

  std::vector<std::unique_ptr<RawClient>> held;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0." + std::to_string(a % 5) + "." + std::to_string(10 + a);
    for (int i = 0; i < kEach; ++i) {
      held.push_back(std::make_unique<RawClient>(port_, kPatience, from));
      // A connection the coordinator turned away already may refuse bytes.
      held.back()->Send(RequestHead("GET", "/healthz", "", ""));
    }
  }
  // Each connection is answered or turned away; connections left waiting
  // in the backlog (the coordinator out of descriptors) are neither.
  zk::coordinator::testing::AllAnswered(held);
  const std::size_t descriptors = Descriptors();
  EXPECT_LT(descriptors, static_cast<std::size_t>(kFewerFiles)) << "the coordinator kept no descriptor for itself";

  const RawReply tasks = Ask(RequestHead("GET", "/tasks", admin_, ""));
  EXPECT_EQ(tasks.status, 200) << tasks.body;
  const RawReply quiet = Ask(RequestHead("GET", "/healthz", "", ""), "127.0.9.1");
  EXPECT_EQ(quiet.status, 200);
  std::printf("%zu descriptors open beside %zu held connections\n", descriptors, held.size());
}

// Anonymous callers from fourteen addresses: headers of thousands of
// fields and chunk framing without body are refused at once; four
// addresses then fill their shares of the budget with headers never
// finished, and ten more, each holding little and each in a /24 of its
// own, reach for the part kept for quiet networks. The admin's 300 KB task
// is accepted beside them.
TEST_F(HostilePlaces, ManyFieldHeadersAndFramingTricklesLeaveTheAdminsTaskAccepted) {
  LaunchAuth();
  std::vector<std::string> addresses;
  for (int a = 0; a < 14; ++a) addresses.push_back("127.0." + std::to_string(20 + a) + ".1");
  std::string many_fields;
  for (int i = 0; i < 13000; ++i) many_fields += "a:b\r\n";
  const std::string extension = "1;" + std::string(3600, 'e') + "\r\nx\r\n";
  for (const std::string& from : addresses) {
    SCOPED_TRACE(from);
    RawClient fields(port_, kPatience, from);
    fields.Send(RequestHead("POST", "/tasks", "", "Transfer-Encoding: chunked\r\n" + many_fields));
    EXPECT_EQ(fields.Read().status, 431);
    RawClient framing(port_, kPatience, from);
    framing.Send(RequestHead("POST", "/tasks", "", "Transfer-Encoding: chunked\r\n") + extension + extension +
                 extension);
    EXPECT_EQ(framing.Read().status, 401);
  }

  // Headers just short of the limit, never finished: what an unknown
  // caller can make the coordinator hold. Each address holds until told to
  // come back: the first four when their shares are full, the other ten
  // when they reach for the kept part.
  std::string unfinished = "POST /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (unfinished.size() < zk::httpd::kMaxHeaderBytes - 2048)
    unfinished += "X-Pad: " + std::string(500, 'p') + "\r\n";
  std::vector<std::unique_ptr<RawClient>> held;
  auto hold = [&](const std::string& from) -> bool {
    const std::size_t first = held.size();
    for (std::size_t i = 0; i < zk::httpd::kMaxPerNetwork; ++i) {
      held.push_back(std::make_unique<RawClient>(port_, kPatience, from));
      held.back()->Send(unfinished);
      if (i % 8 != 7) continue;
      std::vector<pollfd> p;
      for (std::size_t k = first; k < held.size(); ++k) p.push_back({held[k]->Fd(), POLLIN, 0});
      if (::poll(p.data(), p.size(), 0) > 0) return true;
    }
    // All sent: the answer may still be on its way on a busy machine.
    std::vector<pollfd> p;
    for (std::size_t k = first; k < held.size(); ++k) p.push_back({held[k]->Fd(), POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    return ::poll(p.data(), p.size(), static_cast<int>(wait.count())) > 0;
  };
  const auto start = Clock::now();
  int told = 0;
  for (const std::string& from : addresses) told += hold(from) ? 1 : 0;
  // The budget ran short: at least the last ten, holding little each, were
  // turned away before the admin asks.
  EXPECT_GE(told, 10);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

  const std::string task = R"({"brief":")" + std::string(300000, 'b') + R"("})";
  const RawReply created = Ask(WithBody("POST", "/tasks", admin_, task));
  EXPECT_EQ(created.status, 200) << created.body;
  std::printf("%zu unfinished headers sent in %lld ms\n", held.size(), static_cast<long long>(took.count()));
}

// Three one-byte chunks behind kilobytes of extension at a time never make
// an anonymous task's body: the caller is refused before any of it is read.
TEST_F(HostilePlaces, AnAnonymousChunkedBodyOfExtensionsIsRefused) {
  LaunchAuth();
  RawClient c(port_, kPatience, "127.0.0.7");
  ASSERT_TRUE(c.Send(RequestHead("POST", "/tasks", "", "Transfer-Encoding: chunked\r\n")));
  const std::string extension = "1;" + std::string(3600, 'e') + "\r\nx\r\n";
  for (const auto until = Clock::now() + kPatience; !zk::httpd::testing::Readable(c.Fd()) && Clock::now() < until;) {
    if (!c.Send(extension + extension + extension)) break;
    std::this_thread::sleep_for(200ms);
  }
  const RawReply r = c.Read();
  // Told at once who it must be, rather than cut later for its pace.
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.body, "unauthorized: bearer token required\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), "0");
}

// Requests never finished from six /24s hold every place, the kept ones
// taken by quiet-looking newcomers: headers, or bodies to a public route.
// Each of the admin's requests takes the place of one of them.
class UnfinishedRequests : public HostilePlaces, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnfinishedRequests, InEveryPlaceLeaveTheAdminAnswered) {
  if (!OwnFiles(2 * kFiles)) GTEST_SKIP() << "this test opens " << 2 * kFiles << " descriptors";
  LaunchAuth(kFiles);
  Hold("127.0.50.1", (kPlaces - kKept) / 2 + 1, GetParam());
  Hold("127.0.51.1", (kPlaces - kKept) / 2 + 1, GetParam());
  for (int net = 52; net < 56; ++net) {
    for (int a = 1; a <= 5; ++a) Hold("127.0." + std::to_string(net) + "." + std::to_string(a), 13, GetParam());
  }
  ASSERT_TRUE(AllAccepted());
  const int ended = Ended();

  for (int i = 0; i < 3; ++i) {
    const RawReply tasks = Ask(RequestHead("GET", "/tasks", admin_, ""));
    EXPECT_EQ(tasks.status, 200) << i << ": " << tasks.body;
  }
  std::printf("%zu unfinished requests, %d ended, in %d places\n", held_.size(), ended, kPlaces);
}

INSTANTIATE_TEST_SUITE_P(HeadersAndBodies, UnfinishedRequests, ::testing::Values(kUnfinished, kBodyBegun));

// The admin's /24 is the fullest, of headers never finished, and every
// place is held: newcomers from quiet networks take places there, but
// never the admin's kept-alive connection between its requests nor its
// event stream.
TEST_F(HostilePlaces, TheAdminsKeptAliveConnectionAndStreamAreNeverMadeToLeave) {
  if (!OwnFiles(2 * kFiles)) GTEST_SKIP() << "this test opens " << 2 * kFiles << " descriptors";
  LaunchAuth(kFiles);
  RawClient admin(port_, kPatience, "127.0.0.1");
  ASSERT_TRUE(admin.Send(RequestHead("GET", "/tasks", admin_, "")));
  ASSERT_EQ(admin.Read().status, 200);
  RawClient stream(port_, kPatience, "127.0.0.1");
  ASSERT_TRUE(stream.Send(RequestHead("GET", "/events", admin_, "")));
  std::string seen;
  ASSERT_TRUE(zk::coordinator::testing::ReadUntil(stream, ": connected", seen)) << seen;

  Hold("127.0.0.2", 1000);
  Hold("127.0.70.1", kPlaces - kKept - 1000);
  HoldKept(71);
  ASSERT_TRUE(AllAccepted());
  for (int i = 1; i <= 30; ++i) {
    const RawReply quiet = Ask(RequestHead("GET", "/healthz", "", ""), "127.0.80." + std::to_string(i));
    EXPECT_EQ(quiet.status, 200) << "newcomer " << i;
  }

  ASSERT_TRUE(admin.Send(WithBody("POST", "/tasks", admin_, R"({"brief":"after the flood"})")));
  const RawReply created = admin.Read();
  EXPECT_EQ(created.status, 200) << "the kept-alive connection was made to leave";
  EXPECT_TRUE(zk::coordinator::testing::ReadUntil(stream, "task.created", seen))
      << "the stream was made to leave: " << seen;
}

}  // namespace hostile_places
