// A real zelto-coordinator with authentication, held by anonymous callers
// from many loopback addresses as an attacker would hold it: kept-alive
// connections up to every descriptor, headers and chunk framing that cost
// more than they say, the budget's quiet part taken by addresses side by
// side. The admin is answered all along.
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

// Named: the test files are built as one unit.
namespace hostile_places {

using namespace std::chrono_literals;
using zk::coordinator::testing::kPatience;
using zk::coordinator::testing::RequestHead;
using zk::coordinator::testing::WithBody;
using zk::httpd::testing::RawClient;
using zk::httpd::testing::RawReply;
using Clock = std::chrono::steady_clock;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits, at most kPatience, until every one of clients has something to
// read (an answer or its end); whether all had.
bool allAnswered(const std::vector<std::unique_ptr<RawClient>>& clients) {
  std::vector<bool> seen(clients.size(), false);
  std::size_t left = clients.size();
  for (const auto until = Clock::now() + kPatience; left > 0 && Clock::now() < until;) {
    std::vector<pollfd> p;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!seen[i]) {
        p.push_back({clients[i]->Fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (p[k].revents != 0) {
        seen[which[k]] = true;
        --left;
      }
    }
  }
  return left == 0;
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class HostilePlaces : public zk::coordinator::testing::AdminRun {
 protected:
  void SetUp() override {
    AdminRun::SetUp();
    MintAdmin();
  }
  // The coordinator with authentication and no rate limit, so that each
  // request reaches what it attacks; files: its open-file limit, soft and
  // hard, or 0 for the one it inherits.
  void LaunchAuth(int files = 0) {
    std::vector<std::string> args = {ZK_COORDINATOR_BIN, "-db", db_, "-addr", addr_, "-auth", "-rate-limit", "0"};
    if (files > 0) {
      // The shell sets both limits and becomes the program.
      args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(files) + " && exec \"$@\"", "sh"});
    }
    Spawn(args);
    ASSERT_TRUE(Eventually([&] { return Log().find("zelto-coordinator: db=") != std::string::npos; }, kPatience))
        << Log();
    ASSERT_TRUE(Eventually([&] { return Accepting(); }, kPatience)) << Log();
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw_), SQLITE_OK);
    sqlite3_busy_timeout(raw_, 5000);
  }
};

// Twenty addresses, in the admin's /24 and four others, each keep a
// hundred connections alive, twice what the coordinator's 2,000
// descriptors leave room for: it stays below its limit, and the admin
// and a newcomer from a quiet network are answered.
TEST_F(HostilePlaces, ManyAddressesHoldingConnectionsLeaveTheAdminAnswered) {
  constexpr int kFiles = 2000, kAddresses = 20, kEach = 100;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 3 * kFiles)
    GTEST_SKIP() << "this test opens " << 3 * kFiles << " descriptors; the limit is " << own.rlim_max;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  LaunchAuth(kFiles);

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
  allAnswered(held);
  const std::size_t descriptors = openDescriptors(pid_);
  EXPECT_LT(descriptors, static_cast<std::size_t>(kFiles)) << "the coordinator kept no descriptor for itself";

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
  for (const auto until = Clock::now() + kPatience; !readable(c.Fd()) && Clock::now() < until;) {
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

}  // namespace hostile_places
