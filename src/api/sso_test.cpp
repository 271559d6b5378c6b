/*
 * Drives the sign-on routes over HTTP against a fake OpenID provider running in the same process,
 * then exercises the provider calls and the token maker on their own. A route test calls Start(),
 * posts a configuration that points at the fake, sets the provider's answers and runs login
 * followed by callback. It then judges the result from the reply, its cookies, the captured log,
 * the requests the provider recorded and rows read straight from the database file. Saving the
 * configuration also drops the kept discovery document, so a test that changes the discovery
 * answer has to configure again before the change shows.
 */
#include "api/sso_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "api/testserver_test.h"
#include "base/format.h"
#include "httpc/call.h"
#include "httpc/fakeserver_test.h"
#include "store/access/accounts.h"
#include "store/fleet/workers.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// An OpenID provider on 127.0.0.1: discovery, token and userinfo, each
// answer settable, every request recorded.
class FakeProvider {
 public:
  // A canned reply. The body goes out exactly as given, so a test can send broken JSON, or a good
  // document under a wrong status.
  struct Answer {
    int status = 200;
    std::string body;
  };
  // One request as it arrived. A header that was not sent is recorded as an empty string, which is
  // how httplib reports a missing one.
  struct Seen {
    std::string method, path, body, authorization, content_type, accept;
  };

  // The steps depend on each other: the port must be bound before URL() is right, the discovery
  // document embeds URL(), and the routes are registered before the listening thread starts. The
  // closing loop holds the constructor until the server runs, so no test can reach it too early
  // and the destructor's stop() finds a running server.
  FakeProvider() {
    port_ = http_.bind_to_any_port("127.0.0.1");
    discovery_ = {200, nlohmann::json{{"issuer", URL()},
                                      {"authorization_endpoint", URL() + "/authorize"},
                                      {"token_endpoint", URL() + "/token"},
                                      {"userinfo_endpoint", URL() + "/userinfo"}}
                           .dump()};
    // The id_token is deliberately not a JWT. Sign-ons still succeed with it, which shows that the
    // identity comes from userinfo and not from this token.
    token_ = {200, R"({"access_token":"at-1","token_type":"Bearer","id_token":"not.read.here"})"};
    userinfo_ = {200, R"({"sub":"s-1","email":"kim@example.com","email_verified":true,"name":"Kim"})"};
    // The handlers get the address of the slot, not a copy of its content, so a later Discovery(),
    // Token() or Userinfo() changes what the running server answers.
    serve("/.well-known/openid-configuration", &discovery_);
    serve("/token", &token_);
    serve("/userinfo", &userinfo_);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, which lets join finish. Without the join, destroying a
  // joinable std::thread would end the process, and handlers could still be using members being
  // destroyed.
  ~FakeProvider() {
    http_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Discovery(Answer a) { set(discovery_, std::move(a)); }
  void Token(Answer a) { set(token_, std::move(a)); }
  void Userinfo(Answer a) { set(userinfo_, std::move(a)); }
  // Sets the userinfo answer with status 200, leaving discovery and token as they were. It is the
  // usual way for a test to choose who signs on.
  void Claims(const std::string& json) { Userinfo({200, json}); }
  // Returns a copy taken under the lock, so the caller can read it while the server goes on
  // recording.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Handlers run on the server's threads and read the slots under the same mutex, so an answer is
  // replaced whole: no request sees a new status with an old body.
  void set(Answer& slot, Answer a) {
    std::lock_guard lock(mu_);
    slot = std::move(a);
  }
  // The same handler serves GET and POST, so a call made with the wrong method is still answered
  // and recorded. A test that cares about the method has to check Seen::method itself.
  void serve(const std::string& path, Answer* slot) {
    auto handler = [this, slot](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"), req.get_header_value("Accept")});
      res.status = slot->status;
      // The content type is JSON even for a body such as "<html>", so the decode errors the tests
      // expect come from the body alone.
      res.set_content(slot->body, "application/json");
    };
    http_.Get(path, handler);
    http_.Post(path, handler);
  }

  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  // Guards the three answers and seen_, which the test's thread and the server's threads share.
  std::mutex mu_;
  Answer discovery_, token_, userinfo_;
  std::vector<Seen> seen_;
};

// Collects the values of repeated Set-Cookie headers in the order the reply holds them. Header
// names are compared without regard to case, as HTTP requires.
std::vector<std::string> setCookiesOf(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), "Set-Cookie") == 0) out.push_back(v);
  }
  return out;
}

