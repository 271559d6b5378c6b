#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "api/ratelimit.h"
#include "api/ratelimit_internal.h"
#include "api/tenant.h"
#include "api/tenant_internal.h"
#include "api/testserver_test.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netaddr_test.h"
#include "httpd/message.h"
#include "store/access/accounts.h"
#include "store/access/tokens.h"
#include "store/events.h"
#include "store/store.h"

namespace zk::api {
namespace {

using testing::RawRequest;
using testing::Reply;

TEST(RateLimiter, RateAndBurst) {
  base::FakeClock clock(1000);
  struct Case {
    int64_t n;
    double rate, burst;
  };
  for (const Case& c : std::vector<Case>{{1200, 20, 200}, {90, 1.5, 20}, {60, 1, 20}}) {
    RateLimiter l(c.n, clock);
    EXPECT_DOUBLE_EQ(l.RatePerSec(), c.rate);
    EXPECT_DOUBLE_EQ(l.Burst(), c.burst);
  }
}

TEST(RateLimiter, OverflowSharesOneBucketAndSweepKeepsWhatMatters) {
  base::FakeClock clock(1000);
  RateLimiter l(60, clock, 2);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l.Allow("real"));
  EXPECT_FALSE(l.Allow("real"));
  ASSERT_TRUE(l.Allow("idle"));
  // The map is full: invented keys draw from one shared bucket and cannot
  // reset the real caller.
  int passed = 0;
  for (int i = 0; i < 40; ++i) passed += l.Allow("invented-" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(passed, 20);
  EXPECT_FALSE(l.Allow("real"));
  EXPECT_EQ(l.Size(), 2u);

  clock.Advance(std::chrono::minutes(14));
  ASSERT_TRUE(l.Allow("real"));  // used now; "idle" last seen 14 minutes ago
  clock.Advance(std::chrono::minutes(6));
  l.Sweep();  // "idle": full and idle 20 minutes; "real": used 6 minutes ago
  EXPECT_EQ(l.Size(), 1u);
  clock.Advance(std::chrono::minutes(20));
  l.Sweep();
  EXPECT_EQ(l.Size(), 0u);
}

// A credential's bucket counts only while vouched for, and losing the mark
// never refills it.
TEST(RateLimiter, VouchedBuckets) {
  base::FakeClock clock(1000);
  RateLimiter l(60, clock, 2);
  EXPECT_EQ(l.AllowVouched("tok:a"), std::nullopt);
  ASSERT_TRUE(l.Allow("tok:a"));  // a bucket, not vouched for
  EXPECT_EQ(l.AllowVouched("tok:a"), std::nullopt);
  l.Vouch("tok:a");
  for (int i = 0; i < 19; ++i) ASSERT_EQ(l.AllowVouched("tok:a"), true) << i;
  EXPECT_EQ(l.AllowVouched("tok:a"), false);
  l.Unvouch("tok:a");
  EXPECT_EQ(l.AllowVouched("tok:a"), std::nullopt);
  l.Vouch("tok:a");
  EXPECT_EQ(l.AllowVouched("tok:a"), false);
  // A full map vouches for nothing new: that credential goes by its address.
  l.Vouch("tok:b");
  l.Vouch("tok:c");
  EXPECT_EQ(l.AllowVouched("tok:b"), true);
  EXPECT_EQ(l.AllowVouched("tok:c"), std::nullopt);
  EXPECT_EQ(l.Size(), 2u);
}

class LimitedServerTest : public testing::ServerTest {
 protected:
  base::FakeClock clock_{1000};
};

TEST_F(LimitedServerTest, BurstThenRefill) {
  parts_.Limiter = std::make_unique<RateLimiter>(60, clock_);
  options_.AuthEnabled = true;
  const std::string token = Token("user");
  Start();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Do("GET", "/tasks").status, 401) << i;
  Reply r = Do("GET", "/tasks");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(r.body, "rate limit exceeded\n");
  EXPECT_EQ(Do("GET", "/healthz").status, 200);  // never limited

