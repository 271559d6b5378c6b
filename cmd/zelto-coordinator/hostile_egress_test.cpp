// A real zelto-coordinator on a shared host, with a tenant's admin pointing
// every address a tenant sets at this host's own services: refused when it
// is stored, refused again when it is called (a redirect included), and the
// service behind gets no request. A single host's admin is the operator and
// still reaches them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "coordinator_run_test.h"
#include "httpc/fakeserver_test.h"
#include "store/access/tokens.h"
#include "store/store.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zk::coordinator::testing::kPatience;
using zk::httpc::testing::Answer;
using zk::httpc::testing::FakeServer;

constexpr char kLoopbackRefusal[] = "is a loopback address, which reaches this host's own services";

class HostileEgress : public zk::coordinator::testing::CoordinatorRun {
 protected:
  // An admin and a user token of the tenant acme, or of the single host.
  void Tokens(const std::string& db) {
    auto st = zk::store::Store::Open(db);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    for (auto [role, token] : {std::pair{"admin", &admin_}, {"user", &user_}, {"runner", &runner_}}) {
      auto issued = zk::store::CreateToken(**st, zk::base::Context{}, std::string(role) + "-of-acme", role, "");
      ASSERT_TRUE(issued.has_value()) << issued.error().Message();
      *token = issued->Secret;
    }
  }
  // Multi-tenant; 127.0.0.2 stands for a machine outside this host.
  void LaunchMulti() {
    const std::string root = dir_ + "/tenants";
    ASSERT_TRUE(std::filesystem::create_directories(root + "/acme"));
    Tokens(root + "/acme/zelto.db");
    Launch({"-auth", "-rate-limit", "0", "-tenant", "multi", "-tenant-root", root, "-domain", "zelto.test",
            "-egress-allow", "127.0.0.2"});
    host_ = "acme.zelto.test";
  }
  void LaunchSingle() {
    Tokens(db_);
    Launch({"-auth", "-rate-limit", "0"});
  }
  httplib::Result Call(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& token = "") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kPatience);
    httplib::Headers headers = {{"Authorization", "Bearer " + (token.empty() ? admin_ : token)}};
    if (!host_.empty()) headers.emplace("Host", host_);
    if (method == "GET") return client.Get(path, headers);
    return client.Post(path, headers, body, "application/json");
  }
  // The one result of a test send to the project's targets.
  nlohmann::json TestSend() {
    auto r = Call("POST", "/integrations/notify/test");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r) return {};
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_EQ(j.value("sent", 0), 1) << r->body;
    return j.is_object() && j["results"].size() == 1 ? j["results"][0] : nlohmann::json{};
  }
  std::string admin_, user_, runner_, host_;
};

