/*
 * Runs the land capability, land policy and approval endpoints through one table of requests
 * against a started server. Each row gives a request, the status it must get and a piece of the
 * body to look for. The rows share one store and run in order, so a row may depend on what an
 * earlier one wrote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "store/settings.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

struct LandCase {
  // An empty body_has means that only the status is checked.
  std::string name, method, target, body;
  int status;
  std::string body_has;
};

class LandEndpointsTest : public ServerTest {};

// Order matters: "capability read" expects the trimmed value stored just before it, and "policy
// read" expects minApprovers 2 and the effect "manual", which two separate requests set. Rows that
// name no project act on "default", so project p stays unconfigured.
TEST_F(LandEndpointsTest, CapabilityPolicyAndApproval) {
  Start();
  // A full 40 characters, so that "approve unknown" gets past the length check that stops the
  // 12-character sha and fails on the task instead, with 404 rather than 400.
  const std::string sha(40, 'a');
  // clang-format off
  std::vector<LandCase> cases = {
      {"capability absent", "POST", "/land-capability", "{}", 400, "the \"capability\" field is required"},
      {"capability null", "POST", "/land-capability", R"({"capability":null})", 400, "is required"},
      {"capability trimmed", "POST", "/land-capability", R"({"capability":"  land  "})", 200,
       "{\"capability\":\"land\"}\n"},
      {"capability read", "GET", "/land-capability", "", 200, "{\"capability\":\"land\"}\n"},
      {"capability off", "POST", "/land-capability", R"({"capability":""})", 200, "{\"capability\":\"\"}\n"},
      {"no policy", "GET", "/land-policy?project=p", "", 200,
       R"({"project":"p","configured":false,"minApprovers":0,"allowedLanders":null,"effect":""})"},
      {"policy with effect", "POST", "/land-policy", R"({"project":"p","effect":"manual"})", 400, ""},
      {"policy", "POST", "/land-policy", R"({"minApprovers":2,"allowedLanders":["ann"]})", 200,
       R"({"project":"default","minApprovers":2})"},
      {"effect of default", "POST", "/land-policy/effect", R"({"effect":"manual"})", 200,
       R"({"project":"default","effect":"manual"})"},
      {"policy read", "GET", "/land-policy", "", 200,
       R"({"project":"default","configured":true,"minApprovers":2,"allowedLanders":["ann"],"effect":"manual"})"},
      {"policy delete", "DELETE", "/land-policy", "", 204, ""},
      {"policy gone", "GET", "/land-policy", "", 200, R"("configured":false)"},
      {"approve short sha", "POST", "/tasks/par/approve", R"({"sha":"abcdef123456"})", 400, "got 12 characters"},
      {"approve no sha", "POST", "/tasks/par/approve", "{}", 400, "sha is required"},
      {"approve unknown", "POST", "/tasks/nope/approve", R"({"sha":")" + sha + "\"}", 404, ""},
  };
  // clang-format on
  for (const LandCase& c : cases) {
    Reply r = Send(c.method, c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body_has.empty()) {
      EXPECT_THAT(r.body, HasSubstr(c.body_has)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zk::api