  // A credential that authenticates and another forwarded client have
  // their own buckets; an invented credential counts against its address.
  EXPECT_EQ(Do("GET", "/tasks", token).status, 200);
  EXPECT_EQ(Do("GET", "/tasks", "zlk_" + std::string(64, 'a')).status, 429);
  EXPECT_EQ(Do("GET", "/tasks", "", {{"X-Forwarded-For", "127.0.0.1, 10.0.0.9"}}).status, 401);

  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Do("GET", "/tasks").status, 401);
  EXPECT_EQ(Do("GET", "/tasks").status, 429);
}

// A body past the prefetch is judged before it is read, and the request is
// counted then: once, whether the caller is let in and served or refused
// unread.
TEST_F(LimitedServerTest, ARequestWhoseBodyIsJudgedFirstIsCountedOnce) {
  parts_.Limiter = std::make_unique<RateLimiter>(60, clock_);
  options_.AuthEnabled = true;
  const std::string token = Token("user");
  Start();
  const std::string task = R"({"brief":")" + std::string(100000, 'b') + R"("})";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Send("POST", "/tasks", token, task).status, 200) << i;
  EXPECT_EQ(Send("POST", "/tasks", token, task).status, 429);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Send("POST", "/tasks", "", task).status, 401) << i;
  EXPECT_EQ(Send("POST", "/tasks", "", task).status, 429);
  EXPECT_EQ(Do("GET", "/tasks").status, 429) << "the refused bodies were its address's";
}

// Each request with a fresh invented token used to get a fresh bucket. Now
// they share the sender's address bucket, public routes included, while a
// real token keeps its own bucket and loses it once revoked.
TEST_F(LimitedServerTest, InventedCredentialsCountAgainstTheirAddress) {
  parts_.Limiter = std::make_unique<RateLimiter>(60, clock_);
  options_.AuthEnabled = true;
  const zk::wire::IssuedToken real = NamedToken("seat", "runner");
  Start();
  int passed = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string invented = "zlk_" + base::Sprintf("%064d", i);
    const std::string path = i % 2 == 0 ? "/session" : "/tasks";
    passed += Do("GET", path, invented).status != 429 ? 1 : 0;
  }
  EXPECT_EQ(passed, 20);
  // The address is spent; the real token is not.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Do("GET", "/tasks", real.Secret).status, 200) << i;
  EXPECT_EQ(Do("GET", "/tasks", real.Secret).status, 429);
  // Revoked, it is one more stranger at its address.
  ASSERT_TRUE(store::RevokeToken(*store_, ctx_, real.ID).has_value());
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Do("GET", "/tasks", real.Secret).status, 401);  // its own bucket, once, finds it revoked
  // From then on its address pays: five tokens refilled in five seconds.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("GET", "/tasks", real.Secret).status, 401) << i;
  EXPECT_EQ(Do("GET", "/tasks", real.Secret).status, 429);
  EXPECT_EQ(Do("GET", "/tasks").status, 429);
}

// Password tries against one name are limited whatever address or token
// carries them, and every try that is not refused is one bcrypt check.
TEST_F(LimitedServerTest, LoginTriesPerUsername) {
  parts_.Limiter = std::make_unique<RateLimiter>(int64_t{1} << 30, clock_);
  parts_.LoginLimiter = std::make_unique<LoginLimiter>(3, clock_);
  options_.AuthEnabled = true;
  ASSERT_TRUE(store::CreateAccount(*store_, ctx_, "ann", "a long password 1", "", "", "").has_value());
  Start();
  auto login = [&](const std::string& name, const std::string& password, int i) {
    return testing::RawRequest(port_, "POST", "/login",
                               {{"X-Forwarded-For", "10.0.0." + std::to_string(i % 250)},
                                {"Authorization", "Bearer zlk_" + base::Sprintf("%064d", i)}},
                               R"({"username":")" + name + R"(","password":")" + password + R"("})");
  };
  int checked = 0;
  for (int i = 0; i < 50; ++i) {
    Reply r = login(i % 2 ? " ANN " : "ann", "guess " + std::to_string(i), i);
    if (r.status == 401) ++checked;
    if (r.status == 429) {
      EXPECT_EQ(r.Header("Retry-After"), "30");
      EXPECT_EQ(r.body, "too many login attempts for this username; try again later\n");
    }
  }
  EXPECT_EQ(checked, 10);
  // The right password too waits its turn; then it signs in.
  EXPECT_EQ(login("ann", "a long password 1", 60).status, 429);
  clock_.Advance(kLoginRefill);
  EXPECT_EQ(login("ann", "a long password 1", 61).status, 200);
  EXPECT_EQ(login("ann", "a long password 1", 62).status, 429);
  // Other names have their own tries. Past the map's three names the least
  // recently tried give way, so that a new name still has its own tries
  // however many names came before it.
  EXPECT_EQ(login("bob", "guess", 70).status, 401);
  EXPECT_EQ(login("cat", "guess", 71).status, 401);
  int own = 0;
  for (int i = 0; i < 30; ++i) own += login("name-" + std::to_string(i), "guess", 80 + i).status == 401 ? 1 : 0;
  EXPECT_EQ(own, 30);
  EXPECT_EQ(server_->LoginLimiter()->Size(), 3u);
  // One address brings only so many names it has not tried before.
  int introduced = 0;
  Reply last;
  for (int i = 0; i < 60; ++i) {
    last = testing::RawRequest(port_, "POST", "/login", {{"X-Forwarded-For", "10.9.9.9"}},
                               R"({"username":"listed-)" + std::to_string(i) + R"(","password":"guess"})");
    if (last.status == 401) ++introduced;
  }
  EXPECT_EQ(introduced, static_cast<int>(kLoginNewNamesPerAddress));
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.Header("Retry-After"), "10");
  EXPECT_EQ(last.body, "too many usernames tried from this address; try again later\n");
  EXPECT_EQ(login("ann", "a long password 1", 200).status, 200);  // ann, elsewhere, signs in meanwhile
}

