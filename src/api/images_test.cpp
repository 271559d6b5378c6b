// The image gateway against the fake model server: which endpoint a
// request goes to, how a prompt's model tag is taken out, what is
// forwarded and what comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/fakemodel_test.h"
#include "api/gateway_internal.h"
#include "api/testserver_test.h"
#include "httpc/fakeserver_test.h"
#include "store/events.h"
#include "store/fleet/endpoints.h"

namespace zk::api {
namespace {

using testing::FakeModel;
using testing::Reply;
using zk::wire::Endpoint;

// imageBaseURL drops trailing slashes, then at most one "/v1", then the slashes before it. So
// "/v1/v1/" keeps its first "/v1", and "/v10" stays whole because it does not end in "/v1". The
// gateway adds "/v1/images/generations" to the result, so a leftover "/v1" would double that part
// of the path.
TEST(ImageBaseURLTest, OneTrailingV1AndTheSlashesGo) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://h:8188", "http://h:8188"},
      {"http://h:8188/", "http://h:8188"},
      {"http://h:8188/v1", "http://h:8188"},
      {"http://h:8188/v1/", "http://h:8188"},
      {"http://h:8188/v1//", "http://h:8188"},
      {"http://h:8188/v1/v1/", "http://h:8188/v1"},
      {"http://h:8188/api/v1", "http://h:8188/api"},
      {"http://h:8188/v10", "http://h:8188/v10"},
  };
  for (const auto& c : cases) EXPECT_EQ(imageBaseURL(c.in), c.want) << c.in;
}

class ImagesTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Start();
  }
  // Registers an image endpoint and returns its id, or "" after a recorded failure. An empty
  // address means the fake model server.
  std::string Add(const std::string& model, int64_t tier, std::string address = "") {
    Endpoint e;
    e.Provider = "openai-images";
    e.Address = address.empty() ? fake_.URL() : address;
    e.Model = model;
    e.CapabilityTier = tier;
    auto id = zk::store::AddEndpoint(*store_, ctx_, e);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or("");
  }
  Reply Generate(const std::string& body) {
    return testing::RawRequest(port_, "POST", "/v1/images/generations", {{"Authorization", "Bearer t"}}, body);
  }
  // What the fake was last asked, as a JSON object.
  nlohmann::json LastForwarded() {
    // An EXPECT rather than an ASSERT, which gtest does not allow in a function that returns a
    // value; the null object then makes the caller's own comparisons fail.
    auto seen = fake_.Requests();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? nlohmann::json() : nlohmann::json::parse(seen.back().Body);
  }

  FakeModel fake_;
};