// The service on this host's loopback, and the settings that point at it in
// every spelling: each is refused with the address and why, none is stored
// and the service hears nothing.
TEST_F(HostileEgress, ATenantsAddressesAtThisHostAreRefusedWhenStored) {
  FakeServer service;
  service.On("POST", "/internal/admin", Answer::Text(200, "internal"));
  service.On("GET", "/internal/admin", Answer::Text(200, "internal"));
  LaunchMulti();
  const std::string port = std::to_string(service.Port());
  struct Spelling {
    std::string base;
    std::string refusal;
  };
  const std::vector<Spelling> spellings = {
      {"http://127.0.0.1:" + port, "127.0.0.1 " + std::string(kLoopbackRefusal)},
      {"http://localhost:" + port, kLoopbackRefusal},
      {"http://127.1:" + port, "127.0.0.1 " + std::string(kLoopbackRefusal)},
      {"http://[::1]:" + port, "::1 " + std::string(kLoopbackRefusal)},
      {"http://[::ffff:127.0.0.1]:" + port, "127.0.0.1 " + std::string(kLoopbackRefusal)},
      {"http://169.254.169.254", "169.254.169.254 is a link-local address"},
      {"http://0.0.0.0:" + port, "0.0.0.0 is the unspecified address, which reaches this host"},
  };
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.base);
    const std::string url = s.base + "/internal/admin";
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"/integrations/notify", R"({"target":"webhook","url":")" + url + R"(","token":"mine"})"},
        {"/integrations/forge", R"({"serverUrl":")" + s.base + R"(","repo":"acme/app","token":"mine"})"},
        {"/integrations/forge/default", R"({"serverUrl":")" + s.base + R"(","owner":"acme","token":"mine"})"},
        {"/integrations/tracker",
         R"({"provider":"jira","baseUrl":")" + s.base + R"(","email":"a@b.c","token":"mine"})"},
        {"/sso/config", R"({"enabled":true,"issuer":")" + s.base + R"(","clientId":"c","clientSecret":"s"})"},
        {"/saml/config", R"({"enabled":true,"idpMetadataUrl":")" + url + R"("})"},
    };
    for (const auto& [path, body] : settings) {
      auto r = Call("POST", path, body);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 400) << path << ": " << r->body;
      EXPECT_THAT(r->body, HasSubstr(" is refused: ")) << path;
      EXPECT_THAT(r->body, HasSubstr(s.refusal)) << path;
      EXPECT_THAT(r->body, Not(HasSubstr("/internal/admin"))) << path;
    }
  }
  auto stored = Call("GET", "/integrations/notify");
  ASSERT_TRUE(stored && stored->status == 200);
  EXPECT_EQ(nlohmann::json::parse(stored->body)["targets"].size(), 0u) << stored->body;
  EXPECT_TRUE(service.Requests().empty());
}

// Addresses that pass when stored are judged again at every call: a webhook
// and a forge outside that redirect to this host, and a model endpoint a
// tenant registered at a loopback address and marked hosted.
TEST_F(HostileEgress, ACallToAnOutsideAddressIsJudgedAgainOnEveryHop) {
  FakeServer service;
  service.On("POST", "/internal/admin", Answer::Text(200, "internal"));
  service.On("GET", "/internal/admin", Answer::Text(200, "internal"));
  FakeServer outside("127.0.0.2");
  outside.On("POST", "/hook", Answer::Redirect(307, service.URL() + "/internal/admin"));
  outside.On("GET", "/api/v1/user", Answer::Redirect(302, service.URL() + "/internal/admin"));
  outside.On("POST", "/refuses", Answer::Text(500, "a page that names the outside's secrets"));
  FakeServer model("127.0.0.3");
  model.On("POST", "/v1/chat/completions", Answer::JSON(200, R"({"choices":[]})"));
  LaunchMulti();

  auto set = Call("POST", "/integrations/notify",
                  R"({"target":"webhook","url":")" + outside.URL() + R"(/hook","token":"mine"})");
  ASSERT_TRUE(set && set->status == 200) << (set ? set->body : "no answer");
  nlohmann::json redirected = TestSend();
  EXPECT_EQ(redirected.value("status", ""), "error") << redirected.dump();
  EXPECT_THAT(redirected.value("error", ""),
              HasSubstr("refused to connect: 127.0.0.1 " + std::string(kLoopbackRefusal)));

  set = Call("POST", "/integrations/notify",
             R"({"target":"webhook","url":")" + outside.URL() + R"(/refuses","token":"mine"})");
  ASSERT_TRUE(set && set->status == 200);
  nlohmann::json refused = TestSend();
  EXPECT_THAT(refused.value("error", ""), HasSubstr("status 500"));
  EXPECT_THAT(refused.value("error", ""), Not(HasSubstr("secrets")));

  set =
      Call("POST", "/integrations/forge", R"({"serverUrl":")" + outside.URL() + R"(","repo":"acme/app","token":"t"})");
  ASSERT_TRUE(set && set->status == 200) << (set ? set->body : "no answer");
  auto check = Call("GET", "/integrations/forge/check");
  ASSERT_TRUE(check && check->status == 200);
  // A forge's redirect is never followed.
  EXPECT_EQ(nlohmann::json::parse(check->body).value("status", ""), "rejected") << check->body;

  auto ep = Call("POST", "/endpoints",
                 R"({"provider":"ollama","address":")" + model.URL() + R"(","model":"m","available":true})");
  ASSERT_TRUE(ep && ep->status == 200) << (ep ? ep->body : "no answer");
  const std::string id = nlohmann::json::parse(ep->body).value("id", "");
  auto hosted = Call("POST", "/endpoints/" + id + "/hosted", R"({"hosted":true})");
  ASSERT_TRUE(hosted && hosted->status == 200) << (hosted ? hosted->body : "no answer");
  auto chat =
      Call("POST", "/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", user_);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 502) << chat->body;
  EXPECT_THAT(chat->body, HasSubstr("refused to connect: 127.0.0.3 " + std::string(kLoopbackRefusal)));

  EXPECT_TRUE(service.Requests().empty());
  EXPECT_TRUE(model.Requests().empty());
  EXPECT_EQ(outside.Requests().size(), 3u);
}