// The name map under a flood of invented names: the least recently tried
// names give way, a name that was tried lately keeps its drained tries,
// and each address brings a bounded number of new names.
TEST(LoginLimiter, FullMapGivesWayToTheLeastRecentlyTried) {
  base::FakeClock clock(1000);
  LoginLimiter l(4, clock);
  using V = LoginLimiter::Verdict;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(l.Allow("victim", "ip:a"), V::Allowed) << i;
  EXPECT_EQ(l.Allow("victim", "ip:a"), V::NameSpent);
  // A flood from many addresses, the victim tried now and then: it stays
  // drained while the invented names push one another out.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(l.Allow("flood-" + std::to_string(i), "ip:f" + std::to_string(i % 10)), V::Allowed) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(l.Allow("victim", "ip:a"), V::NameSpent) << i;
    }
  }
  EXPECT_EQ(l.Size(), 4u);
  // A real name's first try succeeds in the full map.
  EXPECT_EQ(l.Allow("fresh", "ip:b"), V::Allowed);
  // Left alone, the victim gives way like any other name, and comes back
  // with its tries.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(l.Allow("later-" + std::to_string(i), "ip:c"), V::Allowed);
  EXPECT_EQ(l.Allow("victim", "ip:a"), V::Allowed);

  // One address: its new names are counted, the names it knows are not.
  LoginLimiter per(1000, clock);
  const int allowance = static_cast<int>(kLoginNewNamesPerAddress);
  for (int i = 0; i < allowance; ++i) ASSERT_EQ(per.Allow("n" + std::to_string(i), "ip:x"), V::Allowed) << i;
  EXPECT_EQ(per.Allow("one-too-many", "ip:x"), V::AddressSpent);
  EXPECT_EQ(per.Allow("n0", "ip:x"), V::Allowed);
  EXPECT_EQ(per.Allow("one-too-many", "ip:y"), V::Allowed);
  clock.Advance(kLoginNewNameRefill);
  EXPECT_EQ(per.Allow("next", "ip:x"), V::Allowed);
  EXPECT_EQ(per.Allow("after-next", "ip:x"), V::AddressSpent);
  EXPECT_EQ(per.Size(), static_cast<std::size_t>(allowance + 2));
  // Idle full names are swept; drained ones stay.
  clock.Advance(RateLimiter::kIdleLimit + std::chrono::minutes(1));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(per.Allow("drained", "ip:y"), V::Allowed) << i;
  per.Sweep();
  EXPECT_EQ(per.Size(), 1u);
}

