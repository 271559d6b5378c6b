#include "base/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace zk::base {

namespace {

// A port as written after an address: one to five digits, at most 65535.
bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(p)) <= 65535;
}

std::optional<std::string> showV4(const in_addr& v4) {
  char out[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::optional<std::string> ClientNetwork(std::string_view written) {
  const std::string trimmed = TrimSpace(written);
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
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return showV4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return showV4(v4);
  }
  static_assert(kIPv6ClientPrefixBits % 8 == 0 && kIPv6ClientPrefixBits <= 128);
  std::memset(&v6.s6_addr[kIPv6ClientPrefixBits / 8], 0, 16 - kIPv6ClientPrefixBits / 8);
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::nullopt;
  return std::string(out) + "/" + std::to_string(kIPv6ClientPrefixBits);
}

}  // namespace zk::base