// A single host's runner points its model endpoints at this host's other
// loopback addresses: the gateway calls none of them, whatever the
// spelling, and says which address and why; the services behind hear
// nothing. Once an admin marks one hosted it is served, and so is the
// admin's own endpoint at such an address.
TEST_F(HostileEgress, ASingleHostsRunnerEndpointAtThisHostIsNotCalledUntilAnAdminVouchesForIt) {
  const std::string answer = R"({"choices":[{"message":{"role":"assistant","content":"internal"}}]})";
  FakeServer second("127.0.0.2"), last("127.255.255.254"), named("127.0.1.1");
  for (FakeServer* s : {&second, &last, &named}) s->On("POST", "/v1/chat/completions", Answer::JSON(200, answer));
  LaunchSingle();
  auto seat = Call("POST", "/workers/register", R"({"name":"gpu-seat"})", runner_);
  ASSERT_TRUE(seat && seat->status == 200) << (seat ? seat->body : "no answer");
  const std::string worker = nlohmann::json::parse(seat->body).value("id", "");
  struct Spelling {
    std::string address, model, reads_as;
  };
  const std::vector<Spelling> spellings = {
      {second.URL(), "second", "127.0.0.2"},
      {last.URL(), "last", "127.255.255.254"},
      {"http://[::ffff:127.0.1.1]:" + std::to_string(named.Port()), "named", "127.0.1.1"},
  };
  std::map<std::string, std::string> ids;
  for (const Spelling& s : spellings) {
    auto ep = Call("POST", "/endpoints",
                   R"({"provider":"ollama","address":")" + s.address + R"(","model":")" + s.model +
                       R"(","available":true,"workerId":")" + worker + R"("})",
                   runner_);
    ASSERT_TRUE(ep && ep->status == 200) << (ep ? ep->body : "no answer");
    ids[s.model] = nlohmann::json::parse(ep->body).value("id", "");
  }
  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.address);
    auto chat = Call("POST", "/v1/chat/completions", R"({"model":")" + s.model + R"(",)" + messages + "}", user_);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 503) << chat->body;
    auto relay = Call("POST", "/chat", R"({"model":")" + s.model + R"(",)" + messages + "}", user_);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->status, 400) << relay->body;
    EXPECT_THAT(Log(), HasSubstr(s.reads_as + " " + kLoopbackRefusal + "; a runner registered it"));
  }
  auto models = Call("GET", "/v1/models", "", user_);
  ASSERT_TRUE(models && models->status == 200);
  EXPECT_EQ(nlohmann::json::parse(models->body)["data"].size(), 3u) << models->body;
  EXPECT_TRUE(second.Requests().empty());
  EXPECT_TRUE(last.Requests().empty());
  EXPECT_TRUE(named.Requests().empty());

  auto hosted = Call("POST", "/endpoints/" + ids["named"] + "/hosted", R"({"hosted":true})");
  ASSERT_TRUE(hosted && hosted->status == 200) << (hosted ? hosted->body : "no answer");
  auto vouched = Call("POST", "/v1/chat/completions", R"({"model":"named",)" + messages + "}", user_);
  ASSERT_TRUE(vouched);
  EXPECT_EQ(vouched->status, 200) << vouched->body;
  EXPECT_THAT(vouched->body, HasSubstr("internal"));
  auto streamed = Call("POST", "/v1/chat/completions", R"({"model":"named","stream":true,)" + messages + "}", user_);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200) << streamed->body;
  EXPECT_THAT(streamed->body, HasSubstr("internal"));
  EXPECT_EQ(named.Requests().size(), 2u);

  auto own = Call("POST", "/endpoints",
                  R"({"provider":"ollama","address":")" + second.URL() + R"(","model":"admins","available":true})");
  ASSERT_TRUE(own && own->status == 200) << (own ? own->body : "no answer");
  auto served = Call("POST", "/v1/chat/completions", R"({"model":"admins",)" + messages + "}", user_);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_THAT(second.Requests()[0].Body, HasSubstr(R"("model":"admins")"));
  EXPECT_TRUE(last.Requests().empty());
}