class SSOTest : public ServerTest {
 protected:
  // Runs before the test body calls Start(), so the server comes up with authentication on. The
  // admin token made here is what the tests send to /sso/config.
  void SetUp() override {
    ServerTest::SetUp();
    options_.AuthEnabled = true;
    store_->SetSecretKey(std::string(32, 'k'));
    admin_ = Token("admin");
  }

  // Stores the configuration for the fake provider (issuer written with
  // trailing slashes, which discovery drops).
  void Configure(bool enabled = true, const std::string& default_role = "") {
    nlohmann::json c = {{"issuer", idp_.URL() + "//"}, {"clientId", "zelto"},
                        {"clientSecret", "s3cret"},    {"redirectUrl", "http://coord.example/sso/callback"},
                        {"defaultRole", default_role}, {"defaultProject", "web"},
                        {"enabled", enabled}};
    // The ASSERT leaves only this helper, not the test that called it. A failed configuration is
    // reported, but the test runs on.
    Reply r = Send("POST", "/sso/config", admin_, c.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // /sso/login, then the callback as the browser brings it back.
  Reply SignOn() {
    // Returns the callback's reply, or a default Reply when login gave no usable state. The code
    // "c-1" is arbitrary, as the fake provider answers /token whatever code it is given.
    Reply login = Do("GET", "/sso/login");
    EXPECT_EQ(login.status, 302) << login.body;
    std::string state;
    const std::string location = login.Header("Location");
    // The pattern is anchored at the end, so it relies on state being the last parameter of the
    // redirect. Its 32 hex digits are the form randToken gives.
    if (!RE2::PartialMatch(location, "state=([0-9a-f]{32})$", &state)) {
      ADD_FAILURE() << "no state in " << location;
      return {};
    }
    // The state goes back twice, in the query and in the cookie, because the callback accepts it
    // only when both agree.
    return Do("GET", "/sso/callback?code=c-1&state=" + state, "", {{"Cookie", "zelto_sso_state=" + state}});
  }

  // Reads through a connection of its own, so it sees what the server has written to the file and
  // not what it holds in memory. A failed query gives -1, which no COUNT(*) can return, so it
  // cannot pass for a count of 0.
  int64_t Count(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->Int(0) : -1;
  }

  // googletest builds a new fixture for each test, so recorded requests and changed answers never
  // carry over. As a member it is already listening when SetUp runs.
  FakeProvider idp_;
  std::string admin_;
};

TEST_F(SSOTest, ConfigurationNeverShowsTheSecret) {
  Start();
  // Before anything is stored the route answers 200-style JSON with empty values and
  // "configured":false, and it still lists every key.
  EXPECT_EQ(Do("GET", "/sso/config", admin_).body,
            R"({"configured":false,"enabled":false,"issuer":"","clientId":"","redirectUrl":"","defaultRole":"",)"
            R"("defaultProject":"","hasSecret":false})"
            "\n");
  Reply set = Send("POST", "/sso/config", admin_, R"({"issuer":"https://idp/","clientSecret":"x","enabled":true})");
  EXPECT_EQ(set.body, R"({"issuer":"https://idp/","enabled":true})"
                      "\n");
  // An empty secret keeps the stored one.
  ASSERT_EQ(Send("POST", "/sso/config", admin_, R"({"issuer":"https://idp","clientId":"c","enabled":false})").status,
            200);
  // The second save carried no clientSecret, yet hasSecret stays true. It named no role either,
  // and the reply shows "user" as the default.
  Reply got = Do("GET", "/sso/config", admin_);
  EXPECT_EQ(got.body, R"({"configured":true,"enabled":false,"issuer":"https://idp","clientId":"c","redirectUrl":"",)"
                      R"("defaultRole":"user","defaultProject":"","hasSecret":true})"
                      "\n");
  // The stored secret was "x", so the quoted form is searched for. A bare x would match any word
  // that contains the letter.
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("\"x\"")));
  Reply off = Do("GET", "/sso/login");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "single sign-on is not enabled\n");
  // State and cookie agree here, so the 404 comes from sign-on being switched off and not from a
  // failed state check.
  EXPECT_EQ(Do("GET", "/sso/callback?state=a&code=b", "", {{"Cookie", "zelto_sso_state=a"}}).status, 404);
  Reply bad = Send("POST", "/sso/config", admin_, "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "unexpected EOF\n");
}

// The whole flow: the browser is sent to the provider with the state in a
// cookie, comes back with a code, and leaves signed in with an account and
// a binding made on its first sign-on and reused on the next.
TEST_F(SSOTest, SignOnProvisionsBindsAndReuses) {
  Start();
  Configure();
  Reply login = Do("GET", "/sso/login");
  ASSERT_EQ(login.status, 302) << login.body;
  const std::string location = login.Header("Location");
  std::string state;
  // Pins the parameters, their order and their encoding. QuoteMeta covers the fixed part, since
  // "?", "+" and "." would otherwise act as pattern characters, and only the state is left open.
  ASSERT_TRUE(RE2::FullMatch(
      location,
      RE2::QuoteMeta(idp_.URL() + "/authorize?client_id=zelto&redirect_uri=http%3A%2F%2Fcoord.example%2Fsso%"
                                  "2Fcallback&response_type=code&scope=openid+email+profile&state=") +
          "([0-9a-f]{32})",
      &state))
      << location;
  const auto cookies = setCookiesOf(login);
  ASSERT_EQ(cookies.size(), 1u);
  std::string when;
  ASSERT_TRUE(
      RE2::FullMatch(cookies[0], "zelto_sso_state=" + state + "; Path=/; Expires=(.*); HttpOnly; SameSite=Lax", &when))
      << cookies[0];
  auto expires = base::ParseHTTPTime(when);
  ASSERT_TRUE(expires.has_value());
  // The expected life is kSSOStateSeconds, 10 * 60 = 600. The 60 either way absorbs the time
  // between the server setting the cookie and this check.
  EXPECT_NEAR(double(*expires - base::SystemClock().NowUnix()), 600.0, 60.0);

  // Here state comes before code, while SignOn sends them the other way round, so both orders are
  // covered.
  Reply back = Do("GET", "/sso/callback?state=" + state + "&code=c-1", "", {{"Cookie", "zelto_sso_state=" + state}});
  ASSERT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(back.Header("Location"), "/app");
  const auto set = setCookiesOf(back);
  // A finished sign-on sets two cookies in this order: the new session, then an empty state cookie
  // with Max-Age=0, which makes the browser drop the used state.
  ASSERT_EQ(set.size(), 2u);
  std::string sess;
  ASSERT_TRUE(
      RE2::FullMatch(set[0], "zelto_session=(zlk_[0-9a-f]{64}); Path=/; Expires=.*; HttpOnly; SameSite=Lax", &sess))
      << set[0];
  EXPECT_EQ(set[1], "zelto_sso_state=; Path=/; Max-Age=0; HttpOnly");
  // Using the session cookie proves that it works, not just that it was set. The role is "user"
  // although Configure sent an empty default role, and the project is the configured "web".
  Reply who = Do("GET", "/session", "", {{"Cookie", "zelto_session=" + sess}});
  EXPECT_THAT(who.body, HasSubstr(R"("username":"kim@example.com","role":"user")"));
  EXPECT_THAT(who.body, HasSubstr(R"("project":"web")"));

  // What the provider saw: discovery once (the callback's is the one kept),
  // the code over the back channel with the client's secret, then userinfo
  // with the access token.
  auto seen = idp_.Requests();
  // Three requests for a login and a callback: had the callback fetched discovery again there
  // would be four. The indexes below rely on this count, hence the ASSERT.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/.well-known/openid-configuration");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/token");
  EXPECT_EQ(seen[1].body,
            "client_id=zelto&client_secret=s3cret&code=c-1&grant_type=authorization_code&redirect_uri=http%3A%2F%"
            "2Fcoord.example%2Fsso%2Fcallback");
  EXPECT_EQ(seen[1].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].accept, "application/json");
  EXPECT_EQ(seen[2].path, "/userinfo");
  EXPECT_EQ(seen[2].authorization, "Bearer at-1");
  EXPECT_EQ(seen[2].accept, "application/json");

  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE username = 'kim@example.com' AND sso_only = 1 "
                  "AND display_name = 'Kim' AND project = 'web'"),
            1);
  // The binding's provider is "oidc " plus the issuer without its trailing slashes, although
  // Configure stored it with two. The key must stay the same, or people already bound would no
  // longer be recognised.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_identity i JOIN accounts a ON a.id = i.account_id WHERE "
                  "i.provider = 'oidc " +
                  idp_.URL() + "' AND i.subject = 's-1' AND a.username = 'kim@example.com'"),
            1);
  // The second sign-on finds the bound account, even under a new name and
  // an unverified address.
  idp_.Claims(R"({"sub":"s-1","email":"kim@new.example","name":"K"})");
  Reply again = SignOn();
  EXPECT_EQ(again.status, 302) << again.body;
  // With the changed address a lookup by name would have made a second account. One account and
  // one binding show that the subject was matched first.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_identity"), 1);
  // One token for each of the two sign-ons: the second adds a session and leaves the first in
  // place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE account <> ''"), 2);
}

