// The egress rule: what it refuses and why, and that a call under it is
// judged on the address it connects to, hop by hop.
#include "httpc/egress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "httpc/call.h"
#include "httpc/fakeserver_test.h"
#include "httpc/httpc.h"

namespace zk::httpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Takes bare addresses and networks in one comma-separated list, as an operator would write them;
// one bad entry fails the whole list.
base::Result<std::vector<base::IPPrefix>> prefixes(std::string_view list) {
  return base::ParsePrefixList(list, base::PrefixForm::AddressOrPrefix);
}

TEST(EgressTest, RefusalsNameTheAddressAndWhyAndTheOperatorWidensAllButTheUnspecified) {
  auto refusal = [](const EgressRule& rule, const std::string& host) {
    // The parse result is dereferenced unchecked, so host has to be a valid literal address, never
    // a name.
    return EgressRefusal(rule, *base::ParseIP(host));
  };
  const EgressRule strict;
  EXPECT_EQ(refusal(strict, "127.0.0.3"), "127.0.0.3 is a loopback address, which reaches this host's own services");
  EXPECT_EQ(refusal(strict, "::"), ":: is the unspecified address, which reaches this host");
  EXPECT_EQ(refusal(strict, "169.254.169.254"),
            "169.254.169.254 is a link-local address, where cloud metadata and this host's neighbours answer");
  EXPECT_EQ(refusal(strict, "fd00:ec2::254"), "fd00:ec2::254 is a cloud metadata service's address");
  // An address from a range reserved for documentation: it has no special class and should not
  // belong to the test machine, so nothing refuses it.
  EXPECT_EQ(refusal(strict, "192.0.2.7"), "");

  // The spaces around the commas are part of the test: entries are trimmed before they are parsed.
  auto allow = prefixes("127.0.0.2, 169.254.0.0/16 ,::/0");
  ASSERT_TRUE(allow.has_value()) << allow.error().Message();
  const EgressRule widened{*allow};
  EXPECT_EQ(refusal(widened, "127.0.0.2"), "");
  EXPECT_EQ(refusal(widened, "::ffff:127.0.0.2"), "");
  EXPECT_THAT(refusal(widened, "127.0.0.3"), HasSubstr("loopback")) << "an IPv6 network holds no IPv4 address";
  EXPECT_EQ(refusal(widened, "169.254.169.254"), "");
  EXPECT_EQ(refusal(widened, "::1"), "");
  // The two widest networks together cover every IPv4 and IPv6 address, which shows that the
  // unspecified ones are held back by their class and not by a gap in the list.
  const EgressRule everything{*prefixes("0.0.0.0/0, ::/0")};
  EXPECT_EQ(refusal(everything, "127.0.0.3"), "");
  EXPECT_THAT(refusal(everything, "0.0.0.0"), HasSubstr("unspecified"));
  EXPECT_THAT(refusal(everything, "::"), HasSubstr("unspecified"));

  // Each entry breaks one thing: a length over 32 for IPv4, one over 128 for IPv6, a name, an
  // empty length, a length that is no number and a negative one. The error has to quote the entry
  // as it was written.
  for (const std::string bad : {"127.0.0.1/33", "::1/129", "localhost", "10.0.0.0/", "10.0.0.0/x", "1.2.3.4/-1"}) {
    auto parsed = prefixes(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().Message(), "invalid address or prefix \"" + bad + "\"");
  }
  // Blank entries are skipped, so a list of separators alone is an empty list and not an error.
  auto none = prefixes(" , ");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(EgressTest, TheHostsOwnInterfaceAddressesAreRefused) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  // Frees the list on every way out, including the early return of a failed ASSERT in the loop.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  int judged = 0;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address at all, so the null check has to come before the family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    auto addr = base::ParseIP(text);
    ASSERT_TRUE(addr.has_value());
    if (base::ClassifyAddress(*addr) != base::AddressKind::Other) continue;
    ++judged;
    EXPECT_EQ(EgressRefusal(EgressRule{}, *addr), std::string(text) + " is an address of this host");
  }
  // With no address judged the loop proved nothing, so the test reports a skip instead of a pass.
  if (judged == 0) GTEST_SKIP() << "no interface address other than loopback here";
}

class EgressCallTest : public ::testing::Test {
 protected:
  base::Context Ruled(const std::string& allow = "") {
    auto allowed = prefixes(allow);
    EXPECT_TRUE(allowed.has_value());
    return WithEgress(base::Context{}, EgressRule{*allowed});
  }
  // A failed ASSERT in here returns from this helper only; the calling test goes on with its next
  // step.
  static void ExpectRefused(const Result<Response>& got, const std::string& address) {
    ASSERT_FALSE(got.has_value());
    const auto* te = base::As<TransportError>(got.error());
    ASSERT_NE(te, nullptr) << got.error().Message();
    EXPECT_EQ(te->Why(), Reason::AddressRefused);
    EXPECT_THAT(te->What(), HasSubstr("refused to connect: " + address));
    EXPECT_THAT(te->What(), HasSubstr(" is a loopback address, which reaches this host's own services"));
  }
  // Redirects are followed so that one call can make several connections, each of which the rule
  // has to judge.
  Client client_{Options{.Timeout = std::chrono::seconds(10), .Redirect = Redirects::Follow}};
};