// A proxy on this machine is a peer at a loopback address as the socket
// writes it, in the address type's reading.
TEST(ClientAddress, ALoopbackPeerIsOneTheAddressTypeCallsLoopback) {
  for (const auto& c : base::testing::kAddressSpellings) {
    if (!c.plain) continue;
    httpd::Request raw;
    raw.RemoteAddr = c.text;
    raw.AddHeader("X-Forwarded-For", "198.51.100.9");
    Request r(raw);
    r.TrustedHops = 1;
    const bool loopback = c.kind == base::AddressKind::Loopback && !c.carried;
    EXPECT_EQ(peerIsLoopback(r), loopback) << c.text;
    EXPECT_EQ(clientIP(r) == "198.51.100.9", loopback) << c.text;
  }
}

TEST(ClientAddress, ForwardedOnlyFromLoopbackAndOnlyTheTrustedHopsEntries) {
  struct Case {
    std::string remote;
    std::vector<std::string> xff;  // one header each
    int64_t hops;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"127.0.0.1", {" 10.1.1.1 , 10.2.2.2"}, 1, "10.2.2.2"},
      {"::1", {"10.1.1.1"}, 1, "10.1.1.1"},
      {"127.0.0.1", {}, 1, "127.0.0.1"},
      {"127.0.0.1", {" , "}, 1, "127.0.0.1"},
      {"192.0.2.7", {"10.1.1.1"}, 1, "192.0.2.7"},
      // What the client wrote comes first; the proxy's entry is last, in
      // the same header or in one of its own.
      {"127.0.0.1", {"203.0.113.66, 10.2.2.2"}, 1, "10.2.2.2"},
      {"127.0.0.1", {"203.0.113.66", "10.2.2.2"}, 1, "10.2.2.2"},
      {"127.0.0.1", {"203.0.113.66, 10.1.1.1, 10.2.2.2"}, 2, "10.1.1.1"},
      {"127.0.0.1", {"10.2.2.2"}, 2, "10.2.2.2"},  // fewer entries than hops: the outermost there is
      {"127.0.0.1", {"10.1.1.1"}, 0, "127.0.0.1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    httpd::Request raw;
    raw.RemoteAddr = c.remote;
    for (const auto& h : c.xff) raw.AddHeader("X-Forwarded-For", h);
    Request r(raw);
    r.TrustedHops = c.hops;
    EXPECT_EQ(clientIP(r), c.want) << c.remote << " " << ::testing::PrintToString(c.xff) << " hops " << c.hops;
  }
  httpd::Request with_token;
  with_token.AddHeader("Authorization", "Bearer s3cret");
  with_token.RemoteAddr = "192.0.2.7";
  std::string key = credentialKey(Request(with_token));
  EXPECT_EQ(key.rfind("tok:", 0), 0u);
  EXPECT_EQ(key.find("s3cret"), std::string::npos);
  EXPECT_EQ(addressKey(Request(with_token)), "ip:192.0.2.7");
  httpd::Request without;
  EXPECT_EQ(credentialKey(Request(without)), "");
  // A name is matched as the store matches it, and costs a key of one size.
  EXPECT_EQ(loginNameKey("", "  Ann "), loginNameKey("", "ann"));
  EXPECT_NE(loginNameKey("", "ann"), loginNameKey("", "anne"));
  EXPECT_NE(loginNameKey("acme", "ann"), loginNameKey("beta", "ann"));  // each tenant's accounts are its own
  EXPECT_EQ(loginNameKey("", std::string(1 << 20, 'x')).size(), loginNameKey("", "ann").size());
}

// The peer's own address is counted the same way, and stands for a
// forwarded entry that is not an address, said in the log at most once a
// minute.
TEST(ClientAddress, ThePeerIsItsNetworkAndStandsForAnEntryThatIsNoAddress) {
  struct Case {
    std::string remote, xff, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"2001:db8:9:1::7", "", "2001:db8:9:1::/64"},
      {"2001:db8:9:1::8", "10.1.1.1", "2001:db8:9:1::/64"},  // not a proxy here: its own word
      {"::ffff:192.0.2.7", "", "192.0.2.7"},
      {"127.0.0.1", "not an address", "127.0.0.1"},
      {"::1", "10.1.1.1:5000", "10.1.1.1"},
      {"::1", "bogus", "::/64"},
  };
  // clang-format on
  std::ostringstream log;
  base::SetLogOutput(&log);
  for (const auto& c : cases) {
    httpd::Request raw;
    raw.RemoteAddr = c.remote;
    if (!c.xff.empty()) raw.AddHeader("X-Forwarded-For", c.xff);
    Request r(raw);
    EXPECT_EQ(clientIP(r), c.want) << c.remote << " " << c.xff;
    EXPECT_EQ(addressKey(r), "ip:" + c.want);
  }
  base::SetLogOutput(nullptr);
  const std::string said = log.str();
  EXPECT_NE(said.find("X-Forwarded-For entry \"not an address\""), std::string::npos) << said;
  EXPECT_EQ(said.find("bogus"), std::string::npos) << said;  // the second within the minute is not said
}

