#include "base/netaddr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zk::base {
namespace {

// Every spelling of an address names one client, and an IPv6 client is
// its /64; what is not an address names none.
TEST(ClientNetwork, EverySpellingOfOneClientIsOneNetworkAndAnIPv6ClientIsItsSlash64) {
  struct Case {
    std::string written;
    std::optional<std::string> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"198.51.100.21", "198.51.100.21"},
      {" 198.51.100.21 ", "198.51.100.21"},
      {"198.51.100.21:40001", "198.51.100.21"},
      {"198.51.100.21:0", "198.51.100.21"},
      {"[198.51.100.21]:443", "198.51.100.21"},
      {"::ffff:198.51.100.11", "198.51.100.11"},
      {"[::ffff:198.51.100.11]:8080", "198.51.100.11"},
      {"::FFFF:c633:640b", "198.51.100.11"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::5]", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::5]:8080", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::5%eth0", "2001:db8:1:2::/64"},
      {"[fe80::1%eth0]:80", "fe80::/64"},
      {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      // Not addresses: the caller decides what they count as.
      {"", std::nullopt},
      {"unknown", std::nullopt},
      {"_hidden", std::nullopt},
      {"client.example", std::nullopt},
      {"client.example:443", std::nullopt},
      {"198.51.100.21:", std::nullopt},
      {"198.51.100.21:65536", std::nullopt},
      {"198.51.100.21:80x", std::nullopt},
      {"198.51.100.21%eth0", std::nullopt},
      {"198.51.100", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"2001:db8::1%", std::nullopt},
      {"2001:db8::1::2", std::nullopt},
      {"198.51.100.21 198.51.100.22", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ClientNetwork(c.written), c.want) << "\"" << c.written << "\"";
}

}  // namespace
}  // namespace zk::base
