/*
 * Tests the integration routes end to end: forge settings and their default, the token check,
 * notification targets and the tracker. Each test posts settings over HTTP, reads them back
 * through the matching GET and, where the answer hides something, looks into the SQLite file
 * itself. Outgoing calls go to servers on the local machine, a FakeForge for the token check and
 * LoopbackWebhook for notifications, whose recorded requests show what was really sent. A repeated
 * concern is that a stored token or a URL's private parts never turn up in an answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/testserver_test.h"
#include "forge/fakeforge_test.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using forge::testing::Answer;
using forge::testing::FakeForge;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using Json = nlohmann::json;

// A webhook on 127.0.0.1 that records what each POST carried.
class LoopbackWebhook {
 public:
  struct Hit {
    std::string path;
    std::string authorization;
    std::string body;
  };

  // Answers every POST with the given status, whatever the path. The handler captures this, so the
  // object must stay in place while the server runs.
  explicit LoopbackWebhook(int status = 200) {
    http_.Post(R"(/.*)", [this, status](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test reads from its own, so hits_ is
        // touched only under the lock. The inner block releases it before the answer is filled in.
        std::lock_guard lock(mu_);
        hits_.push_back({req.path, req.get_header_value("Authorization"), req.body});
      }
      res.status = status;
      res.set_content(status == 200 ? "ok" : "hook says no", "text/plain");
    });
    // Binding happens before the thread starts, so port_ is final before anything can call URL().
    port_ = http_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server is running, so that neither a test's first
    // request nor the destructor's stop() comes too early.
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackWebhook() {
    http_.stop();
    // Joined before the members go away, because the thread uses http_ and destroying a joinable
    // std::thread ends the program.
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Hit> Hits() const {
    // Returns a copy, so the caller can go through it without holding the lock.
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
};

class IntegrationsTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A key of 32 bytes lets the store seal tokens; the tests recognise a sealed one by its
    // "enc:v1:" prefix.
    store_->SetSecretKey(std::string(32, 'k'));
  }
  // Parsing without exceptions turns a non-JSON body into a discarded value, which equals nothing,
  // so a comparison fails with a message instead of throwing.
  Json Parsed(const Reply& r) { return Json::parse(r.body, nullptr, false); }
  std::string Stored(const std::string& sql, const zk::store::Params& params = {}) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql, params);
    return row ? row->Text(0) : "<none>";
  }
};

TEST_F(IntegrationsTest, ForgeSettingsAreStoredAndShownWithoutTheirToken) {
  Start();
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // the refusal, or the answer
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no repo", R"({"token":"t"})", 400, "repo and token are required\n"},
      {"no token", R"({"repo":"o/r"})", 400, "repo and token are required\n"},
      {"unknown provider", R"({"provider":"bitbucket","repo":"o/r","token":"t"})", 400,
       "unsupported forge provider \"bitbucket\" (supported: forgejo, github, gitlab)\n"},
      {"not json", "{", 400, "unexpected EOF\n"},
      {"gitea", R"({"project":"p1","provider":"gitea","serverUrl":"http://f","repo":"o/r","token":"secret-1"})", 200,
       R"({"project":"p1","provider":"gitea","repo":"o/r","genericMergeTitle":false})"},
      {"empty project and provider", R"({"repo":"o/d","token":"secret-2","genericMergeTitle":true})", 200,
       R"({"project":"default","provider":"forgejo","repo":"o/d","genericMergeTitle":true})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Reply r = Send("POST", "/integrations/forge", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      // Successful answers are compared as parsed JSON, so key order does not matter; refusals are
      // compared as exact text, with their newline.
      EXPECT_EQ(Parsed(r), Json::parse(c.want)) << c.name;
    } else {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
  // Posted as "gitea" and echoed that way above, but stored under the provider that serves it.
  EXPECT_EQ(Stored("SELECT provider FROM forge_config WHERE project = 'p1'"), "forgejo");
  EXPECT_THAT(Stored("SELECT token FROM forge_config WHERE project = 'p1'"), ::testing::StartsWith("enc:v1:"));

  Reply got = Do("GET", "/integrations/forge?project=p1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Parsed(got), Json::parse(R"({"configured":true,"project":"p1","provider":"forgejo","serverUrl":"http://f",
                                         "repo":"o/r","derived":false,"genericMergeTitle":false})"));
  EXPECT_THAT(got.body, Not(HasSubstr("secret-1")));

  // The flag stays as stored unless the body names it.
  Reply again = Send("POST", "/integrations/forge", "", R"({"repo":"o/d2","token":"secret-3"})");
  // Depends on the table's last case, which stored true for the project "default". This body names
  // neither project nor flag, so it hits the same row and true must survive.
  EXPECT_EQ(Parsed(again)["genericMergeTitle"], true) << again.body;
  Reply off =
      Send("POST", "/integrations/forge", "", R"({"repo":"o/d2","token":"secret-3","genericMergeTitle":false})");
  EXPECT_EQ(Parsed(off)["genericMergeTitle"], false) << off.body;

  // The github route shares its handler with the forge route, so it gives the same answer for a
  // project without settings.
  Reply unknown = Do("GET", "/integrations/github?project=nope");
  EXPECT_EQ(Parsed(unknown),
            Json::parse(R"({"configured":false,"project":"nope","supported":["forgejo","github","gitlab"]})"));

  EXPECT_EQ(Do("DELETE", "/integrations/forge?project=p1").status, 204);
  // The second delete finds nothing and must still answer 204.
  EXPECT_EQ(Do("DELETE", "/integrations/forge?project=p1").status, 204);
  EXPECT_EQ(Parsed(Do("GET", "/integrations/forge?project=p1"))["configured"], false);
}

TEST_F(IntegrationsTest, DefaultForgeDerivesTheSettingsOfProjectsWithoutTheirOwn) {
  Start();
  EXPECT_EQ(Parsed(Do("GET", "/integrations/forge/default")), Json::parse(R"({"configured":false})"));
  // Only serverUrl is missing here. The provider may be left out as well, since it falls back to
  // "forgejo".
  Reply bad = Send("POST", "/integrations/forge/default", "", R"({"owner":"acme","token":"t"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "serverUrl, owner and token are required\n");
  Reply set = Send("POST", "/integrations/forge/default", "",
                   R"({"serverUrl":"http://forge.local","owner":"acme","token":"default-secret"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Parsed(set), Json::parse(R"({"provider":"forgejo","serverUrl":"http://forge.local","owner":"acme"})"));
  Reply got = Do("GET", "/integrations/forge/default");
  EXPECT_EQ(Parsed(got), Json::parse(R"({"configured":true,"provider":"forgejo","serverUrl":"http://forge.local",
                                         "owner":"acme"})"));
  EXPECT_THAT(got.body, Not(HasSubstr("default-secret")));

  // Nothing was stored for "widgets": its repo is built from the default's owner and the project
  // name, "acme" and "widgets" giving "acme/widgets", and derived is true.
  Reply derived = Do("GET", "/integrations/forge?project=widgets");
  EXPECT_EQ(Parsed(derived), Json::parse(R"({"configured":true,"project":"widgets","provider":"forgejo",
      "serverUrl":"http://forge.local","repo":"acme/widgets","derived":true,"genericMergeTitle":false})"));
  EXPECT_THAT(derived.body, Not(HasSubstr("default-secret")));
}

TEST_F(IntegrationsTest, GitHubSettingsAndTheTokenCheck) {
  FakeForge forge;
  // The two answers for one route are used in order: the first check gets the 401, the second the
  // 200.
  forge.On("GET", "/api/v3/user", Answer::Text(401, "bad credentials"));
  forge.On("GET", "/api/v3/user", Answer::Text(200, "{}"));
  Start();
  // Without settings there is no token to check, so the status is "none"; the empty reason is left
  // out of the JSON.
  EXPECT_EQ(Parsed(Do("GET", "/integrations/forge/check?project=none")),
            Json::parse(R"({"status":"none","project":"none","derived":false})"));

  Reply set = Send("POST", "/integrations/github", "", R"({"project":"gh","repo":"o/r","token":"gh-secret"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Parsed(set), Json::parse(R"({"project":"gh","repo":"o/r"})"));
  EXPECT_EQ(Parsed(Do("GET", "/integrations/github?project=gh"))["provider"], "github");
  // The token is required again even though the project already has one stored: a post replaces
  // the settings as a whole.
  EXPECT_EQ(Send("POST", "/integrations/github", "", R"({"project":"gh","repo":"o/r"})").status, 400);

  // The check asks the forge the settings name with the stored token.
  Send("POST", "/integrations/forge", "",
       R"({"project":"gh","provider":"github","serverUrl":")" + forge.URL() + R"(","repo":"o/r","token":"gh-secret"})");
  EXPECT_EQ(Parsed(Do("GET", "/integrations/forge/check?project=gh")),
            Json::parse(R"({"status":"rejected","reason":"401","project":"gh","derived":false})"));
  Reply ok = Do("GET", "/integrations/forge/check?project=gh");
  EXPECT_EQ(Parsed(ok), Json::parse(R"({"status":"ok","project":"gh","derived":false})")) << ok.body;
  auto sent = forge.Requests();
  // Exactly two, one for each check of "gh"; the check of the project without settings reached no
  // forge.
  ASSERT_EQ(sent.size(), 2u);
  // The forge must receive the token in its plain form, which shows that the sealed value was
  // opened before it was sent.
  EXPECT_EQ(sent[1].Get("Authorization"), "Bearer gh-secret");

  // A provider nothing can ask (left by an older build) is reported, not failed.
  zk::store::Db d(dir_ + "/zelto.db");
  // Written straight into the table, because the route refuses "bitbucket" with a 400.
  ASSERT_TRUE(d.Exec("UPDATE forge_config SET provider = 'bitbucket' WHERE project = 'gh'").has_value());
  EXPECT_EQ(
      Parsed(Do("GET", "/integrations/forge/check?project=gh")),
      Json::parse(R"({"status":"unreachable","reason":"unknown forge provider","project":"gh","derived":false})"));
}

TEST_F(IntegrationsTest, NotifyTargetsShowOnlySchemeAndHostAndNoToken) {
  Start();
  // Holds private parts in three places, the user info, the path and the query, so that each can
  // be searched for in the answers.
  const std::string secret_url = "https://user:pw@hooks.example.com:8443/services/T0/B0/SECRETPATH?sig=SECRETQUERY";
  // Target names are matched by exact case, so "Slack" is refused although "slack" is supported.
  Reply capital = Send("POST", "/integrations/notify", "", R"({"target":"Slack","url":"https://h/x"})");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.body, "unknown notify target; supported: slack, teams, webhook\n");
  Reply no_url = Send("POST", "/integrations/notify", "", R"({"target":"slack"})");
  EXPECT_EQ(no_url.status, 400);
  EXPECT_EQ(no_url.body, "project, target and url are required\n");

  Reply set = Send("POST", "/integrations/notify", "",
                   R"({"project":"p","target":"webhook","url":")" + secret_url + R"(","token":"hook-token"})");
  ASSERT_EQ(set.status, 200) << set.body;
  // The answer keeps scheme, host and port, and drops the user info, path and query.
  EXPECT_EQ(Parsed(set), Json::parse(R"({"project":"p","target":"webhook","url":"https://hooks.example.com:8443"})"));
  ASSERT_EQ(Send("POST", "/integrations/notify", "",
                 R"({"project":"p","target":"slack","url":"https://hooks.slack.com/services/X","channel":"#ops",
                     "minSeverity":"warn"})")
                .status,
            200);
  EXPECT_THAT(Stored("SELECT token FROM notify_target WHERE project = 'p' AND target = 'webhook'"),
              ::testing::StartsWith("enc:v1:"));

  Reply got = Do("GET", "/integrations/notify?project=p");
  ASSERT_EQ(got.status, 200);
  // Targets come back sorted by name although the webhook was stored first. A missing minSeverity
  // reads as "info", and hasToken tells that a token exists without showing it.
  EXPECT_EQ(Parsed(got), Json::parse(R"({"project":"p","targets":[
      {"target":"slack","url":"https://hooks.slack.com","channel":"#ops","recipients":"","minSeverity":"warn",
       "hasToken":false},
      {"target":"webhook","url":"https://hooks.example.com:8443","channel":"","recipients":"","minSeverity":"info",
       "hasToken":true}],
      "supported":["slack","teams","webhook"]})"));
  for (const char* leak : {"SECRETPATH", "SECRETQUERY", "hook-token", "pw@"})
    EXPECT_THAT(got.body, Not(HasSubstr(leak)));

  EXPECT_EQ(Do("DELETE", "/integrations/notify?project=p&target=slack").status, 204);
  EXPECT_EQ(Parsed(Do("GET", "/integrations/notify?project=p"))["targets"].size(), 1u);
  // Without a target in the query the delete covers the project rather than one target; the
  // webhook entry still left from above must go too.
  EXPECT_EQ(Do("DELETE", "/integrations/notify?project=p").status, 204);
  EXPECT_EQ(Parsed(Do("GET", "/integrations/notify?project=p"))["targets"], Json::array());
}

TEST_F(IntegrationsTest, NotifyTestSendsOneEventPerTargetAndReportsFailuresInside200) {
  LoopbackWebhook hook;
  // Serves the slack target, which is tried first, so the later results also show that one failure
  // does not stop the rest.
  LoopbackWebhook refusing(500);
  Start();
  EXPECT_EQ(Parsed(Send("POST", "/integrations/notify/test?project=empty", "", "")),
            Json::parse(R"({"project":"empty","sent":0,"results":[]})"));

  // Targets sorted by name: slack (refusing), teams (dropped by severity), webhook.
  ASSERT_EQ(Send("POST", "/integrations/notify", "",
                 R"({"project":"q","target":"webhook","url":")" + hook.URL() + R"(/in/SECRET","token":"tk"})")
                .status,
            200);
  ASSERT_EQ(Send("POST", "/integrations/notify", "",
                 R"({"project":"q","target":"slack","url":")" + refusing.URL() + R"(/services/SECRET"})")
                .status,
            200);
  // The test event has severity "info", below this target's "error", so it is dropped. Its "ok"
  // below fits that: a real delivery to this address would be expected to fail.
  ASSERT_EQ(Send("POST", "/integrations/notify", "",
                 R"({"project":"q","target":"teams","url":"http://127.0.0.1:1/x","minSeverity":"error"})")
                .status,
            200);
  Reply r = Send("POST", "/integrations/notify/test?project=q", "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  // nlohmann turns a braced list of key and value pairs into an object and other lists into
  // arrays, so results becomes an array of three objects. sent is 3 because it counts targets,
  // including the failed and the dropped one.
  const Json want = {
      {"project", "q"},
      {"sent", 3},
      {"results",
       {{{"status", "error"}, {"target", "slack"}, {"error", "POST " + refusing.URL() + ": status 500: hook says no"}},
        {{"status", "ok"}, {"target", "teams"}},
        {{"status", "ok"}, {"target", "webhook"}}}}};
  EXPECT_EQ(Parsed(r), want);
  // The slack target's path also contains SECRET, so its error text must name the address without
  // the path.
  EXPECT_THAT(r.body, Not(HasSubstr("SECRET")));

  auto hits = hook.Hits();
  ASSERT_EQ(hits.size(), 1u);
  // The delivery uses the full stored URL, although answers show only a shortened one.
  EXPECT_EQ(hits[0].path, "/in/SECRET");
  EXPECT_EQ(hits[0].authorization, "Bearer tk");
  EXPECT_EQ(Json::parse(hits[0].body), Json::parse(R"({"kind":"test","title":"ZeltoKorva test alert","body":
                "If you can read this, notifications are wired up correctly.","project":"q","url":"",
                "severity":"info"})"));
  // One request only: a refused delivery is not tried again.
  EXPECT_EQ(refusing.Hits().size(), 1u);
}

TEST_F(IntegrationsTest, TrackerSettings) {
  Start();
  // Provider names are matched by exact case as well: "Jira" is refused while the list in the
  // message has "jira".
  Reply bad = Send("POST", "/integrations/tracker", "", R"({"provider":"Jira","baseUrl":"https://j","token":"t"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "unknown tracker provider; supported: asana, azuredevops, bugzilla, clickup, github, gitlab, jira, "
            "linear, monday, notion, redmine, servicenow, shortcut, teamwork, trello, wrike, youtrack, zendesk\n");
  Reply missing = Send("POST", "/integrations/tracker", "", R"({"provider":"jira","baseUrl":"https://j"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "project, provider, baseUrl and token are required\n");

  Reply none = Do("GET", "/integrations/tracker");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(Parsed(none)["configured"], false);
  EXPECT_EQ(Parsed(none)["project"], "default");
  // The 18 names are those listed in the refusal above. Unlike the forge route, this one lists
  // them for a configured project too, as checked further down.
  EXPECT_EQ(Parsed(none)["supported"].size(), 18u);

  Reply set = Send("POST", "/integrations/tracker", "",
                   R"({"provider":"jira","baseUrl":"https://j.example","email":"e@x","token":"jira-secret",
                       "query":"project = X","label":"zelto","statusStart":"In Progress","statusDone":"Done"})");
  ASSERT_EQ(set.status, 200) << set.body;
  // The answer to the post echoes three fields; the others are checked through the GET.
  EXPECT_EQ(Parsed(set), Json::parse(R"({"project":"default","provider":"jira","baseUrl":"https://j.example"})"));
  Reply got = Do("GET", "/integrations/tracker?project=default");
  Json body = Parsed(got);
  EXPECT_EQ(body["supported"].size(), 18u);
  // Removed after its size was checked, so that the rest can be compared as a whole.
  body.erase("supported");
  EXPECT_EQ(body, Json::parse(R"({"configured":true,"project":"default","provider":"jira","baseUrl":"https://j.example",
      "email":"e@x","query":"project = X","label":"zelto","statusStart":"In Progress","statusDone":"Done"})"));
  EXPECT_THAT(got.body, Not(HasSubstr("jira-secret")));
  EXPECT_EQ(Do("DELETE", "/integrations/tracker").status, 204);
  EXPECT_EQ(Parsed(Do("GET", "/integrations/tracker"))["configured"], false);
}

TEST_F(IntegrationsTest, OnlyAnAdminReachesTheSettings) {
  // Set before Start(), so that the server comes up with authentication on; the other tests here
  // run with the fixture's own options.
  options_.AuthEnabled = true;
  std::string user = Token("user"), admin = Token("admin");
  Start();
  // 403 means that the caller was recognised but lacks the role; the admin's token gets a 200 from
  // the same route.
  EXPECT_EQ(Do("GET", "/integrations/notify", user).status, 403);
  EXPECT_EQ(Do("GET", "/integrations/forge/default", user).status, 403);
  EXPECT_EQ(Do("GET", "/integrations/notify", admin).status, 200);
}

}  // namespace
}  // namespace zk::api