TEST(Tenancy, ResolveAndValidate) {
  TenantResolver multi{true, "zelto.example"};
  struct Case {
    std::string host, want;
  };
  for (const auto& c : std::vector<Case>{{"acme.zelto.example:7000", "acme"},
                                         {"zelto.example", "local"},
                                         {"a.b.zelto.example", "a.b"},
                                         {"..zelto.example", "."},
                                         {".zelto.example", ""},
                                         {"acme.other.example", "local"},
                                         // DNS names: any letter case, a trailing dot or none
                                         {"ACME.zelto.example", "acme"},
                                         {"Acme.ZELTO.Example:7000", "acme"},
                                         {"acme.zelto.example.", "acme"},
                                         {"A.B.zelto.example.:7000", "a.b"},
                                         {"zelto.example.", "local"}}) {
    EXPECT_EQ(multi.Resolve(c.host), c.want) << c.host;
  }
  EXPECT_EQ((TenantResolver{true, "Zelto.Example."}).Resolve("acme.zelto.example"), "acme");
  EXPECT_EQ((TenantResolver{false, "zelto.example"}).Resolve("acme.zelto.example"), "local");
  EXPECT_EQ((TenantResolver{true, ""}).Resolve("acme.zelto.example"), "local");

  for (std::string ok : std::vector<std::string>{"local", "acme", "a.b", "x-1", std::string(63, 'a')}) {
    EXPECT_FALSE(validTenantID(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a..b", ".a", "a_b", "a b",
                                                  std::string(64, 'a'), "%2e", "Acme"}) {
    base::Error err = validTenantID(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "invalid tenant id " + base::Quote(bad));
  }
}

class TenantServerTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    root_ = dir_ + "/tenants";
    parts_.Pool = std::make_unique<StorePool>(root_);
    parts_.Resolver = std::make_unique<TenantResolver>(TenantResolver{true, "zelto.example"});
  }
  // The tenant's folder, as the operator makes it.
  void Folder(const std::string& id) { ASSERT_TRUE(std::filesystem::create_directories(root_ + "/" + id)) << id; }
  std::size_t Folders() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) n += e.is_directory() ? 1 : 0;
    return n;
  }
  std::string root_;
  base::FakeClock clock_{1000};
};

TEST_F(TenantServerTest, EachSubdomainGetsItsOwnDirectory) {
  options_.AuthEnabled = true;
  parts_.Pool->CreateOnRequest(clock_);
  Start();
  for (std::string host : {"acme.zelto.example", "beta.zelto.example:7000"}) {
    EXPECT_EQ(RawRequest(port_, "GET", "/tasks", {{"Host", host}}).status, 401);
  }
  for (std::string id : {"acme", "beta"}) {
    EXPECT_TRUE(std::filesystem::exists(root_ + "/" + id + "/zelto.db")) << id;
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/" + id + "/blobs")) << id;
    EXPECT_TRUE(std::filesystem::exists(root_ + "/" + id + "/secret.key")) << id;
  }
  // A token of one tenant means nothing to another.
  auto acme = server_->Pool()->Get("acme");
  ASSERT_TRUE(acme.has_value());
  auto tok = store::CreateToken(**acme, ctx_, "t", "user", "");
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(
      RawRequest(port_, "GET", "/tasks", {{"Host", "acme.zelto.example"}, {"Authorization", "Bearer " + tok->Secret}})
          .status,
      200);
  EXPECT_EQ(
      RawRequest(port_, "GET", "/tasks", {{"Host", "beta.zelto.example"}, {"Authorization", "Bearer " + tok->Secret}})
          .status,
      401);
}