// Which existing accounts an unbound sign-on may take. The browser learns
// only that provisioning failed; the log says why.
TEST_F(SSOTest, LinkingToAnExistingAccount) {
  Start();
  Configure();
  auto& st = *store_;
  ASSERT_TRUE(zk::store::CreateAccount(st, ctx_, "pat@example.com", "password1", "", "", "").has_value());
  ASSERT_TRUE(zk::store::CreateAccount(st, ctx_, "root@example.com", "password1", "", "admin", "").has_value());
  ASSERT_TRUE(zk::store::CreateAccount(st, ctx_, "pat", "password1", "", "", "").has_value());
  // The empty identity at the end leaves this account unbound, so a later sign-on may still link
  // to it. The same holds for "max" below.
  ASSERT_TRUE(zk::store::CreateSSOAccount(st, ctx_, "sam@example.com", "0123456789abcdef", "", "", "", {}));
  ASSERT_TRUE(zk::store::CreateSSOAccount(st, ctx_, "max", "0123456789abcdef", "", "", "", {}));
  // This account is both an admin and disabled. Its case below expects the log to give the
  // disabling as the reason.
  auto gone = zk::store::CreateAccount(st, ctx_, "gone@example.com", "password1", "", "admin", "");
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE(zk::store::SetAccountDisabled(st, ctx_, gone->ID, true).has_value());
  const std::string not_linked = "already exists and is not linked to this sign-on";
  struct Case {
    std::string name, claims;
    int status;
    std::string why;  // in the log when the status is not 302
  };
  const std::vector<Case> cases = {
      {"unverified e-mail of a password account", R"({"sub":"a","email":"pat@example.com"})", 403, not_linked},
      {"verified as text", R"({"sub":"a","email":"pat@example.com","email_verified":"true"})", 403, not_linked},
      {"a preferred username never links", R"({"sub":"b","preferred_username":"pat","email_verified":true})", 403,
       not_linked},
      {"not even to an account nobody knows the password of",
       R"({"sub":"b","preferred_username":"max","email_verified":true})", 403, not_linked},
      {"an unverified e-mail never links", R"({"sub":"e","email":"sam@example.com"})", 403, not_linked},
      {"verified e-mail of an admin", R"({"sub":"c","email":"root@example.com","email_verified":true})", 403,
       not_linked},
      {"disabled", R"({"sub":"d","email":"gone@example.com","email_verified":true})", 403, "account is disabled"},
      {"no identity", R"({"name":"Nobody"})", 403, "no identity in sso claims"},
      {"verified e-mail of a password account", R"({"sub":"a","email":"pat@example.com","email_verified":true})", 302,
       ""},
      {"a second subject for a bound account", R"({"sub":"z","email":"pat@example.com","email_verified":true})", 403,
       "account \"pat@example.com\" is bound to another sign-on identity"},
      {"verified e-mail of an account nobody knows the password of",
       R"({"sub":"e","email":"sam@example.com","email_verified":true})", 302, ""},
      {"only a subject", R"({"sub":"Subject-9"})", 302, ""},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a reason logged by an earlier case cannot satisfy the
    // check of a later one.
    testing::LogCapture log;
    idp_.Claims(c.claims);
    Reply r = SignOn();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 302) {
      EXPECT_EQ(r.body, "sso account provisioning failed\n") << c.name;
      EXPECT_TRUE(setCookiesOf(r).empty()) << c.name;
      EXPECT_THAT(log.Text(), HasSubstr("sso: callback refused (403 sso account provisioning failed)")) << c.name;
      EXPECT_THAT(log.Text(), HasSubstr(c.why)) << c.name;
    }
  }
  // Each sign-on that went through bound its subject to the account it took.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_identity i JOIN accounts a ON a.id = i.account_id WHERE "
                  "(i.subject = 'a' AND a.username = 'pat@example.com') OR (i.subject = 'e' AND a.username = "
                  "'sam@example.com') OR (i.subject = 'Subject-9' AND a.username = 'subject-9')"),
            3);
  // The query above checks the three expected pairs, and this total shows that the refused cases
  // bound nothing. The subject keeps its capitals in "Subject-9" while the account made for it is
  // "subject-9".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_identity"), 3);
  // Two links, one new account, three sessions: each in the audit log.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'sso.account-link' AND actor IN "
                  "('pat@example.com', 'sam@example.com')"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'sso.account-create' AND actor = 'subject-9' AND "
                  "target = 'oidc " +
                  idp_.URL() + " Subject-9'"),
            1);
  // Must be counted before the sign-on below, which succeeds too and would add a fourth session.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'sso.session'"), 3);
  // Once bound, the subject signs in its account whatever it is called.
  idp_.Claims(R"({"sub":"a","email":"someone@else.example"})");
  EXPECT_EQ(SignOn().status, 302);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE username = 'someone@else.example'"), 0);
}

