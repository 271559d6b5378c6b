// Which endpoint addresses registration takes, and which of those the
// gateway may call: never the coordinator's own host, however spelled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/gateway_internal.h"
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

}  // namespace
}  // namespace zk::api