TEST_F(TenantServerTest, HostileLabelsMakeNoDirectory) {
  Start();
  for (std::string host : {"..zelto.example", ".zelto.example", "a_b.zelto.example", "x..zelto.example"}) {
    Reply r = RawRequest(port_, "GET", "/tasks", {{"Host", host}});
    EXPECT_EQ(r.status, 503) << host;
    EXPECT_EQ(r.body, "tenant unavailable\n") << host;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/a_b"));
  EXPECT_TRUE(!std::filesystem::exists(root_) || std::filesystem::is_empty(root_));
  EXPECT_EQ(Do("GET", "/healthz").status, 200);  // Host 127.0.0.1: tenant "local"
}

TEST_F(TenantServerTest, LeastRecentlyUsedIsEvictedWhileItsHolderFinishes) {
  StorePool& pool = *parts_.Pool;
  for (int i = 0; i < 130; ++i) Folder("t" + std::to_string(i));
  std::shared_ptr<zk::store::Store> held;
  for (int i = 0; i < 128; ++i) {
    auto st = pool.Get("t" + std::to_string(i));
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().Message();
    if (i == 2) held = *st;
  }
  EXPECT_EQ(pool.Size(), 128u);
  // Using t0 again makes it the most recent and evicts nothing; the 129th
  // tenant then evicts t1, the next one t2.
  ASSERT_TRUE(pool.Get("t0").has_value());
  EXPECT_EQ(pool.Size(), 128u);
  ASSERT_TRUE(pool.Get("t128").has_value());
  EXPECT_FALSE(pool.IsOpen("t1"));
  EXPECT_TRUE(pool.IsOpen("t0"));
  EXPECT_EQ(pool.Size(), 128u);
  ASSERT_TRUE(pool.Get("t129").has_value());
  EXPECT_FALSE(pool.IsOpen("t2"));
  // The request that still holds t2 finishes its work on an open store.
  auto ev = store::AppendEvent(*held, ctx_, "test.event", "", "", "after eviction");
  EXPECT_TRUE(ev.has_value()) << ev.error().Message();
  auto events = store::EventsSince(*held, ctx_, 0);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 1u);
  // Opened again while that request still holds it: the two share the
  // tenant's lock rather than refuse each other.
  auto again = pool.Get("t2");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
}

// A tenant's database is one process's at a time, as the coordinator's own
// is, and owner-only.
TEST_F(TenantServerTest, ATenantOpenInOneProcessIsRefusedToAnotherUntilItLetsGo) {
  auto first = std::make_unique<StorePool>(root_);
  first->CreateOnRequest(clock_);
  auto held = first->Get("acme");
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  for (const auto& [path, mode] : std::vector<std::pair<std::string, unsigned>>{
           {root_ + "/acme", 0700}, {root_ + "/acme/zelto.db", 0600}, {root_ + "/acme/blobs", 0700}}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }

  StorePool second(root_);
  second.CreateOnRequest(clock_);
  auto refused = second.Get("acme");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "open tenant \"acme\": database " + root_ +
                                           "/acme/zelto.db: another coordinator holds it (pid " +
                                           std::to_string(getpid()) + ")");
  EXPECT_TRUE(second.Get("beta").has_value());

  // The pool lets go, but the request holding the store keeps the lock.
  first.reset();
  EXPECT_FALSE(second.Get("acme").has_value());
  held->reset();
  auto taken = second.Get("acme");
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
}

// Without creation on request, a tenant is a folder the operator made: any
// other subdomain is answered 404 and leaves nothing on disk, the health
// probe included; a folder made later opens on its first request.
TEST_F(TenantServerTest, AnUnknownTenantIsNotFoundAndLeavesNothing) {
  options_.AuthEnabled = true;
  Start();
  struct Case {
    std::string method, path, body;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"GET", "/tasks", "", 404, "unknown tenant\n"},
      {"POST", "/login", R"({"username":"a","password":"b"})", 404, "unknown tenant\n"},
      {"GET", "/nowhere", "", 404, "unknown tenant\n"},
      {"GET", "/healthz", "", 200, "{\"ok\":true}"},
  };
  for (int i = 0; i < 20; ++i) {
    const Case& c = cases[static_cast<std::size_t>(i) % cases.size()];
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = RawRequest(port_, c.method, c.path, {{"Host", "t" + std::to_string(i) + ".zelto.example"}}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.says);
  }
  EXPECT_FALSE(std::filesystem::exists(root_));
  EXPECT_EQ(server_->Pool()->Size(), 0u);

  Folder("acme");
  EXPECT_EQ(RawRequest(port_, "GET", "/tasks", {{"Host", "acme.zelto.example"}}).status, 401);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/acme/zelto.db"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/acme/secret.key"));
  EXPECT_EQ(Folders(), 1u);
}