// The first tag decides: "  flux  " is trimmed to "flux" and beats both the body's "sdxl" and the
// later tag. Every tag is then cut out and only the ends of the prompt are trimmed, so the two
// spaces around the first tag stay in "a cat  on a mat".
TEST_F(ImagesTest, TheTagWinsAndIsTakenOutOfThePrompt) {
  Add("sdxl", 40);
  Add("flux", 60, fake_.URL() + "/v1/");
  Reply r = Generate(
      R"({"model":"sdxl","prompt":"  a cat [[zelto:  flux  ]] on a mat [[zelto:sdxl]]  ","n":1,"size":"1024x1024"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("X-Zelto-Routed-Model"), "flux");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto fwd = LastForwarded();
  EXPECT_EQ(fwd["model"], "flux");
  EXPECT_EQ(fwd["prompt"], "a cat  on a mat");
  EXPECT_EQ(fwd["n"], 1);
  EXPECT_EQ(fwd["size"], "1024x1024");
  auto seen = fake_.Requests();
  EXPECT_EQ(seen.back().Path, "/v1/images/generations") << "an address ending in /v1/ is called as one without";
  // The client's bearer token is meant for the gateway and must not reach the model server.
  EXPECT_EQ(seen.back().Header.count("Authorization"), 0u);
  auto rows = zk::store::LedgerForTask(*store_, ctx_, "");
  EXPECT_TRUE(rows && rows->empty());
}

TEST_F(ImagesTest, WithoutANameTheHighestTierAnswersTheFirstOfEqualOnes) {
  Add("low", 40);
  Add("high-a", 60);
  Add("high-b", 60);
  // The expected winner is read from the store's own order instead of the order of the Add calls.
  // The gateway replaces its choice only for a strictly higher tier, so the first of the two at 60
  // stays.
  auto endpoints = zk::store::ListEndpoints(*store_, ctx_);
  ASSERT_TRUE(endpoints.has_value());
  std::string first_high;
  for (const Endpoint& e : *endpoints) {
    if (e.CapabilityTier == 60 && first_high.empty()) first_high = e.Model;
  }
  // A "model" that is not a string counts as none requested, so the tier decides.
  Reply r = Generate(R"({"prompt":"a dog","model":7})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("X-Zelto-Routed-Model"), first_high);
  EXPECT_EQ(LastForwarded()["prompt"], "a dog");
}

TEST_F(ImagesTest, RefusalsNameTheAvailableModels) {
  EXPECT_EQ(Generate(R"({"prompt":"x"})").status, 503);
  EXPECT_EQ(Generate(R"({"prompt":"x"})").body, "no reachable image model in the pool\n");
  // The two "alpha" endpoints show up once in the list of names, which is sorted, and the one at
  // tier 20 answers when no model is named. "on-own-host" has the highest tier but is neither
  // listed nor chosen.
  Add("zeta", 10);
  Add("alpha", 10);
  Add("alpha", 20, fake_.URL() + "/");
  Add("on-own-host", 90, "http://127.0.0.1:9/");
  struct {
    const char* body;
    int status;
    std::string text;
  } cases[] = {
      {"null", 400, "invalid JSON body\n"},
      {R"(["prompt"])", 400, "invalid JSON body\n"},
      {R"({"prompt":"[[zelto:   ]] a tree"})", 400,
       "empty [[zelto:]] tag in the prompt: name an image model; available image models: alpha, zeta\n"},
      {R"({"model":"beta","prompt":"a tree"})", 400,
       "unknown image model \"beta\" (from the model); available image models: alpha, zeta\n"},
      {R"({"model":"alpha","prompt":"[[zelto:on-own-host]]"})", 400,
       "unknown image model \"on-own-host\" (from the tag); available image models: alpha, zeta\n"},
      {R"({"prompt":"reject this"})", 400, "{\"error\":{\"message\":\"prompt rejected\"}}"},
  };
  for (const auto& c : cases) {
    Reply r = Generate(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // A refusal passed on from the model server is streamed in chunks, while the gateway's own
    // errors arrive as plain text. Only the expected text that starts with "{" is therefore
    // unchunked first.
    EXPECT_EQ(r.status == 400 && c.text.starts_with("{") ? testing::Dechunk(r.body) : r.body, c.text) << c.body;
  }
  // The upstream's own refusal comes back as it was, routed header and all.
  Reply refused = Generate(R"({"prompt":"reject this"})");
  EXPECT_EQ(refused.Header("X-Zelto-Routed-Model"), "alpha");
  EXPECT_EQ(refused.Header("Content-Type"), "application/json");
}

TEST_F(ImagesTest, AnUnreachableEndpointIsNamed) {
  // The endpoint is in the pool but its port is closed, so opening the connection fails. That
  // gives 502 with the endpoint's id, not the 503 of an empty pool.
  const std::string id = Add("gone", 10, "http://127.0.0.2:" + std::to_string(httpc::testing::ClosedPort()));
  Reply r = Generate(R"({"prompt":"x"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "image endpoint " + id + " is unreachable\n");
}

// Only endpoints on the coordinator's own address: none may be chosen.
TEST_F(ImagesTest, APoolOfOwnHostAddressesIsEmpty) {
  Add("own", 10, "http://127.0.0.1:8188");
  Add("own-name", 10, "http://localhost:8188");
  EXPECT_EQ(Generate(R"({"prompt":"x"})").status, 503);
}

}  // namespace
}  // namespace zk::api