TEST_F(EgressCallTest, EverySpellingOfThisHostIsRefusedBeforeAnythingIsSent) {
  testing::FakeServer svc;
  svc.On("POST", "/internal/admin", testing::Answer::Text(200, "ok"));
  const std::string port = std::to_string(svc.Port());
  struct Case {
    std::string host;
    std::string address;  // named in the refusal
  };
  // The last two numeric forms are the old shorthand spellings: in 127.1 the final number fills
  // the remaining three bytes, and 2130706433 is 127 * 16777216 + 1, the whole address as one
  // number. The refusal names the address reached, not the spelling.
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"}, {"localhost", ""},
      {"LocalHost", ""},          {"127.1", "127.0.0.1"},
      {"[::1]", "::1"},           {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"127.0.0.2", "127.0.0.2"}, {"2130706433", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto req = NewRequest("POST", "http://" + c.host + ":" + port + "/internal/admin", "{}");
    ASSERT_TRUE(req.has_value());
    auto got = client_.Do(Ruled(), *req);
    // A name's first address is the resolver's choice: 127.0.0.1 or ::1.
    ExpectRefused(got, c.address);
  }
  // The server records each request it reads, so an empty record shows that the refusal came
  // before any request was sent.
  EXPECT_TRUE(svc.Requests().empty());

  // Without the rule the same call reaches it, as a single host's calls do.
  auto req = NewRequest("POST", svc.URL() + "/internal/admin", "{}");
  auto got = client_.Do(base::Context{}, *req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Status, 200);
  // Exactly one: the call without the rule, and none of the eight refused ones before it.
  EXPECT_EQ(svc.Requests().size(), 1u);
}

TEST_F(EgressCallTest, EachRedirectHopIsJudgedOnTheAddressItConnectsTo) {
  // 127.0.0.2 stands for an outside server the rule lets through; it
  // redirects to this host.
  testing::FakeServer outside("127.0.0.2");
  testing::FakeServer inside;
  inside.On("GET", "/secret", testing::Answer::Text(200, "the host's own"));
  const std::string inside_port = std::to_string(inside.Port());
  outside.On("GET", "/to-address", testing::Answer::Redirect(302, inside.URL() + "/secret"));
  // The target is a name this time, so the hop has to be resolved before it can be judged;
  // checking only literal addresses in Location would miss it.
  outside.On("GET", "/to-name", testing::Answer::Redirect(307, "http://localhost:" + inside_port + "/secret"));
  outside.On("GET", "/stays", testing::Answer::Redirect(302, "/done"));
  outside.On("GET", "/done", testing::Answer::Text(200, "done"));

  auto to_address = client_.Do(Ruled("127.0.0.2"), *NewRequest("GET", outside.URL() + "/to-address"));
  ExpectRefused(to_address, "127.0.0.1");
  auto to_name = client_.Do(Ruled("127.0.0.2"), *NewRequest("GET", outside.URL() + "/to-name"));
  ExpectRefused(to_name, "");
  EXPECT_TRUE(inside.Requests().empty());

  auto stays = client_.Do(Ruled("127.0.0.2"), *NewRequest("GET", outside.URL() + "/stays"));
  ASSERT_TRUE(stays.has_value()) << stays.error().Message();
  EXPECT_EQ(stays->Body, "done");
  // One request each for /to-address and /to-name, then /stays and the /done it leads to. Both
  // refused calls did reach this server first.
  EXPECT_EQ(outside.Requests().size(), 4u);
}

