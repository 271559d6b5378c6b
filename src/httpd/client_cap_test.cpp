// The per-client connection cap: a client is its network, so the addresses
// of one IPv6 /64 share one cap's worth of connections.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpd/core_internal.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"

namespace zk::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

constexpr auto kCapPatience = 30s;

std::string inSlash64(int i) {
  char out[64];
  std::snprintf(out, sizeof out, "2001:db8:1:2:%x::%x", i * 7919 % 0x10000, i + 1);
  return out;
}

// The counting itself, at the cap the coordinator serves with, with peer
// addresses written as the acceptor writes them.
TEST(ClientCap, TheAddressesOfOneSlash64ShareOneCapAndAMappedAddressIsItsIPv4One) {
  const Limits served;
  Core core(served);
  std::vector<std::shared_ptr<connSeat>> seats;
  auto admit = [&](const std::string& peer) {
    seats.push_back(std::make_shared<connSeat>());
    return core.Admit(peerOf(peer), seats.back());
  };
  std::size_t admitted = 0;
  for (std::size_t i = 0; i < 2 * served.PerNetwork; ++i) admitted += admit(inSlash64(static_cast<int>(i)));
  EXPECT_EQ(admitted, served.PerNetwork);
  for (std::size_t i = 0; i < served.PerNetwork; ++i) ASSERT_TRUE(admit("::ffff:198.51.100.7"));

  struct Case {
    const char* peer;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", false},  // the full /64
      {"2001:DB8:1:2::99", false},
      {"2001:db8:1:3::1", true},  // the /64 beside it
      {"2001:db8:1:2::", false},
      {"198.51.100.7", false},  // the mapped peer's own address
      {"198.51.100.8", true},
      {"::ffff:198.51.100.9", true},
      {"fe80::1%lo", true},
      {"fe80::2%lo", true},
  };
  for (const Case& c : cases) EXPECT_EQ(admit(c.peer), c.admitted) << c.peer;
  EXPECT_EQ(core.Count().Connections, 2 * served.PerNetwork + 5);

  // A connection of the /64 that ends frees a place for any address of it,
  // and only one.
  core.Release(peerOf(inSlash64(3)), seats[3].get());
  EXPECT_TRUE(admit("2001:db8:1:2::abcd"));
  EXPECT_FALSE(admit("2001:db8:1:2::abce"));
}

// An IPv6 address of a /64 on lo, as `ip addr add` would add it.
bool addAddress(const std::string& addr) {
  struct in6Request {
    in6_addr addr;
    uint32_t prefix_len;
    int ifindex;
  } req{};
  if (inet_pton(AF_INET6, addr.c_str(), &req.addr) != 1) return false;
  req.prefix_len = 64;
  req.ifindex = static_cast<int>(if_nametoindex("lo"));
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  const bool ok = fd >= 0 && ioctl(fd, SIOCSIFADDR, &req) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Whether a socket can be bound to addr: a new address is tentative for a
// moment after it is added, even on lo.
bool bindable(const std::string& addr) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr) != 1) return false;
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool loopbackUp() {
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Real connections from many addresses of one /64, in a network namespace
// of the test's own (which needs root): they hold one cap's worth, and a
// client of another network is still answered.
TEST(ClientCap, ManyAddressesOfOneSlash64HoldOneCapAndAnotherNetworkIsAnswered) {
  constexpr int kAddresses = 20;
  constexpr std::size_t kCap = 16;
  std::string skipped;
  // Everything on one thread that has a namespace of its own: the server's
  // sockets and threads are made from it.
  std::thread inside([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace of its own (") + std::strerror(errno) + "); run as root";
      return;
    }
    ASSERT_TRUE(loopbackUp());
    for (int i = 0; i < kAddresses; ++i) ASSERT_TRUE(addAddress(inSlash64(i))) << inSlash64(i);
    ASSERT_TRUE(addAddress("2001:db8:1:3::1"));
    const auto until = std::chrono::steady_clock::now() + kCapPatience;
    for (int i = 0; i <= kAddresses; ++i) {
      const std::string addr = i < kAddresses ? inSlash64(i) : "2001:db8:1:3::1";
      while (!bindable(addr) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(bindable(addr)) << addr;
    }

    Limits l;
    l.PerNetwork = kCap;
    l.HeaderTimeout = l.KeepAliveIdle = l.BodyWindow = l.WriteStall = kCapPatience;
    l.Linger = 200ms;
    l.Workers = 4;
    l.IOThreads = 2;
    Server server(l);
    server.Handle([](Request& r, Response& w) { w.SetContent(r.RemoteAddr, "text/plain"); });
    const int port = server.Listen("::", 0);
    ASSERT_GT(port, 0);
    server.Start();

    std::vector<std::unique_ptr<RawClient>> tried;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kAddresses; ++i) {
        tried.push_back(std::make_unique<RawClient>("2001:db8:1:2::1", port, kCapPatience, inSlash64(i)));
        ASSERT_TRUE(tried.back()->Connected()) << inSlash64(i);
      }
    }
    // Each connection is answered or closed unanswered, so no read waits
    // out its time-out.
    std::size_t answered = 0;
    for (auto& c : tried) {
      if (c->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n") && c->Read().status == 200) ++answered;
    }
    EXPECT_EQ(answered, kCap);
    EXPECT_EQ(server.Count().Connections, kCap);

    RawClient other("2001:db8:1:2::1", port, kCapPatience, "2001:db8:1:3::1");
    ASSERT_TRUE(other.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto reply = other.Read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "2001:db8:1:3::1");
    server.Stop();
  });
  inside.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace zk::httpd
