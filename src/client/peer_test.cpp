/*
 * Tests the owner lookup at three levels: made-up table text given to AcceptingOwnerIn, the
 * kernel's real tables for a connection this process makes to itself, and whole client requests
 * against a server running as another uid. The helpers row and ends supply the first two with
 * table rows and connection ends, while OtherUsersListener records what reached the server in the
 * last. A ConnectionCheck returns an error to refuse, so EXPECT_FALSE on its result means the
 * connection passed.
 */
#include "client/peer.h"

#include "base/netaddr_test.h"
#include "client/client.h"
#include "client/otheruser_test.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace zk::client {
namespace {

using ::testing::HasSubstr;

// A row of /proc/net/tcp or tcp6 with the given ends, state and uid.
std::string row(const std::string& local, const std::string& remote, const std::string& state, int uid) {
  // The uid has to stay the eighth word, after slot, both ends, state, queues, timer and
  // retransmits; the parser ignores what follows it.
  return "   1: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 4711 1 0000000000000000 20 4 30 10 -1\n";
}
// The heading has enough words to be read as a row, so it is the comparison of addresses that must
// reject it.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// 127.0.0.1 as each table prints it, and the two ports of a connection
// from port 40000 to 7000.
const std::string kV4 = "0100007F", kMapped = "0000000000000000FFFF00000100007F";
// The last four bytes of ::1, 00 00 00 01, read as a little-endian word give 01000000; this
// constant and the two above hold on such machines only.
const std::string kV6Loop = "00000000000000000000000001000000";

TEST(AcceptingOwnerIn, FindsTheSocketWhoseEndsAreTheConnectionsReversed) {
  // Seen from the connecting side: port 40000 (9C40) is local and 7000 (1B58) is the peer, so the
  // row sought has 1B58 first.
  const httpc::Connection v4{"127.0.0.1", 40000, "127.0.0.1", 7000};
  const httpc::Connection v6{"::1", 40000, "::1", 7000};
  struct rowCase {
    std::string name;
    httpc::Connection conn;
    std::string table;
    std::optional<uid_t> owner;
  };
  // The first case lists a listener, our own end and the accepting socket, and only the third row
  // may match. In the last case the row stops after four words, before any uid.
  const std::vector<rowCase> cases = {
      {"an IPv4 socket that accepted it", v4,
       row(kV4 + ":1B58", "00000000:0000", "0A", 4242) + row(kV4 + ":9C40", kV4 + ":1B58", "01", 1000) +
           row(kV4 + ":1B58", kV4 + ":9C40", "01", 4242),
       4242},
      {"an IPv6 socket on [::ffff:0.0.0.0] that accepted it", v4, row(kMapped + ":1B58", kMapped + ":9C40", "01", 4242),
       4242},
      {"upper or lower case hex", v4, row("0100007f:1b58", "0100007f:9c40", "03", 4242), 4242},
      {"over ::1", v6, row(kV6Loop + ":1B58", kV6Loop + ":9C40", "01", 4242), 4242},
      {"only our own end", v4, row(kV4 + ":9C40", kV4 + ":1B58", "01", 1000), std::nullopt},
      {"only a listener", v4, row(kV4 + ":1B58", "00000000:0000", "0A", 4242), std::nullopt},
      {"another connection to the port", v4, row(kV4 + ":1B58", kV4 + ":9C41", "01", 4242), std::nullopt},
      {"the socket in TIME_WAIT", v4, row(kV4 + ":1B58", kV4 + ":9C40", "06", 0), std::nullopt},
      {"a row cut short", v4, "   1: " + kV4 + ":1B58 " + kV4 + ":9C40 01\n", std::nullopt},
  };
  for (const rowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh stream, since a scan consumes it.
    std::istringstream table(kHeader + c.table);
    EXPECT_EQ(AcceptingOwnerIn(table, c.conn), c.owner);
  }
}

// A connected socket's two ends, as libcurl reports them.
httpc::Connection ends(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t n = sizeof mine, m = sizeof theirs;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n), 0);
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &m), 0);
  // Returns the address as text and writes the port, in host order, through the reference.
  auto text = [](const sockaddr_storage& a, int& port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      port = ntohs(in->sin_port);
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      port = ntohs(in6->sin6_port);
    }
    return std::string(buf);
  };
  httpc::Connection c;
  c.LocalIP = text(mine, c.LocalPort);
  c.PeerIP = text(theirs, c.PeerPort);
  return c;
}

// A listener of this process, on 127.0.0.1 or on the IPv4-mapped wildcard
// [::ffff:0.0.0.0], which takes 127.0.0.1's connections too; a connection
// to it from 127.0.0.1, left in its queue unaccepted.
struct listening {
  // The value -1 marks a socket that is not open; a constructor that fails part way leaves client
  // at -1, which the test asserts on.
  int listener = -1, client = -1;
  explicit listening(bool mapped) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (mapped) {
      listener = ::socket(AF_INET6, SOCK_STREAM, 0);
      // IPV6_V6ONLY must be off before bind, or the IPv6 socket would not take IPv4 connections.
      const int off = 0;
      ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, "::ffff:0.0.0.0", &in6->sin6_addr);
      len = sizeof *in6;
    } else {
      listener = ::socket(AF_INET, SOCK_STREAM, 0);
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    }
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 4) != 0) {
      return;
    }
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, so the port the kernel picked is read back from
    // getsockname's result.
    const int port = mapped ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket by itself, so connect succeeds
    // although nobody calls accept.
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(client);
      client = -1;
    }
  }
  ~listening() {
    if (client >= 0) ::close(client);
    if (listener >= 0) ::close(listener);
  }
};