TEST_F(EgressCallTest, APullModeCallIsJudgedToo) {
  testing::FakeServer svc;
  svc.On("POST", "/v1/chat/completions", testing::Answer::Text(200, "data: x\n"));
  auto req = NewRequest("POST", svc.URL() + "/v1/chat/completions", "{}");
  // The refusal has to come out of Open itself, before there is a stream to pull from.
  auto opened = client_.Open(Ruled(), *req);
  ASSERT_FALSE(opened.has_value());
  const auto* te = base::As<TransportError>(opened.error());
  ASSERT_NE(te, nullptr) << opened.error().Message();
  EXPECT_EQ(te->Why(), Reason::AddressRefused);
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(EgressCallTest, AProxyFromTheEnvironmentIsNotUsedUnderTheRule) {
  // Through a proxy the rule would judge the proxy's address, never the
  // target's: a call under it connects to its target itself. The target is
  // a name, since an address of this host in any spelling goes direct
  // anyway; under the rule the name is looked up here, and it names nothing.
  testing::FakeServer proxy;
  // Names under .invalid are reserved never to resolve, so a request for this one can arrive
  // somewhere only by way of the proxy.
  const std::string url = "http://target.invalid:" + std::to_string(proxy.Port()) + "/";
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  auto plain = client_.Do(base::Context{}, *NewRequest("GET", url));
  // The allowance takes in the proxy's own address, 127.0.0.1. Had this call used the proxy, the
  // rule would have let it connect and the count below would be 2.
  auto ruled = client_.Do(Ruled("127.0.0.0/8"), *NewRequest("GET", url));
  ::unsetenv("http_proxy");
  EXPECT_EQ(proxy.Requests().size(), 1u) << "without the rule the environment's proxy is used, with it never";
  EXPECT_FALSE(ruled.has_value());
  testing::FakeServer target("127.0.0.2");
  target.On("GET", "/", testing::Answer::Text(200, "direct"));
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  auto direct = client_.Do(base::Context{}, *NewRequest("GET", "http://0x7f000002:" + std::to_string(target.Port())));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(direct->Body, "direct") << "a loopback address in any spelling is called without the proxy";
  // Still the one request of the first plain call; the direct one added none.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(EgressCallTest, ARefusedAnswersBodyStaysOutOfTheError) {
  testing::FakeServer outside("127.0.0.2");
  outside.On("POST", "/hook", testing::Answer::Text(500, "internal secret page"));
  auto req = NewRequest("POST", outside.URL() + "/hook", "{}");
  // The rule lets the connection through here, so the failure is about the 500 answer and not
  // about the address.
  auto ruled = Call(Ruled("127.0.0.2"), client_, *req, "notify");
  ASSERT_FALSE(ruled.has_value());
  const auto* refused = base::As<StatusError>(ruled.error());
  ASSERT_NE(refused, nullptr) << ruled.error().Message();
  EXPECT_EQ(refused->Status(), 500);
  EXPECT_THAT(ruled.error().Message(), Not(HasSubstr("secret")));
  // The operator's own calls keep the snippet for the log.
  auto plain = Call(base::Context{}, client_, *req, "notify");
  ASSERT_FALSE(plain.has_value());
  // The last scripted answer keeps being served, so both calls got the same 500 and the same body;
  // only the context differs between them.
  EXPECT_THAT(plain.error().Message(), HasSubstr("internal secret page"));
}

TEST(EgressJudgeTest, ASettingIsJudgedBeforeItIsStoredWithoutConnecting) {
  testing::FakeServer svc;
  const std::string port = std::to_string(svc.Port());
  const base::Context ruled = WithEgress(base::Context{}, EgressRule{});
  struct Case {
    std::string url;
    std::string refusal;  // "" when it passes for now
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/hook?token=t",
       "http://127.0.0.1:" + port +
           " is refused: 127.0.0.1 is a loopback address, which reaches this host's own services"},
      {"https://[::1]/api",
       "https://[::1] is refused: ::1 is a loopback address, which reaches this host's own services"},
      {"http://169.254.169.254/latest/meta-data",
       "http://169.254.169.254 is refused: 169.254.169.254 is a link-local address, where cloud metadata and this "
       "host's neighbours answer"},
      {"http://0x7f000001:" + port, "http://0x7f000001:" + port +
                                        " is refused: 127.0.0.1 is a loopback address, "
                                        "which reaches this host's own services"},
      {"http://localhost:" + port + "/", "resolved"},
      {"https://192.0.2.7/hook", ""},
      {"https://name.invalid/hook", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto judged = JudgeURL(ruled, c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(judged.has_value()) << judged.error().Message();
    } else if (c.refusal == "resolved") {
      ASSERT_FALSE(judged.has_value());
      EXPECT_THAT(judged.error().Message(), HasSubstr("http://localhost:" + port + " is refused: "));
      EXPECT_THAT(judged.error().Message(), HasSubstr("is a loopback address"));
    } else {
      ASSERT_FALSE(judged.has_value());
      EXPECT_EQ(judged.error().Message(), c.refusal);
    }
    // Without a rule in the context nothing is judged, so even the loopback URLs and the malformed
    // one pass.
    EXPECT_TRUE(JudgeURL(base::Context{}, c.url).has_value());
  }
  // Both families are listed because localhost may resolve to either or both, and one refused
  // address is enough to refuse the name.
  const base::Context widened = WithEgress(base::Context{}, EgressRule{*prefixes("127.0.0.0/8, ::1")});
  EXPECT_TRUE(JudgeURL(widened, "http://localhost:" + port + "/").has_value());
  // Holds for the widened case as well, where the address was allowed: judging a URL sends its
  // host no request.
  EXPECT_TRUE(svc.Requests().empty());
}

}  // namespace
}  // namespace zk::httpc
