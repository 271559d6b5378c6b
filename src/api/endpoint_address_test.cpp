// Which endpoint addresses registration takes, and which of those the
// gateway may call: never the coordinator's own host, however spelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/gateway_internal.h"
#include "api/testserver_test.h"
#include "base/netaddr_test.h"
#include "httpc/egress.h"
#include "httpd/message.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/policy.h"
#include "wire/fleet.h"

namespace zk::api {
namespace {

TEST(EndpointAddressTest, ShapeAtRegistrationAndTheCoordinatorsOwnHostInEverySpelling) {
  struct Case {
    std::string address;
    bool registered;  // ValidateEndpointAddress takes it
    bool forwarded;   // the gateway's pool takes it
  };
  const std::vector<Case> cases = {
      // Another machine, as runners and operators write it.
      {"http://10.20.3.4:11434", true, true},
      {"http://10.20.3.4:11434/", true, true},
      {"https://api.example.com/v1", true, true},
      {"http://[fd00::5]:11434", true, true},
      {"http://127.0.0.2:11434", true, true},  // another loopback address stands for a fleet machine in tests
      {"", true, false},                       // the provider's own default: nothing for the gateway to call
      {"ssh://gpu-box", true, false},          // a render target: registered, never called over HTTP
      // The coordinator's own host.
      {"http://localhost:11434", true, false},
      {"http://LocalHost.:11434", true, false},
      {"http://models.localhost:11434", true, false},
      {"http://127.0.0.1:11434", true, false},
      {"http://[::1]:11434", true, false},
      {"http://[::ffff:7f00:1]:11434", true, false},
      {"http://[::ffff:127.0.0.1]:11434", true, false},
      {"http://[0:0:0:0:0:ffff:7f00:1]:11434", true, false},
      {"http://2130706433:11434", true, false},
      {"http://127.1:11434", true, false},
      {"http://0x7f.0.0.1:11434", true, false},
      {"http://0177.0.0.1:11434", true, false},
      {"http://0.0.0.0:11434", true, false},
      {"http://0:11434", true, false},
      {"http://[::]:11434", true, false},
      {"http://[::ffff:0.0.0.0]:11434", true, false},
      {"http://[::1%25lo]:11434", true, false},
      // Shapes that let the gateway's path land elsewhere, or carry secrets.
      {"http://[::ffff:7f00:1]:7000/tasks?x=", false, false},
      {"http://10.20.3.4:11434/v1?", false, false},
      {"http://10.20.3.4:11434/#frag", false, false},
      {"http://user:pw@10.20.3.4:11434", false, false},
      {"10.20.3.4:11434", false, false},
      {"http:10.20.3.4", false, false},
      {"http://:11434", false, false},
      {"http://10.20.3.4:", false, false},
      {"http://10.20.3.4:99999", false, false},
      {"http://10.20.3.4:0", false, false},
      {"http://10.20.3.4 :11434", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto shape = zk::wire::ValidateEndpointAddress(c.address);
    EXPECT_EQ(shape.has_value(), c.registered) << (shape ? "" : shape.error().Message());
    if (!shape) {
      EXPECT_TRUE(base::Is(shape.error(), zk::wire::ErrInvalidEndpointAddress()));
    }
    EXPECT_EQ(coordinatorReachable(c.address), c.forwarded);
  }
}

class RunnerEndpointTest : public testing::ServerTest {
 protected:
  static zk::wire::Endpoint At(const std::string& host, const std::string& worker) {
    zk::wire::Endpoint e;
    e.ID = "ep-1";
    e.Provider = "ollama";
    e.Address = "http://" + host + ":11434";
    e.Model = "m";
    e.WorkerID = worker;
    return e;
  }
};

// A runner's endpoint is judged by the address type in every spelling: this
// host's and its link's addresses are refused with the address and why,
// until an admin marks the endpoint hosted (never the unspecified address)
// or the operator allows the address. An admin's own endpoint, and any
// without authentication, is the operator's word.
TEST_F(RunnerEndpointTest, ARunnersAddressAtThisHostIsRefusedInEverySpellingUntilVouchedFor) {
  options_.AuthEnabled = true;
  options_.Egress.Allow = *base::ParsePrefixList("127.0.0.3", base::PrefixForm::AddressOrPrefix);
  MakeServer();
  for (const auto& c : base::testing::kAddressSpellings) {
    if (c.reads_as.empty() || c.text.find('%') != std::string::npos) continue;
    const bool v6 = c.text.find(':') != std::string::npos && !c.text.starts_with('[');
    const std::string host = v6 ? "[" + c.text + "]" : c.text;
    SCOPED_TRACE(host);
    const auto addr = base::ParseIP(c.text);
    const bool own = addr->IsOwnHost() || (addr->Carried() && addr->Carried()->IsOwnHost());
    const bool refused = (c.kind != base::AddressKind::Other || own) && c.reads_as != "127.0.0.3";
    const std::string refusal = runnerEndpointRefusal(*server_, At(host, "w-1"), false);
    EXPECT_EQ(!refusal.empty(), refused) << refusal;
    if (refused) {
      EXPECT_THAT(refusal, ::testing::StartsWith(c.reads_as + " is "));
      EXPECT_THAT(refusal, ::testing::HasSubstr("zelto endpoint hosted ep-1 yes"));
    }
    EXPECT_EQ(runnerEndpointRefusal(*server_, At(host, "w-1"), true).empty(), c.kind != base::AddressKind::Unspecified);
    EXPECT_EQ(runnerEndpointRefusal(*server_, At(host, ""), false), "");
  }
  for (const char* name : {"localhost", "LocalHost.", "models.localhost"}) {
    EXPECT_THAT(runnerEndpointRefusal(*server_, At(name, "w-1"), false),
                ::testing::HasSubstr("names this host's loopback"))
        << name;
    EXPECT_EQ(runnerEndpointRefusal(*server_, At(name, "w-1"), true), "") << name;
  }
  EXPECT_EQ(runnerEndpointRefusal(*server_, At("gpu-box.example", "w-1"), false), "") << "judged when called";

  options_.AuthEnabled = false;
  server_.reset();
  MakeServer();
  EXPECT_EQ(runnerEndpointRefusal(*server_, At("127.0.0.2", "w-1"), false), "");
}

// Where the call is made, a runner's endpoint goes out under the rule, with
// the address an admin vouched for allowed; an admin's goes as it is.
TEST_F(RunnerEndpointTest, ACallToARunnersEndpointIsJudgedOnItsConnection) {
  options_.AuthEnabled = true;
  MakeServer();
  zk::wire::Endpoint runners = At("127.0.0.2", "w-1"), admins = At("127.0.0.2", "");
  admins.ID = "ep-2";
  for (zk::wire::Endpoint* e : {&runners, &admins}) ASSERT_TRUE(zk::store::AddEndpoint(*store_, ctx_, *e).has_value());
  httpd::Request raw;
  Request r(raw);
  EXPECT_EQ(httpc::EgressOf(upstreamContext(*server_, r, admins)), nullptr);
  const base::Context unmarked = upstreamContext(*server_, r, runners);
  ASSERT_NE(httpc::EgressOf(unmarked), nullptr);
  EXPECT_NE(httpc::EgressRefusal(*httpc::EgressOf(unmarked), *base::ParseIP("127.0.0.2")), "");
  ASSERT_TRUE(zk::store::SetEndpointHosted(*store_, ctx_, runners.ID, true).has_value());
  const base::Context marked = upstreamContext(*server_, r, runners);
  ASSERT_NE(httpc::EgressOf(marked), nullptr);
  EXPECT_EQ(httpc::EgressRefusal(*httpc::EgressOf(marked), *base::ParseIP("127.0.0.2")), "");
  EXPECT_NE(httpc::EgressRefusal(*httpc::EgressOf(marked), *base::ParseIP("127.0.0.1")), "")
      << "only the address vouched for";
}

}  // namespace
}  // namespace zk::api