// A name its holder chose, or one kept from before how accounts were made
// was recorded, is never taken by a sign-on; nor is a seat's name. The
// person is told why and what to do; nothing is made or bound.
TEST_F(SSOTest, NamesASignOnNeverTakes) {
  Start();
  Configure();
  auto& st = *store_;
  // Made by its holder's own sign-up, so even a verified address may not link to it. Compare
  // CreateAccount in the test above, whose accounts could be linked.
  ASSERT_TRUE(zk::store::CreateSignupAccount(st, ctx_, "sid@example.com", "password1", "").has_value());
  auto old = zk::store::CreateAccount(st, ctx_, "old@example.com", "password1", "", "", "");
  ASSERT_TRUE(old.has_value());
  {
    // Clears the origin with plain SQL to imitate an account with no record of how it was made.
    // The block closes this connection before the sign-ons begin.
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec("UPDATE accounts SET origin = '' WHERE id = ?", {old->ID}).has_value());
  }
  // One worker with a role holds several names: "reviewer-seat", "reviewer" and the combined
  // "reviewer-seat:reviewer". The cases below try each of them.
  auto reviewer = zk::store::RegisterWorker(st, ctx_, "reviewer-seat", {});
  ASSERT_TRUE(reviewer.has_value());
  ASSERT_TRUE(zk::store::SetWorkerMetadata(st, ctx_, reviewer->ID, {{"role", "reviewer"}}).has_value());
  const std::string exists = "sso account provisioning failed: an account named ";
  const std::string seat = "is the name of a registered worker, seat or role, which a sign-on never takes";
  const std::string reserved = "an address the coordinator sends its own messages to or under";
  struct Case {
    std::string name, claims, says;
    int status = 403;
  };
  const std::vector<Case> cases = {
      {"the verified address of a sign-up", R"({"sub":"a","email":"sid@example.com","email_verified":true})",
       exists + "\"sid@example.com\" exists that neither an administrator nor a sign-on made"},
      {"the verified address of an account from before",
       R"({"sub":"b","email":"old@example.com","email_verified":true})", exists + "\"old@example.com\" exists"},
      {"a preferred username naming a seat", R"({"sub":"c","preferred_username":"reviewer-seat"})",
       "\"reviewer-seat\" " + seat},
      {"a subject naming a role in capitals", R"({"sub":"Reviewer"})", "\"reviewer\" " + seat},
      {"a seat's address", R"({"sub":"d","preferred_username":"reviewer-seat:reviewer"})", seat},
      {"a preferred username that reads as the lead", R"({"sub":"e","preferred_username":"l\u0435ad"})",
       "reads as \"lead\", " + reserved, 409},
      {"a subject that reads as a system sender", R"({"sub":"fa\u0131lwatch\u034f"})",
       "reads as \"failwatch\", " + reserved, 409},
  };
  for (const Case& c : cases) {
    idp_.Claims(c.claims);
    Reply r = SignOn();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_THAT(r.body, HasSubstr(c.says)) << c.name;
    EXPECT_TRUE(setCookiesOf(r).empty()) << c.name;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_identity"), 0);
  // The two accounts are those made at the top of the test, so no refusal left a new one behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE account <> ''"), 0);
}

