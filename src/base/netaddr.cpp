/*
 * Turns address text and socket addresses into one 16-byte form and answers questions about it by
 * comparing leading bytes. The parsers and the socket reader all build values through fromV4 or
 * fromV6, so an IPv4 address carries the mapped prefix whichever way it came in, and the range
 * checks branch on that prefix. Prefix parsing and client naming sit on top of the plain form of
 * ParseIP. The one piece of changing shared state is a mutex-guarded snapshot of the interface
 * list, which both IsOwnHost and OwnHostGeneration go through.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/text.h"

namespace zk::base {

namespace {

constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The well-known NAT64 prefix: a translator sends 64:ff9b::a.b.c.d to a.b.c.d.
constexpr std::array<unsigned char, 12> kNAT64Prefix = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

IPAddress fromV4(const in_addr& a) {
  IPAddress ip;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.Bytes.begin());
  std::memcpy(ip.Bytes.data() + 12, &a.s_addr, 4);
  return ip;
}

IPAddress fromV6(const in6_addr& a) {
  IPAddress ip;
  std::memcpy(ip.Bytes.data(), a.s6_addr, 16);
  return ip;
}

bool startsWith(const IPAddress& a, const std::array<unsigned char, 12>& prefix) {
  return std::equal(prefix.begin(), prefix.end(), a.Bytes.begin());
}

// The last four bytes as an IPv4 address, host order.
uint32_t low32(const IPAddress& a) {
  return uint32_t{a.Bytes[12]} << 24 | uint32_t{a.Bytes[13]} << 16 | uint32_t{a.Bytes[14]} << 8 | a.Bytes[15];
}

bool v4In(uint32_t a, uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

bool isPort(std::string_view p) {
  // Five digits at most keeps the number within what stoi can return, so it cannot throw on a long
  // run of digits.
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(p)) <= 65535;
}

}  // namespace

bool IPAddress::IsV4() const { return startsWith(*this, kMappedPrefix); }

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    in_addr a{};
    std::memcpy(&a.s_addr, Bytes.data() + 12, 4);
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  } else {
    in6_addr a{};
    std::memcpy(a.s6_addr, Bytes.data(), 16);
    ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

// The result is rebuilt with the mapped prefix so that IsV4 holds for it and the IPv4 ranges
// apply. An address that is already mapped yields nullopt, since its bytes 10 and 11 are 0xff and
// match neither form.
std::optional<IPAddress> IPAddress::Carried() const {
  // Twelve zero bytes also begin :: and ::1, which are IPv6 addresses in their own right;
  // requiring a value above 1 leaves them out. ::2 does count, and carries 0.0.0.2.
  const bool compatible =
      std::all_of(Bytes.begin(), Bytes.begin() + 12, [](unsigned char c) { return c == 0; }) && low32(*this) > 1;
  if (!compatible && !startsWith(*this, kNAT64Prefix)) return std::nullopt;
  IPAddress v4;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), v4.Bytes.begin());
  std::copy(Bytes.begin() + 12, Bytes.end(), v4.Bytes.begin() + 12);
  return v4;
}

bool IPAddress::IsLoopback() const {
  if (IsV4()) return v4In(low32(*this), 0x7f000000, 8);
  return std::all_of(Bytes.begin(), Bytes.begin() + 15, [](unsigned char c) { return c == 0; }) && Bytes[15] == 1;
}

bool IPAddress::IsUnspecified() const {
  if (IsV4()) return v4In(low32(*this), 0, 8);
  return std::all_of(Bytes.begin(), Bytes.end(), [](unsigned char c) { return c == 0; });
}

bool IPAddress::IsLinkLocal() const {
  if (IsV4()) return v4In(low32(*this), 0xa9fe0000, 16);
  // The /10 covers the first byte and the top two bits of the second, so fe80 through febf match
  // and fec0 does not.
  return Bytes[0] == 0xfe && (Bytes[1] & 0xc0) == 0x80;
}

bool IPAddress::IsPrivate() const {
  if (IsV4()) {
    const uint32_t a = low32(*this);
    return v4In(a, 0x0a000000, 8) || v4In(a, 0xac100000, 12) || v4In(a, 0xc0a80000, 16);
  }
  // Masking off the lowest bit accepts both 0xfc and 0xfd as the first byte, which is the /7.
  return (Bytes[0] & 0xfe) == 0xfc;
}

namespace {

// One read of this host's interface addresses; none read: unreadable.
struct ownHostList {
  std::optional<std::vector<IPAddress>> addrs;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point read_at;
};

std::optional<std::vector<IPAddress>> readOwnHostList() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list however the function is left, including when a push_back throws.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  std::vector<IPAddress> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An entry with no address, or one of another family, comes back as nullopt and is passed
    // over.
    if (auto ip = IPFromSockaddr(i->ifa_addr)) out.push_back(*ip);
  }
  // Sorted order is what the binary search in IsOwnHost needs. With duplicates removed as well,
  // two reads of the same set compare equal even if the system lists it in a different order, so
  // the generation does not move.
  std::sort(out.begin(), out.end(), [](const IPAddress& a, const IPAddress& b) { return a.Bytes < b.Bytes; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The list as last read, read again once it is kOwnHostListLife old.
std::shared_ptr<const ownHostList> currentOwnHostList() {
  static std::mutex mu;
  static std::shared_ptr<const ownHostList> current;
  // Taken before the lock, so a thread that waited while another refreshed may hold a time earlier
  // than read_at. The age is then negative, which is below the limit, and it uses the fresh list.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (current && now - current->read_at < kOwnHostListLife) return current;
  auto next = std::make_shared<ownHostList>();
  // A failed read is kept like any other and answers for the same lifetime, so failures are not
  // retried on each call.
  next->addrs = readOwnHostList();
  next->read_at = now;
  // Starts at 1 and grows by one when the content differs. Two failed reads in a row compare equal
  // and leave it alone.
  next->generation = !current ? 1 : current->generation + (current->addrs == next->addrs ? 0 : 1);
  current = std::move(next);
  return current;
}

}  // namespace

bool IPAddress::IsOwnHost() const {
  const auto list = currentOwnHostList();
  if (!list->addrs) return true;
  // This ordering must stay the same as the one readOwnHostList sorts by, or the search misses
  // addresses that are present.
  return std::binary_search(list->addrs->begin(), list->addrs->end(), *this,
                            [](const IPAddress& a, const IPAddress& b) { return a.Bytes < b.Bytes; });
}

// Shares its snapshot with IsOwnHost, so a caller keeping a verdict should take the generation
// before asking: a change in between then shows up as a different number later.
std::uint64_t OwnHostGeneration() { return currentOwnHostList()->generation; }

AddressKind ClassifyAddress(const IPAddress& addr) {
  const IPAddress reached = addr.Carried().value_or(addr);
  if (reached.IsLoopback()) return AddressKind::Loopback;
  if (reached.IsUnspecified()) return AddressKind::Unspecified;
  if (reached.IsLinkLocal()) return AddressKind::LinkLocal;
  static const IPAddress metadata = *ParseIP("fd00:ec2::254", IPSpelling::Plain);
  if (addr == metadata) return AddressKind::Metadata;
  return AddressKind::Other;
}

bool IsLocalhostName(std::string_view host) {
  std::string h = ToLower(host);
  if (h.ends_with('.')) h.pop_back();
  // The leading dot in the suffix keeps "notlocalhost" out while "models.localhost" matches.
  return h == "localhost" || h.ends_with(".localhost");
}

std::optional<IPAddress> ParseIP(std::string_view text, IPSpelling spelling) {
  if (spelling == IPSpelling::Plain) {
    const std::string t(text);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) return fromV6(v6);
    in_addr v4{};
    if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) return fromV4(v4);
    return std::nullopt;
  }
  std::string h = ToLower(text);
  // Brackets come off first, since a dot or zone inside them is visible to the next steps only
  // then: "[::1%lo]" becomes "::1%lo" and then "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  if (std::size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return fromV6(v6);
  // inet_aton reads as the resolver does; it stops at white space, so
  // none may be there.
  in_addr v4{};
  if (!h.empty() && h.find_first_of(" \t\n\r\v\f") == std::string::npos && ::inet_aton(h.c_str(), &v4) != 0) {
    return fromV4(v4);
  }
  return std::nullopt;
}

std::optional<IPAddress> IPFromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) return fromV4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) return fromV6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return std::nullopt;
}

int IPPrefix::Length() const { return Addr.IsV4() && Bits >= 96 ? Bits - 96 : Bits; }

bool IPPrefix::Contains(const IPAddress& addr) const {
  // An IPv6 network holds no IPv4 address, ::/0 included.
  if ((Bits >= 96 && Addr.IsV4()) != addr.IsV4()) return false;
  // Walks the prefix a byte at a time, with a partial mask for the last. An IPv4 /12 is 108 bits,
  // so byte 13 is compared under 0xf0. Both sides are masked, so host bits set in Addr do not
  // matter.
  for (int i = 0; i < Bits; i += 8) {
    const int bits = std::min(8, Bits - i);
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
    if ((Addr.Bytes[i / 8] & mask) != (addr.Bytes[i / 8] & mask)) return false;
  }
  return true;
}

Result<IPPrefix> ParsePrefix(std::string_view text, PrefixForm form) {
  const std::string item(text);
  auto invalid = [&] { return Fail(Errorf("invalid address or prefix %q", item)); };
  const std::size_t slash = item.find('/');
  if (slash == std::string::npos && form == PrefixForm::PrefixOnly) {
    // A lone address gets its own message; text that is no address at all falls through to the
    // general one.
    if (ParseIP(item, IPSpelling::Plain)) return Fail(Errorf("%q has no prefix length", item));
    return invalid();
  }
  auto addr = ParseIP(item.substr(0, slash), IPSpelling::Plain);
  if (!addr) return invalid();
  // Written IPv4 counts 32 bits; IPv6, mapped forms included, 128.
  const int width = item.substr(0, slash).find(':') == std::string::npos ? 32 : 128;
  int bits = width;
  if (slash != std::string::npos) {
    const std::string len = item.substr(slash + 1);
    // Refuses signs, blanks and leading zeros, so "08" fails, and three digits at most keeps stoi
    // in range.
    if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0') ||
        !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return invalid();
    bits = std::stoi(len);
    if (bits > width) return invalid();
  }
  return IPPrefix{*addr, bits + (128 - width)};
}

Result<std::vector<IPPrefix>> ParsePrefixList(std::string_view list, PrefixForm form) {
  std::vector<IPPrefix> out;
  for (std::size_t from = 0; from <= list.size();) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string item = TrimSpace(list.substr(from, comma - from));
    from = comma + 1;
    if (item.empty()) continue;
    auto p = ParsePrefix(item, form);
    // One bad item fails the whole list; the prefixes read before it are dropped.
    if (!p) return Fail(p.error());
    out.push_back(*p);
  }
  return out;
}

std::optional<std::string> ClientNetwork(std::string_view written) {
  const std::string trimmed = TrimSpace(written);
  // host is a view into trimmed, which therefore has to outlive it.
  std::string_view host = trimmed;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && isPort(after.substr(1)))) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address and its port (an IPv6 address has two or more).
    if (!isPort(host.substr(colon + 1))) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (const std::size_t zone = host.find('%'); zone != std::string_view::npos) {
    if (host.find(':') == std::string_view::npos || zone + 1 == host.size()) return std::nullopt;
    host = host.substr(0, zone);
  }
  auto addr = ParseIP(host, IPSpelling::Plain);
  if (!addr) return std::nullopt;
  if (addr->IsV4()) return addr->String();
  static_assert(kIPv6ClientPrefixBits % 8 == 0 && kIPv6ClientPrefixBits <= 128);
  // Clears bytes 8 to 15, so 2001:db8:1:2::5 becomes "2001:db8:1:2::/64". The assertion above
  // holds the length to whole bytes, which this fill depends on.
  std::fill(addr->Bytes.begin() + kIPv6ClientPrefixBits / 8, addr->Bytes.end(), 0);
  return addr->String() + "/" + std::to_string(kIPv6ClientPrefixBits);
}

}  // namespace zk::base