TEST(AcceptingOwner, AListenerOfThisProcessIsThisUsersAndPassesTheCheck) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "[::ffff:0.0.0.0]" : "127.0.0.1");
    listening l(mapped);
    // Only a failure to create the IPv6 socket skips; a failed bind, listen or connect shows up as
    // a client of -1 and fails the next line.
    if (mapped && l.listener < 0) GTEST_SKIP() << "no IPv6 here";
    ASSERT_GE(l.client, 0);
    const httpc::Connection c = ends(l.client);
    auto owner = AcceptingOwner(c);
    ASSERT_TRUE(owner) << owner.error().Message();
    EXPECT_EQ(*owner, std::optional<uid_t>(::geteuid()));
    EXPECT_FALSE(TokenPeerCheck(std::nullopt)(c));
  }
}

TEST(TokenPeerCheck, AnUnknownPeerIsSentNothingAndAnotherHostIsNotAsked) {
  // Nothing in the tables holds this connection: refused, saying why.
  const httpc::Connection nobody{"127.0.0.1", 1, "127.0.0.1", 2};
  const base::Error refused = TokenPeerCheck(std::nullopt)(nobody);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.Message(), HasSubstr("cannot tell whose program answers at 127.0.0.1:2"));
  EXPECT_FALSE(TokenPeerCheck(std::nullopt)(httpc::Connection{"10.0.0.5", 1, "10.0.0.7", 2}));
  // Unreadable tables are no answer either.
  auto unread = AcceptingOwner(nobody, {"/nonexistent/tcp"});
  // A path that cannot be opened must give an error, not the empty owner that a readable table
  // without a match gives.
  ASSERT_FALSE(unread);
  EXPECT_THAT(unread.error().Message(), HasSubstr("so it is sent no token"));
}

// The client's every request with a token: another user's server on the
// loopback port gets nothing, whether it listens on 127.0.0.1 or on the
// IPv4-mapped wildcard; once its uid is kept as the coordinator's it is
// sent the token, and a request without a token is never held back.
TEST(TokenPeerCheck, AnotherUsersServerIsSentNoTokenUnlessItsUidIsKept) {
  // Without root the listener would keep this process's own uid, which the check accepts, and the
  // refusal could not be seen.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  using testing::OtherUsersListener;
  struct bound {
    int family;
    const char* host;
  };
  for (const bound& b : std::vector<bound>{{AF_INET, "127.0.0.1"}, {AF_INET6, "::ffff:0.0.0.0"}}) {
    SCOPED_TRACE(b.host);
    OtherUsersListener other(b.family, b.host, 0);
    // Going on to the next case is allowed for IPv6 only; an IPv4 listener that is not ready fails
    // the assertion below.
    if (!other.Ready() && b.family == AF_INET6) continue;  // no IPv6 here
    ASSERT_TRUE(other.Ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(other.Port());
    const auto ctx = base::Context::Background();
    Client refused(url, "zlk_secret");
    auto got = refused.doJSONTask(ctx, "", "GET", "/tasks", std::nullopt, 200);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("is answered by a program of another user (uid 4242), which is sent "
                                                 "no token: stop it or use another port"));
    Options keep;
    // The listener runs as uid 4242, so keeping 4242 turns the same refusal into a pass.
    keep.CoordinatorUid = OtherUsersListener::kOther;
    Client kept(url, "zlk_secret", keep);
    // The listener answers 200 to any request with an Authorization header, so success here also
    // shows that the token was sent.
    EXPECT_TRUE(kept.doJSONTask(ctx, "", "GET", "/tasks", std::nullopt, 200));
    Client tokenless(url, "");
    (void)tokenless.doJSONTask(ctx, "", "GET", "/healthz", std::nullopt, 200);
    // Stop kills the listener before draining its pipe; a head is written there before its answer,
    // so both answered requests are in it.
    const std::vector<std::string> heads = other.Stop();
    // Three clients connected but two heads are expected: the listener does not count a connection
    // closed before a byte came, which is how the refused client must look.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_THAT(heads[0], HasSubstr("Authorization: Bearer zlk_secret"));
    EXPECT_THAT(heads[1], ::testing::StartsWith("GET /healthz "));
    EXPECT_THAT(heads[1], ::testing::Not(HasSubstr("Authorization")));
  }
}

TEST(LoopbackIP, CountsEveryLoopbackSpelling) {
  for (const char* ip : {"127.0.0.1", "127.3.2.1", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(LoopbackIP(ip)) << ip;
  // Names and empty text do not parse as addresses, so "localhost" counts as not loopback here.
  for (const char* ip : {"10.0.0.1", "::", "::ffff:10.0.0.1", "localhost", ""}) EXPECT_FALSE(LoopbackIP(ip)) << ip;
  for (const auto& c : base::testing::kAddressSpellings) {
    // A spelling with an empty reads_as must come out false, whatever kind the table gives it.
    EXPECT_EQ(LoopbackIP(c.text), !c.reads_as.empty() && c.kind == base::AddressKind::Loopback) << c.text;
  }
}

}  // namespace
}  // namespace zk::client