TEST_F(SSOTest, AnInvalidDefaultRoleRefusesNewAccounts) {
  Start();
  // Saving the unknown role succeeds, since Configure expects a 200. The role is refused only when
  // the first sign-on needs a new account, and the reason goes to the log and not to the browser.
  Configure(true, "boss");
  testing::LogCapture log;
  Reply r = SignOn();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "sso account provisioning failed\n");
  EXPECT_THAT(log.Text(), HasSubstr("invalid role \"boss\" (want user|runner|admin)"));
}

TEST_F(SSOTest, TheStateMustComeBackInTheCookie) {
  Start();
  Configure();
  struct Case {
    std::string name, target, cookie;
    int status;
    std::string body;
  };
  // The state is checked before the code: the second case lacks a code as well, yet is told about
  // the state. Two empty values are equal but do not count as a match. With state=x&state=abc the
  // first value, x, is compared with the cookie's abc and refused. The last case also shows the
  // cookie being found behind another one.
  const std::vector<Case> cases = {
      {"no cookie", "/sso/callback?state=abc&code=c", "", 400, "invalid sso state\n"},
      {"another state, no code", "/sso/callback?state=abc", "zelto_sso_state=abd", 400, "invalid sso state\n"},
      {"empty on both sides", "/sso/callback?state=&code=c", "zelto_sso_state=", 400, "invalid sso state\n"},
      {"the first state counts", "/sso/callback?state=x&state=abc&code=c", "zelto_sso_state=abc", 400,
       "invalid sso state\n"},
      {"no code", "/sso/callback?state=abc", "other=1; zelto_sso_state=abc", 400, "missing code\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    Reply r = Do("GET", c.target, "", headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Not even discovery was fetched, so a callback that fails these checks costs the provider
  // nothing.
  EXPECT_TRUE(idp_.Requests().empty());
}

// Every fault of the provider is a 502: with its reason on /sso/login,
// without it on the callback, which leaves the state cookie in place.
TEST_F(SSOTest, ProviderFaults) {
  Start();
  Configure();
  // Holds no issuer, and the callback cases below still get past discovery with it, so that field
  // is not required.
  const std::string discovery = nlohmann::json{
      {"authorization_endpoint", idp_.URL() + "/authorize"},
      {"token_endpoint", idp_.URL() + "/token"},
      {"userinfo_endpoint",
       idp_.URL() + "/userinfo"}}.dump();
  struct Login {
    std::string name;
    FakeProvider::Answer answer;
    std::string body;
  };
  // The 201 case sends a complete document and is still refused, so only the status can be at
  // fault: discovery wants exactly 200. An empty body and a non-JSON body are told apart in the
  // message.
  const std::vector<Login> logins = {
      {"discovery 404", {404, "{}"}, "sso discovery failed: oidc discovery: status 404\n"},
      {"discovery 201", {201, discovery}, "sso discovery failed: oidc discovery: status 201\n"},
      {"no endpoints", {200, R"({"issuer":"x"})"}, "sso discovery failed: oidc discovery incomplete\n"},
      {"no token endpoint",
       {200, R"({"authorization_endpoint":"http://a/"})"},
       "sso discovery failed: oidc discovery incomplete\n"},
      {"not json",
       {200, "<html>"},
       "sso discovery failed: oidc discovery decode: invalid character '<' looking for beginning of value\n"},
      {"empty", {200, ""}, "sso discovery failed: oidc discovery decode: EOF\n"},
  };
  for (const Login& c : logins) {
    idp_.Discovery(c.answer);
    Configure();  // which forgets the discovery kept
    Reply r = Do("GET", "/sso/login");
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Login sets no state cookie when it has no provider to send the browser to.
    EXPECT_TRUE(setCookiesOf(r).empty()) << c.name;
    // State and cookie match, so the request gets through the state check and fails at discovery.
    Reply cb = Do("GET", "/sso/callback?state=s&code=c", "", {{"Cookie", "zelto_sso_state=s"}});
    EXPECT_EQ(cb.status, 502) << c.name;
    EXPECT_EQ(cb.body, "sso discovery failed\n") << c.name;
  }
  // Puts a good document back and configures again, so the callback cases fail at the token or
  // userinfo step and not at discovery.
  idp_.Discovery({200, discovery});
  Configure();

  struct Callback {
    std::string name;
    FakeProvider::Answer token, userinfo;
    std::string body;
  };
  const FakeProvider::Answer good_token{200, R"({"access_token":"at-1"})"};
  const FakeProvider::Answer good_claims{200, R"({"sub":"s","email":"x@example.com"})"};
  const std::vector<Callback> callbacks = {
      {"token 400", {400, R"({"error":"invalid_grant"})"}, good_claims, "sso token exchange failed\n"},
      {"no access token", {200, R"({"token_type":"Bearer"})"}, good_claims, "sso token exchange failed\n"},
      {"token not json", {200, "x"}, good_claims, "sso token exchange failed\n"},
      {"userinfo 401", good_token, {401, "{}"}, "sso userinfo failed\n"},
      {"userinfo not json", good_token, {200, "{"}, "sso userinfo failed\n"},
      {"userinfo of the wrong shape", good_token, {200, R"({"email":7})"}, "sso userinfo failed\n"},
  };
  // Both answers are set for each case, so nothing from the case before lingers.
  for (const Callback& c : callbacks) {
    idp_.Token(c.token);
    idp_.Userinfo(c.userinfo);
    testing::LogCapture log;
    Reply r = SignOn();
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_TRUE(setCookiesOf(r).empty()) << c.name;
    // The coordinator's log says what failed, and holds no secret of the flow.
    const std::string logged = log.Text();
    // The log line holds the same text as the reply, less its newline: "sso userinfo failed\n" has
    // 20 characters and substr keeps 19. The reason follows after "): ".
    EXPECT_THAT(logged, HasSubstr("sso: callback refused (502 " + c.body.substr(0, c.body.size() - 1) + "): "))
        << c.name;
    // The client secret, the access token and the authorization code, in that order.
    for (const std::string secret : {"s3cret", "at-1", "c-1"}) {
      EXPECT_THAT(logged, ::testing::Not(HasSubstr(secret))) << c.name << ": " << logged;
    }
  }
  // A provider that names no userinfo endpoint fails at that step.
  idp_.Token(good_token);
  idp_.Userinfo(good_claims);
  // Unlike a missing token endpoint, which stops login as incomplete, a missing userinfo endpoint
  // passes discovery. SignOn gets its redirect and the token, and only then fails.
  idp_.Discovery({200, nlohmann::json{{"authorization_endpoint", idp_.URL() + "/authorize"},
                                      {"token_endpoint", idp_.URL() + "/token"}}
                           .dump()});
  Configure();
  Reply r = SignOn();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "sso userinfo failed\n");
  // Covers the whole test: no fault on the way left an account behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(SSOTest, AnUnreachableProvider) {
  const std::string url = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  Start();
  // The issuer is stored with a trailing slash, and the URL in the expected message shows it
  // dropped before the well-known path is added.
  ASSERT_EQ(Send("POST", "/sso/config", admin_, R"({"issuer":")" + url + R"(/","enabled":true})").status, 200);
  Reply r = Do("GET", "/sso/login");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "sso discovery failed: Get \"" + url + "/.well-known/openid-configuration\": connection refused\n");
}

// Each provider call ends at the client's time-out (15 s in service; short
// here), whatever the provider does.
TEST(OIDCCalls, ASlowAnswerEndsAtTheTimeout) {
  httpc::testing::FakeServer slow;
  // The stall of 30 s is far beyond the 200 ms time-out given to the client, so a call can end in
  // time only by giving up.
  const auto stall = httpc::testing::Answer::Fail(httpc::testing::Fault::Slow, std::chrono::seconds(30));
  slow.On("GET", "/.well-known/openid-configuration", stall);
  slow.On("POST", "/token", stall);
  slow.On("GET", "/userinfo", stall);
  const httpc::Client& client = httpc::SharedClient(std::chrono::milliseconds(200));
  base::Context ctx;
  std::vector<base::Error> errors;
  auto ep = oidcDiscover(ctx, client, slow.URL());
  // A call that succeeds adds an empty Error, which the ASSERT_TRUE below catches. All three calls
  // thus run before any is judged.
  errors.push_back(ep ? base::Error() : ep.error());
  // The endpoint is built by hand, because the discovery call above is expected to fail and so
  // yields none.
  auto token = oidcExchange(ctx, client, slow.URL() + "/token", "c", "s", "code", "http://r");
  errors.push_back(token ? base::Error() : token.error());
  auto claims = oidcUserInfo(ctx, client, slow.URL() + "/userinfo", "at");
  errors.push_back(claims ? base::Error() : claims.error());
  for (const base::Error& err : errors) {
    ASSERT_TRUE(err);
    // Looks for the TransportError behind the returned error and checks its reason, so the three
    // calls are judged alike whatever their message says.
    const auto* te = base::As<httpc::TransportError>(err);
    ASSERT_NE(te, nullptr) << err.Message();
    EXPECT_EQ(te->Why(), httpc::Reason::Timeout) << err.Message();
  }
  EXPECT_EQ(errors[0].Message(), "Get \"" + slow.URL() + "/.well-known/openid-configuration\": timeout");
}

TEST(OIDCCalls, RandTokensAreFreshHex) {
  auto a = randToken();
  auto b = randToken();
  // Both must hold a value before they are dereferenced below, since randToken can return an
  // error.
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // With 16 random bytes two tokens agree by chance once in 2^128, so equal values would mean that
  // the bytes are not random.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zk::api