// Tenants made on request: three from one address, twenty at once from all
// of them, then one a minute; none once the root holds its most folders.
TEST_F(TenantServerTest, CreationOnRequestIsBoundedPerAddressAndInTotal) {
  parts_.Pool->CreateOnRequest(clock_);
  Start();
  auto ask = [&](const std::string& id, const std::string& from) {
    return RawRequest(port_, "GET", "/tasks", {{"Host", id + ".zelto.example"}, {"X-Forwarded-For", from}});
  };
  int made = 0;
  for (int i = 0; i < 10; ++i) {
    Reply r = ask("one" + std::to_string(i), "10.0.0.1");
    if (r.status == 200) {
      ++made;
      continue;
    }
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.Header("Retry-After"), "60");
    EXPECT_EQ(r.body, "too many new tenants; try again later\n");
  }
  EXPECT_EQ(made, static_cast<int>(kTenantCreationsPerAddress));
  EXPECT_EQ(ask("one0", "10.0.0.1").status, 200);  // an existing tenant is no creation
  for (int i = 0; i < 40; ++i) made += ask("many" + std::to_string(i), "10.1.0." + std::to_string(i)).status == 200;
  EXPECT_EQ(made, static_cast<int>(kTenantCreationsAtOnce));
  EXPECT_EQ(Folders(), static_cast<std::size_t>(made));
  clock_.Advance(kTenantCreationRefill);
  EXPECT_EQ(ask("late", "10.2.0.1").status, 200);
  EXPECT_EQ(ask("later", "10.2.0.2").status, 429);

  // The folder ceiling, counted from what the root held at start.
  const std::string full = dir_ + "/full";
  for (std::size_t i = 0; i + 1 < kMaxTenantFolders; ++i) {
    ASSERT_TRUE(std::filesystem::create_directories(full + "/f" + std::to_string(i)));
  }
  StorePool pool(full);
  pool.CreateOnRequest(clock_);
  EXPECT_TRUE(pool.Get("last", "10.3.0.1").has_value());
  auto refused = pool.Get("beyond", "10.3.0.2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrTenantFoldersFull()));
  EXPECT_FALSE(std::filesystem::exists(full + "/beyond"));
}

// A tenant whose opening is stuck (its key file a pipe no one writes yet)
// holds up its own requests only: another tenant opens and is served
// meanwhile, and a second request for the stuck one gets the same store.
TEST_F(TenantServerTest, OpeningOneTenantHoldsUpNoOther) {
  Folder("stuck");
  Folder("other");
  const std::string key = root_ + "/stuck/secret.key";
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  StorePool& pool = *parts_.Pool;
  auto first = std::async(std::launch::async, [&] { return pool.Get("stuck"); });
  // The opening is inside the key's read once the pipe has a reader.
  int writer = -1;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       writer < 0 && std::chrono::steady_clock::now() < until;) {
    writer = ::open(key.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (writer < 0) {
    // Let the opening go before failing, so the test can end.
    writer = ::open(key.c_str(), O_RDWR | O_CLOEXEC);
    (void)!::write(writer, std::string(32, 'k').data(), 32);
    ::close(writer);
    FAIL() << "the stuck tenant's opening never read its key";
  }
  auto second = std::async(std::launch::async, [&] { return pool.Get("stuck"); });
  auto other = std::async(std::launch::async, [&] { return pool.Get("other"); });
  const bool other_done = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool stuck_waiting = first.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  const std::string bytes(32, 'k');
  EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), 32);
  ::close(writer);
  ASSERT_TRUE(other_done) << "another tenant waited for the stuck one";
  EXPECT_TRUE(stuck_waiting);
  auto o = other.get();
  EXPECT_TRUE(o.has_value()) << o.error().Message();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(pool.Size(), 2u);
}

}  // namespace
}  // namespace zk::api
