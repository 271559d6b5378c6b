// The client a written network address stands for, as every per-client
// bound counts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zk::base {

// An IPv6 client is its /64, not its address: a /64 is what one site or
// one customer line is handed, and a client picks any of its 2^64 addresses
// at will, so counting each apart would give it a fresh place per address.
// An IPv4 client is its address: one is all most clients hold.
inline constexpr int kIPv6ClientPrefixBits = 64;

// The client an address names: a port, brackets and a zone are dropped; an
// IPv4-mapped IPv6 address is its IPv4 address ("198.51.100.7"); any other
// IPv6 address is its /64 ("2001:db8:1:2::/64"). nullopt when written is
// not an address.
std::optional<std::string> ClientNetwork(std::string_view written);

}  // namespace zk::base
