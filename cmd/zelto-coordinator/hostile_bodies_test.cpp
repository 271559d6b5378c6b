// A real zelto-coordinator with authentication, sent request bodies and
// event streams as an anonymous attacker, or one tenant's user, would: what
// the server reads and holds is bounded before the caller is known, and by
// what arrives rather than by what was declared, while the admin's large
// requests and another tenant's stream are still served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "coordinator_run_test.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"
#include "raw_request_test.h"
#include "store/access/tokens.h"
#include "store/store.h"

// Named: the test files are built as one unit, and these helpers' names
// are common ones.
namespace hostile_bodies {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zk::coordinator::testing::kPatience;
using zk::coordinator::testing::RequestHead;
using zk::coordinator::testing::WithBody;
using zk::httpd::testing::RawClient;
using zk::httpd::testing::RawReply;
using Clock = std::chrono::steady_clock;

// A kilobyte count of /proc/<pid>/status ("VmRSS"), in bytes.
long long rssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Whether one of fds has something to read within bound.
bool anyReadable(const std::vector<int>& fds, std::chrono::milliseconds bound) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  return ::poll(p.data(), p.size(), static_cast<int>(bound.count())) > 0;
}

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The status of the answer's first line, read as it comes: an event stream
// that opens never ends its answer.
int statusLine(RawClient& c) {
  std::string got;
  char buf[512];
  for (const auto until = Clock::now() + kPatience; got.find("\r\n") == std::string::npos && Clock::now() < until;) {
    pollfd p{c.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(c.Fd(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

class HostileBodies : public zk::coordinator::testing::AdminRun {
 protected:
  // The coordinator with authentication and an admin token minted in its
  // database before it starts; no rate limit, so that each request reaches
  // what it attacks.
  void LaunchAuth(const std::vector<std::string>& extra_env = {}) {
    MintAdmin();
    Launch({"-auth", "-rate-limit", "0"}, extra_env);
  }
};

// Nothing of a body is read for a caller the checks before the route
// refuse, however long it says it is; a route open to anyone takes only
// what it needs; a request naming two hosts is refused.
TEST_F(HostileBodies, BodiesTheCallerIsNotKnownForAreRefusedUnread) {
  LaunchAuth();
  const std::string past_prefetch(70 << 10, 'x');
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", past_prefetch.size());
  struct Row {
    std::string name, request;
    int status;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"a task of 3 MB, waiting for 100 Continue, with a token that names no one",
       RequestHead("POST", "/tasks", "not-a-token", "Content-Length: 3000000\r\nExpect: 100-continue\r\n"), 401,
       "unauthorized"},
      {"an upload of 100 MB, waiting for 100 Continue, with no token",
       RequestHead("POST", "/files?name=x.bin", "", "Content-Length: 100000000\r\nExpect: 100-continue\r\n"), 401,
       "unauthorized: bearer token required"},
      {"a chunked task past the prefetch with no token",
       RequestHead("POST", "/tasks", "", "Transfer-Encoding: chunked\r\n") + size + past_prefetch + "\r\n", 401,
       "unauthorized: bearer token required"},
      {"a login announced at 1 MB", RequestHead("POST", "/login", "", "Content-Length: 1000000\r\n"), 413,
       "request body too large: this route takes at most 4096 bytes"},
      {"a sign-up of 5000 bytes", WithBody("POST", "/signup", "", std::string(5000, ' ')), 413,
       "request body too large: this route takes at most 4096 bytes"},
      {"two Host lines", RequestHead("GET", "/tasks", admin_, "Host: 127.0.0.1\r\n"), 400, "more than one Host header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tasks = Scalar("SELECT COUNT(*) FROM tasks");
    RawClient c(port_, kPatience);
    ASSERT_TRUE(c.Send(row.request));
    const RawReply r = c.Read();
    EXPECT_EQ(r.status, row.status) << "the first answer is the refusal: " << r.body;
    EXPECT_THAT(r.body, HasSubstr(row.says));
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), tasks);
  }
  // The admin's body past the prefetch is asked for and taken.
  RawClient admin(port_, kPatience);
  const std::string task = R"({"brief":")" + std::string(300000, 'b') + R"("})";
  ASSERT_TRUE(admin.Send(RequestHead(
      "POST", "/tasks", admin_, "Content-Length: " + std::to_string(task.size()) + "\r\nExpect: 100-continue\r\n")));
  EXPECT_EQ(admin.Read().status, 100);
  ASSERT_TRUE(admin.Send(task));
  const RawReply created = admin.Read();
  EXPECT_EQ(created.status, 200) << created.body;
}

// Six addresses in two /24s, anonymous: bodies announced at 1 MB on the
// sign-in and task routes, trickled, then bodies just within the prefetch
// on the identity provider's public form route (a task's would wait for its
// caller, unread), held open until the server tells them to come back. The announced ones
// are answered at once and hold nothing; the held ones cost what they
// brought, within the budget; the admin's 300 KB task and 1 MB upload from
// another address are taken all along.
TEST_F(HostileBodies, SlowAnonymousBodiesLeaveTheAdminsTaskAndUploadAccepted) {
  // An AddressSanitizer build keeps freed memory in a quarantine, which
  // would count as growth; other builds ignore the setting.
  LaunchAuth({"ASAN_OPTIONS=quarantine_size_mb=0"});
  const std::vector<std::string> attackers = {"127.0.2.11", "127.0.2.12", "127.0.2.13",
                                              "127.0.3.11", "127.0.3.12", "127.0.3.13"};
  const std::string task = R"({"brief":")" + std::string(300000, 'b') + R"("})";
  const std::string upload(1 << 20, 'u');
  // The admin's three requests, each accepted; how long each took.
  auto admin = [&] {
    std::vector<long long> ms;
    for (const std::string& request :
         {WithBody("POST", "/tasks", admin_, task), WithBody("POST", "/files?name=up.bin", admin_, upload),
          RequestHead("GET", "/tasks?status=queued", admin_, "")}) {
      const auto sent = Clock::now();
      const RawReply r = Ask(request);
      ms.push_back(msSince(sent));
      EXPECT_EQ(r.status, 200) << r.body;
    }
    return ms;
  };
  const std::vector<long long> quiet = admin();
  const long long rss_before = rssOf(pid_);

  // Announced at 1 MB and trickled: refused before a byte of the body is
  // taken, the sign-in route for its size, the task route for its caller.
  const std::string first(64 << 10, 'a');
  for (const std::string& from : attackers) {
    for (const auto& [path, status] : {std::pair{"/login", 413}, {"/tasks", 401}}) {
      RawClient c(port_, kPatience, from);
      ASSERT_TRUE(c.Connected()) << from;
      c.Send(RequestHead("POST", path, "", "Content-Length: 1000000\r\n") + first);
      EXPECT_EQ(c.Read().status, status) << path << " from " << from;
    }
  }

  // Just within the prefetch, never finished: held until the budget is
  // taken, and each one after told to come back.
  constexpr std::size_t kDeclared = 65000, kSent = 64000;
  constexpr int kTold = 300;
  const std::string held_head =
      RequestHead("POST", "/saml/acs", "", "Content-Length: " + std::to_string(kDeclared) + "\r\n") +
      std::string(kSent, 'p');
  std::vector<std::unique_ptr<RawClient>> held;
  std::vector<bool> answered;
  int told = 0;
  const auto flood_start = Clock::now();
  while (told < kTold) {
    if (held.size() < attackers.size() * zk::httpd::kMaxPerNetwork) {
      held.push_back(std::make_unique<RawClient>(port_, kPatience, attackers[held.size() % attackers.size()]));
      answered.push_back(false);
      ASSERT_TRUE(held.back()->Send(held_head));
      if (held.size() % 32 != 0) continue;
    } else {
      // Every place taken: the server, slower than the flood, answers
      // what it has read by now.
      std::vector<int> waiting;
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (!answered[i]) waiting.push_back(held[i]->Fd());
      }
      ASSERT_TRUE(anyReadable(waiting, kPatience)) << "the budget never ran out";
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (answered[i] || !readable(held[i]->Fd())) continue;
      answered[i] = true;
      const RawReply r = held[i]->Read();
      ASSERT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.body, "too many request bytes held for your network; retry later\n");
      EXPECT_EQ(r.Header("Retry-After"), "1");
      ++told;
    }
  }
  const long long flood_ms = msSince(flood_start);
  const long long rss_held = rssOf(pid_);
  const std::vector<long long> beside = admin();
  const long long open = static_cast<long long>(held.size()) - told;
  std::printf(
      "admin: 300 KB task %lld ms, 1 MB upload %lld ms, GET /tasks %lld ms before; %lld, %lld and %lld ms beside "
      "%lld anonymous bodies held (%d more told to come back, all sent in %lld ms); coordinator RSS %lld MiB "
      "before, %lld MiB beside them\n",
      quiet[0], quiet[1], quiet[2], beside[0], beside[1], beside[2], open, told, flood_ms, rss_before >> 20,
      rss_held >> 20);
  // What the held bodies may cost: the part of the budget a network
  // holding much may take, and each connection a few kilobytes beyond it
  // (its uncounted part and its own state). Holding every prefetch whole
  // costs some 80 KiB a connection.
  constexpr long long kPerConnection = 24 << 10;
  const long long bound =
      static_cast<long long>(zk::httpd::kReadAhead - zk::httpd::kReadAheadKept) + open * kPerConnection;
#if defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer each allocation also carries its shadow (an eighth)
  // and the redzones around it.
  EXPECT_LT(rss_held - rss_before, bound * 3 / 2);
#else
  EXPECT_LT(rss_held - rss_before, bound);
#endif
}

// Multi-tenant: one user of acme opening 128 event streams holds its
// share, acme's users together their tenant's, and beta's user still
// opens one.
TEST_F(HostileBodies, OneTenantsStreamsLeaveAnotherTenantsStreamOpen) {
  const std::string root = dir_ + "/tenants";
  std::vector<std::string> acme;
  std::string beta;
  for (const std::string tenant : {"acme", "beta"}) {
    ASSERT_TRUE(std::filesystem::create_directories(root + "/" + tenant));
    auto st = zk::store::Store::Open(root + "/" + tenant + "/zelto.db");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    for (int i = 0; i < (tenant == "acme" ? 4 : 1); ++i) {
      auto issued =
          zk::store::CreateToken(**st, zk::base::Context{}, tenant + "-user-" + std::to_string(i), "user", "");
      ASSERT_TRUE(issued.has_value()) << issued.error().Message();
      if (tenant == "acme") {
        acme.push_back(issued->Secret);
      } else {
        beta = issued->Secret;
      }
    }
  }
  Launch({"-auth", "-rate-limit", "0", "-tenant", "multi", "-tenant-root", root, "-domain", "zelto.test"});
  std::vector<std::unique_ptr<RawClient>> streams;
  // A stream of token in tenant; the status it was answered with.
  auto open = [&](const std::string& tenant, const std::string& token) {
    streams.push_back(std::make_unique<RawClient>(port_, kPatience));
    streams.back()->Send(RequestHead("GET", "/events", token, "", tenant + ".zelto.test"));
    return statusLine(*streams.back());
  };
  auto count = [](const std::vector<int>& statuses, int status) {
    return std::count(statuses.begin(), statuses.end(), status);
  };
  std::vector<int> first_user;
  for (int i = 0; i < static_cast<int>(zk::api::kMaxEventStreams); ++i) first_user.push_back(open("acme", acme[0]));
  EXPECT_EQ(count(first_user, 200), zk::api::kMaxEventStreamsPerCaller);
  EXPECT_EQ(count(first_user, 429), zk::api::kMaxEventStreams - zk::api::kMaxEventStreamsPerCaller);
  std::vector<int> others;
  for (std::size_t u = 1; u < acme.size(); ++u) {
    for (int i = 0; i < zk::api::kMaxEventStreamsPerCaller; ++i) others.push_back(open("acme", acme[u]));
  }
  EXPECT_EQ(count(others, 200), zk::api::kMaxEventStreamsPerTenant - zk::api::kMaxEventStreamsPerCaller);
  EXPECT_EQ(open("beta", beta), 200);
  RawClient refused(port_, kPatience);
  refused.Send(RequestHead("GET", "/events", acme[3], "", "acme.zelto.test"));
  const RawReply r = refused.Read();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "too many of this tenant's event streams are open; retry when one has ended\n");
}

}  // namespace hostile_bodies
