// The address type: every spelling read once, what each address is, its
// prefixes, and the client a written address stands for.
#include "base/netaddr_test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace zk::base {
namespace {

// Runs each row of the shared table through both spellings of ParseIP and then through the
// predicates. A new spelling is covered by adding a row there, with no change here.
TEST(IPAddress, EverySpellingIsReadOnceAndJudgedByWhatItIs) {
  for (const auto& c : testing::kAddressSpellings) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto addr = ParseIP(c.text);
    // An empty reads_as marks text that must not parse. The assertion ends the whole test at the
    // first mismatch, so the dereferences below never meet an empty optional.
    ASSERT_EQ(addr.has_value(), !c.reads_as.empty());
    // Checked before the early continue, so names and malformed text are also shown to fail in
    // plain spelling.
    EXPECT_EQ(ParseIP(c.text, IPSpelling::Plain).has_value(), c.plain);
    if (!addr) continue;
    EXPECT_EQ(addr->String(), c.reads_as);
    EXPECT_EQ(ClassifyAddress(*addr), c.kind);
    EXPECT_EQ(addr->Carried().has_value(), c.carried);
    EXPECT_EQ(addr->IsLoopback(), c.kind == AddressKind::Loopback && !c.carried);
    EXPECT_EQ(addr->IsUnspecified(), c.kind == AddressKind::Unspecified && !c.carried);
    EXPECT_EQ(addr->IsLinkLocal(), c.kind == AddressKind::LinkLocal && !c.carried);
    EXPECT_EQ(addr->IsPrivate(), c.is_private);
  }
  EXPECT_EQ(ParseIP("64:ff9b::10.0.0.1")->Carried()->String(), "10.0.0.1");
  EXPECT_EQ(*ParseIP("127.1"), *ParseIP("::ffff:127.0.0.1")) << "an IPv4 address and its mapped form are one";
  EXPECT_FALSE(ParseIP("::127.0.0.1")->IsV4()) << "the compatible form is judged as IPv4 but stays IPv6";
}

TEST(IPAddress, NamesUnderLocalhostAreLoopbackNames) {
  for (const char* name : {"localhost", "LocalHost.", "models.localhost"}) EXPECT_TRUE(IsLocalhostName(name)) << name;
  // Covers a suffix that is not last, a match without the dot boundary, an address in place of a
  // name, and empty text.
  for (const char* name : {"localhost.example", "notlocalhost", "127.0.0.1", ""}) {
    EXPECT_FALSE(IsLocalhostName(name)) << name;
  }
}

// Works on the real interfaces of the machine running it. The list is read here and separately
// behind IsOwnHost, so the addresses must not change between the two reads.
TEST(IPAddress, TheHostsOwnAreItsInterfaceAddressesInAnyForm) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  int v4 = 0;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    auto addr = IPFromSockaddr(i->ifa_addr);
    // Interfaces also report entries that hold no IP address, which have nothing to check.
    if (!addr) continue;
    SCOPED_TRACE(addr->String());
    EXPECT_TRUE(addr->IsOwnHost());
    // The forms below exist for IPv4 alone: a mapped address and a single decimal number.
    if (!addr->IsV4()) continue;
    ++v4;
    // The same address as a resolver or a dual-stack socket writes it.
    EXPECT_TRUE(ParseIP("[::ffff:" + addr->String() + "]")->IsOwnHost());
    EXPECT_TRUE(ParseIP(std::to_string(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)))
                    ->IsOwnHost());
  }
  // Without this count the loop could find no IPv4 address and the test would still pass.
  EXPECT_GT(v4, 0) << "the loopback interface holds 127.0.0.1";
  for (const char* other : {"192.0.2.7", "2001:db8::7", "127.0.0.2"}) {
    EXPECT_FALSE(ParseIP(other)->IsOwnHost()) << other;
  }
}

TEST(IPPrefix, OneParserForEveryListOfNetworks) {
  // The members after error have defaults, so a row that must fail stops at its message.
  struct Case {
    std::string text;
    PrefixForm form;
    std::string error;  // "" when it reads
    int length = 0;
    std::vector<std::string> inside{};
    std::vector<std::string> outside{};
  };
  const auto either = PrefixForm::AddressOrPrefix, only = PrefixForm::PrefixOnly;
  const std::vector<Case> cases = {
      {"10.0.0.0/8", only, "", 8, {"10.1.2.3", "::ffff:10.9.9.9", "10.1"}, {"11.0.0.1", "::10.1.2.3"}},
      {"192.168.1.0/24", either, "", 24, {"192.168.1.255"}, {"192.168.2.1"}},
      {"::ffff:192.168.1.0/120", only, "", 24, {"192.168.1.9"}, {"192.168.2.9"}},
      {"fd00::/8", only, "", 8, {"fd12::1"}, {"fe00::1", "10.0.0.1"}},
      {"::/0", only, "", 0, {"2001:db8::1"}, {"127.0.0.1"}},
      {"0.0.0.0/0", only, "", 0, {"203.0.113.9"}, {"::1"}},
      {"127.0.0.2", either, "", 32, {"127.0.0.2", "[::ffff:127.0.0.2]"}, {"127.0.0.3"}},
      {"::1", either, "", 128, {"::1"}, {"::2"}},
      {"10.0.0.5", only, "\"10.0.0.5\" has no prefix length"},
      {"10.0.0.0/33", only, "invalid address or prefix \"10.0.0.0/33\""},
      {"::1/129", either, "invalid address or prefix \"::1/129\""},
      {"10.0.0.0/08", only, "invalid address or prefix \"10.0.0.0/08\""},
      {"10.0.0.0/", either, "invalid address or prefix \"10.0.0.0/\""},
      {"1.2.3.4/-1", either, "invalid address or prefix \"1.2.3.4/-1\""},
      {"10.1/16", only, "invalid address or prefix \"10.1/16\""},
      {"fe80::1%eth0/64", only, "invalid address or prefix \"fe80::1%eth0/64\""},
      {"localhost", either, "invalid address or prefix \"localhost\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParsePrefix(c.text, c.form);
    if (!c.error.empty()) {
      // Asserted because reading the error of a successful result below would not be valid.
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->Length(), c.length);
    for (const std::string& a : c.inside) EXPECT_TRUE(p->Contains(*ParseIP(a))) << a;
    for (const std::string& a : c.outside) EXPECT_FALSE(p->Contains(*ParseIP(a))) << a;
  }
  // The blank item between the two commas is skipped and the spaces are trimmed, leaving two
  // prefixes.
  auto list = ParsePrefixList(" 10.0.0.0/8 ,, fd00::/8 ", PrefixForm::PrefixOnly);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(ParsePrefixList(" , ", PrefixForm::PrefixOnly)->empty());
  // The first item is valid, so this shows that a later bad item fails the list and that the
  // message names that item, trimmed, and not the whole text.
  auto bad = ParsePrefixList("10.0.0.0/8, gpu-box", PrefixForm::AddressOrPrefix);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid address or prefix \"gpu-box\"");
}

// Every spelling of an address names one client, and an IPv6 client is
// its /64; what is not an address names none.
TEST(ClientNetwork, EverySpellingOfOneClientIsOneNetworkAndAnIPv6ClientIsItsSlash64) {
  struct Case {
    std::string written;
    // nullopt is text that names no client, which is distinct from any string the function
    // returns.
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
