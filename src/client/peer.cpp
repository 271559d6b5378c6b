/*
 * Decides whether a token may go out over a connection by finding which local user's socket
 * accepted it. TokenPeerCheck builds a callback that passes a non-loopback peer at once and
 * otherwise runs AcceptingOwner, which opens the socket tables in turn and has AcceptingOwnerIn
 * scan their rows. Both ends are first written in the tables' own hex form, so matching is a
 * comparison of text. Nothing is cached between checks, and having no readable table, no matching
 * row or a foreign uid each ends in an error.
 */
#include "client/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strconv.h"
#include "base/text.h"

namespace zk::client {

namespace {

// The address as the tables print it: each 32-bit word of the address in
// network order, read as a native integer and printed as 8 hex digits.
std::string tableWords(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    out += base::Sprintf("%08X", word);
  }
  return out;
}

// "ADDR:PORT" as the tables may hold an end at ip:port: an IPv4 address
// appears in tcp as itself and in tcp6 as ::ffff:a.b.c.d (a socket of
// either family may hold it).
std::vector<std::string> tableForms(const std::string& ip, int port) {
  // The port is a plain number here, so 7000 gives ":1B58" without a byte swap.
  const std::string p = base::Sprintf(":%04X", port);
  std::vector<std::string> forms;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    std::memset(&v6, 0, sizeof v6);
    v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
    std::memcpy(&v6.s6_addr[12], &v4, 4);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) {
    return forms;
  }
  forms.push_back(tableWords(v6.s6_addr, 16) + p);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) forms.push_back(tableWords(&v6.s6_addr[12], 4) + p);
  return forms;
}

bool oneOf(const std::string& s, const std::vector<std::string>& forms) {
  for (const std::string& f : forms) {
    if (base::EqualFold(s, f)) return true;
  }
  return false;
}

// Linux prints uid 0 in a TIME_WAIT row, so counting one would make the peer look like root's.
constexpr std::string_view kTimeWait = "06";

}  // namespace

std::optional<uid_t> AcceptingOwnerIn(std::istream& table, const httpc::Connection& c) {
  const std::vector<std::string> theirs = tableForms(c.PeerIP, c.PeerPort), ours = tableForms(c.LocalIP, c.LocalPort);
  if (theirs.empty() || ours.empty()) return std::nullopt;
  for (std::string line; std::getline(table, line);) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    // The uid is the eighth word; a shorter row is skipped.
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    // Our own socket has a row too, with the ends the other way round; matching that one would
    // name our own uid.
    if (state == kTimeWait || !oneOf(local, theirs) || !oneOf(remote, ours)) continue;
    auto n = base::Atoi(uid);
    if (n && *n >= 0) return static_cast<uid_t>(*n);
  }
  return std::nullopt;
}

base::Result<std::optional<uid_t>> AcceptingOwner(const httpc::Connection& c, const std::vector<std::string>& tables) {
  bool read = false;
  for (const std::string& path : tables) {
    std::ifstream in(path);
    if (!in) continue;
    // Tells "no table could be opened", an error, from "no row matched", an empty owner.
    read = true;
    if (auto owner = AcceptingOwnerIn(in, c)) return owner;
  }
  if (!read) {
    return base::Fail(base::Errorf("cannot read %s, which says whose program answers at %s:%d, so it is sent no token",
                                   base::JoinStrings(tables, " or "), c.PeerIP, c.PeerPort));
  }
  return std::optional<uid_t>{};
}

bool LoopbackIP(const std::string& ip) {
  // A guard: an address that may reach loopback is asked about too.
  auto addr = base::ParseIP(ip);
  return addr && base::ClassifyAddress(*addr) == base::AddressKind::Loopback;
}

httpc::ConnectionCheck TokenPeerCheck(std::optional<uid_t> kept) {
  return [kept](const httpc::Connection& c) -> base::Error {
    if (!LoopbackIP(c.PeerIP)) return {};
    auto owner = AcceptingOwner(c);
    if (!owner) return owner.error();
    const std::string at = c.PeerIP.find(':') == std::string::npos ? base::Sprintf("%s:%d", c.PeerIP, c.PeerPort)
                                                                   : base::Sprintf("[%s]:%d", c.PeerIP, c.PeerPort);
    // An empty owner has to be handled before the double dereference below.
    if (!*owner) {
      return base::Errorf(
          "cannot tell whose program answers at %s (the kernel's socket tables hold no such connection), so it is "
          "sent no token",
          at);
    }
    const uid_t uid = **owner;
    if (uid == 0 || uid == ::geteuid() || (kept && uid == *kept)) return {};
    return base::Errorf(
        "%s is answered by a program of another user (uid %d), which is sent no token: stop it or use another port; "
        "if that user runs your coordinator, ZELTO_COORDINATOR_UID=%d with zelto init or zelto runner join keeps "
        "uid %d as the coordinator's",
        at, uid, uid, uid);
  };
}

}  // namespace zk::client
