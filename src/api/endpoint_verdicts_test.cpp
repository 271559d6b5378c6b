#include "api/endpoint_verdicts_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk::api {
namespace {

// A verdict is judged again exactly when something it rests on changed:
// the endpoint's address or worker, its hosted mark, this host's addresses
// or the fleet's networks; a tenant's endpoint of the same id is its own.
TEST(EndpointVerdictsTest, AVerdictIsJudgedAgainOnlyWhenWhatItRestsOnChanged) {
  EndpointVerdicts verdicts;
  int judged = 0;
  auto of = [&](const std::string& tenant, const zk::wire::Endpoint& e, const VerdictGrounds& g) {
    return verdicts.Of(tenant, e, g, [&] {
      ++judged;
      return "refused " + e.Address;
    });
  };
  zk::wire::Endpoint e;
  e.ID = "ep1";
  e.Address = "http://127.0.0.1:11434";
  e.WorkerID = "w1";
  const VerdictGrounds g{false, 1, "10.0.0.0/8,"};
  auto first = of("", e, g);
  EXPECT_TRUE(first.Fresh);
  EXPECT_EQ(first.Why, "refused http://127.0.0.1:11434");

  struct Step {
    std::string what;
    std::string tenant;
    zk::wire::Endpoint e;
    VerdictGrounds g;
    bool fresh;
  };
  zk::wire::Endpoint moved = e, relinked = e, other = e;
  moved.Address = "http://203.0.113.5:11434";
  relinked.WorkerID = "w2";
  other.ID = "ep2";
  const std::vector<Step> steps = {
      {"asked again", "", e, g, false},
      {"hosted", "", e, {true, 1, g.Networks}, true},
      {"hosted, asked again", "", e, {true, 1, g.Networks}, false},
      {"this host's addresses changed", "", e, {true, 2, g.Networks}, true},
      {"the fleet's networks changed", "", e, {true, 2, ""}, true},
      {"moved", "", moved, {true, 2, ""}, true},
      {"linked to another worker", "", relinked, {true, 2, ""}, true},
      {"another endpoint", "", other, {true, 2, ""}, true},
      {"a tenant's of the same id", "acme", relinked, {true, 2, ""}, true},
      {"the first, asked again", "", relinked, {true, 2, ""}, false},
  };
  for (const Step& s : steps) {
    const int before = judged;
    auto v = of(s.tenant, s.e, s.g);
    EXPECT_EQ(v.Fresh, s.fresh) << s.what;
    EXPECT_EQ(judged - before, s.fresh ? 1 : 0) << s.what;
    EXPECT_EQ(v.Why, "refused " + s.e.Address) << s.what;
  }
}

}  // namespace
}  // namespace zk::api