// A runner's 5,000 endpoints at this host's loopback beside the admin's
// own: a user's model listing, asked again and again, shows the admin's
// model and none of the runner's, and an endpoint an admin vouches for
// among them is listed from the next request on, as one the runner adds.
TEST_F(HostileEgress, AUsersModelListingBesideARunnersThousandsOfEndpoints) {
  LaunchSingle();
  auto seat = Call("POST", "/workers/register", R"({"name":"gpu-seat"})", runner_);
  ASSERT_TRUE(seat && seat->status == 200) << (seat ? seat->body : "no answer");
  const std::string worker = nlohmann::json::parse(seat->body).value("id", "");
  constexpr int kEndpoints = 5000;
  SQL("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(kEndpoints) +
      ") INSERT INTO endpoints (id, provider, address, model, capability_tier, context, machine, available, "
      "worker_id) SELECT printf('%016x', i), 'ollama', 'http://127.0.0.2:' || (20000 + i), 'stolen-' || i, 0, 0, '', "
      "1, '" +
      worker + "' FROM n");
  auto own = Call("POST", "/endpoints",
                  R"({"provider":"ollama","address":"http://127.0.0.2:11434","model":"admins","available":true})");
  ASSERT_TRUE(own && own->status == 200) << (own ? own->body : "no answer");
  auto listed = [&] {
    auto models = Call("GET", "/v1/models", "", user_);
    EXPECT_TRUE(models && models->status == 200) << (models ? models->body : "no answer");
    std::set<std::string> ids;
    if (!models) return ids;
    const auto answer = nlohmann::json::parse(models->body, nullptr, false);
    for (const auto& m : answer["data"]) ids.insert(m.value("id", ""));
    return ids;
  };
  std::set<std::string> want = {"auto", "zelto-smart", "zelto-fast", "admins"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listed(), want) << i;

  auto hosted = Call("POST", "/endpoints/" + std::string("000000000000002a") + "/hosted", R"({"hosted":true})");
  ASSERT_TRUE(hosted && hosted->status == 200) << (hosted ? hosted->body : "no answer");
  want.insert("stolen-42");
  EXPECT_EQ(listed(), want);
  auto added =
      Call("POST", "/endpoints",
           R"({"provider":"ollama","address":"http://127.0.0.2:31000","model":"late","workerId":")" + worker + R"("})",
           runner_);
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no answer");
  EXPECT_EQ(listed(), want) << "a loopback endpoint the runner adds is refused as the others are";
}

// A single host's admin is the operator: a webhook on this host's loopback
// is stored and called.
TEST_F(HostileEgress, ASingleHostStillReachesALoopbackWebhook) {
  FakeServer service;
  service.On("POST", "/internal/hook", Answer::Text(200, "ok"));
  LaunchSingle();
  auto set = Call("POST", "/integrations/notify",
                  R"({"target":"webhook","url":")" + service.URL() + R"(/internal/hook","token":"mine"})");
  ASSERT_TRUE(set && set->status == 200) << (set ? set->body : "no answer");
  EXPECT_EQ(TestSend().value("status", ""), "ok");
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].Get("Authorization"), "Bearer mine");
}

}  // namespace
