// Network addresses: one reading of every spelling of an IP address, what
// an address is (this host's, its link's, a private network's), prefixes,
// and the client a written address stands for as every per-client bound
// counts it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::base {

// An IP address. An IPv4 address is held in its IPv4-mapped IPv6 form, so
// that ::ffff:127.0.0.1 and 127.0.0.1 are one address.
struct IPAddress {
  std::array<unsigned char, 16> Bytes{};

  bool IsV4() const;
  // "127.0.0.1", "::1".
  std::string String() const;
  bool operator==(const IPAddress&) const = default;

  // What the address itself is; an IPv4-mapped address is its IPv4
  // address. For trusting an address (a peer on this machine, a password in
  // the clear); a refusal asks ClassifyAddress, which also judges the IPv4
  // address an IPv6 form carries.
  bool IsLoopback() const;     // 127.0.0.0/8, ::1
  bool IsUnspecified() const;  // 0.0.0.0/8, ::
  bool IsLinkLocal() const;    // 169.254.0.0/16, fe80::/10
  bool IsPrivate() const;      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  // The IPv4 address an IPv6 form carries, where a connection to it may
  // end up: IPv4-compatible ::a.b.c.d (tunnelled to a.b.c.d) and NAT64
  // 64:ff9b::a.b.c.d (translated to it). nullopt for any other address.
  std::optional<IPAddress> Carried() const;
  // Whether the address is on one of this host's interfaces, as read at
  // most kOwnHostListLife ago. An interface list that cannot be read counts
  // as holding it: the answer guards calls to this host.
  bool IsOwnHost() const;
};

// How long one read of this host's interface list answers IsOwnHost: an
// address an interface gains is seen within seconds, while a burst of
// checks (a listing judging thousands of endpoints) reads the list once.
inline constexpr std::chrono::seconds kOwnHostListLife{2};

// Changes whenever a read of this host's interface list differs from the
// one before (a read that fails differs from one that did not): a verdict
// that asked IsOwnHost holds while this is unchanged. Reads the list again
// once it is kOwnHostListLife old.
std::uint64_t OwnHostGeneration();

// How strictly an address is read.
enum class IPSpelling {
  // As a resolver reads a host name, so as a connection would be made to
  // it: IPv4 also in decimal, octal, hex and short forms ("2130706433",
  // "0x7f.1", "127.1"); brackets, a zone and a trailing dot dropped; any
  // case.
  Any,
  // Dotted-quad IPv4 or IPv6 text and nothing around it: what a socket, a
  // proxy or an operator's list writes.
  Plain,
};

// Whether host is a name under localhost ("localhost", "models.localhost",
// any case, a trailing dot), which resolvers answer with loopback.
bool IsLocalhostName(std::string_view host);

// The address text stands for; nullopt for a name or anything else.
std::optional<IPAddress> ParseIP(std::string_view text, IPSpelling spelling = IPSpelling::Any);
// A socket address's IP address; nullopt for another family.
std::optional<IPAddress> IPFromSockaddr(const sockaddr* sa);

// clang-format off
enum class AddressKind {
  Other,
  Loopback,     // reaches this host's own services
  Unspecified,  // reaches this host
  LinkLocal,    // cloud metadata and the host's neighbours
  Metadata,     // fd00:ec2::254, a cloud's metadata service outside link-local
};
// clang-format on
// What a connection to the address may reach among this host and its
// link, by value alone: the address, or the IPv4 address it carries
// (IPAddress::Carried). This host's interface addresses are IsOwnHost's.
AddressKind ClassifyAddress(const IPAddress& addr);

// A network: an address and how many of its leading bits count.
struct IPPrefix {
  IPAddress Addr;
  int Bits = 128;  // of the IPv6 form: an IPv4 /8 is 104

  // The length as written in the network's own family (IPv4 /8 is 8).
  int Length() const;
  // Within one family: an IPv6 network holds no IPv4 address.
  bool Contains(const IPAddress& addr) const;
};

enum class PrefixForm {
  AddressOrPrefix,  // "10.0.0.0/8", "fd00::/8", or one address ("127.0.0.2")
  PrefixOnly,       // address/length only
};
// One prefix, its address in plain spelling. Fails with "invalid address or
// prefix %q", or "%q has no prefix length" for a lone address where a
// prefix is wanted.
Result<IPPrefix> ParsePrefix(std::string_view text, PrefixForm form);
// Comma-separated prefixes, each trimmed; empty items are skipped and ""
// is none.
Result<std::vector<IPPrefix>> ParsePrefixList(std::string_view list, PrefixForm form);

// An IPv6 client is its /64, not its address: a /64 is what one site or
// one customer line is handed, and a client picks any of its 2^64 addresses
// at will, so counting each apart would give it a fresh place per address.
// An IPv4 client is its address: one is all most clients hold.
inline constexpr int kIPv6ClientPrefixBits = 64;

// The client an address names: a port, brackets and a zone are dropped; an
// IPv4-mapped IPv6 address is its IPv4 address ("198.51.100.7"); any other
// IPv6 address is its /64 ("2001:db8:1:2::/64"). nullopt when written is
// not an address in plain spelling.
std::optional<std::string> ClientNetwork(std::string_view written);

}  // namespace zk::base
