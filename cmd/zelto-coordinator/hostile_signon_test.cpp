// A real zelto-coordinator with authentication and its rate limit, tried as
// an attacker would at the doors people come in by: password guessing behind
// invented tokens, sign-on claims that name somebody else's account, writes a
// browser makes for another site, and SCIM calls the frame refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/ratelimit.h"
#include "coordinator_run_test.h"
#include "store/access/accounts.h"
#include "store/access/tokens.h"
#include "store/fleet/workers.h"
#include "store/store.h"

// Named, not anonymous: the unity build joins this file with the others.
namespace hostile_signon {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Long enough for any answer on a loaded machine.
constexpr auto kPatience = 10s;
constexpr const char* kClientSecret = "s3cret-of-the-client";
constexpr const char* kAccessToken = "at-never-logged";

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

std::string inventedToken(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string t = "zlk_";
  for (int i = 0; i < 64; ++i) t += hex[rng() % 16];
  return t;
}

// An OpenID provider on 127.0.0.1 whose userinfo answers the claims the
// test sets.
class FakeProvider {
 public:
  FakeProvider() {
    port_ = http_.bind_to_any_port("127.0.0.1");
    http_.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      discoveries_.fetch_add(1);
      res.set_content(R"({"authorization_endpoint":")" + URL() + R"(/authorize","token_endpoint":")" + URL() +
                          R"(/token","userinfo_endpoint":")" + URL() + R"(/userinfo"})",
                      "application/json");
    });
    http_.Post("/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"access_token":")") + kAccessToken + "\"}", "application/json");
    });
    http_.Get("/userinfo", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(claims_, "application/json");
    });
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeProvider() {
    http_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Claims(std::string json) {
    std::lock_guard lock(mu_);
    claims_ = std::move(json);
  }
  int Discoveries() const { return discoveries_.load(); }

 private:
  std::atomic<int> discoveries_{0};
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string claims_ = "{}";
};

class HostileSignOn : public zk::coordinator::testing::CoordinatorRun {
 protected:
  // Accounts as an operator and SCIM would have made them, an admin's API
  // token, and the coordinator with authentication and a rate limit of 60
  // a minute (20 at once, then one a second per bucket).
  void LaunchAuth(const std::vector<std::string>& extra = {}) {
    {
      auto st = zk::store::Store::Open(db_);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      zk::base::Context ctx;
      auto admin = zk::store::CreateToken(**st, ctx, "admin-of-test", "admin", "");
      ASSERT_TRUE(admin.has_value());
      admin_ = admin->Secret;
      ASSERT_TRUE(zk::store::CreateAccount(**st, ctx, "root", "root password 1", "", "admin", "").has_value());
      auto ann = zk::store::CreateAccount(**st, ctx, "ann", "ann password 1", "", "user", "");
      ASSERT_TRUE(ann.has_value());
      ann_id_ = ann->ID;
      ASSERT_TRUE(zk::store::CreateAccount(**st, ctx, "pat@example.com", "pat password 1", "", "", "").has_value());
      ASSERT_TRUE(zk::store::CreateSSOAccount(**st, ctx, "sam@example.com", "0123456789abcdef", "", "runner", "", {})
                      .has_value());
      auto boss = zk::store::CreateAccount(**st, ctx, "boss@example.com", "boss password 1", "", "admin", "");
      ASSERT_TRUE(boss.has_value());
      ASSERT_TRUE(zk::store::SetAccountDisabled(**st, ctx, boss->ID, true).has_value());
      // A reviewing seat, and a runner's token for seats to come.
      auto seat = zk::store::RegisterWorker(**st, ctx, "reviewer-seat", {});
      ASSERT_TRUE(seat.has_value());
      ASSERT_TRUE(zk::store::SetWorkerMetadata(**st, ctx, seat->ID, {{"role", "reviewer"}}).has_value());
      auto runner = zk::store::CreateToken(**st, ctx, "runner-of-test", "runner", "");
      ASSERT_TRUE(runner.has_value());
      runner_ = runner->Secret;
    }
    std::vector<std::string> flags = {"-auth", "-rate-limit", "60"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    Launch(flags);
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 200; }, kPatience)) << Log();
    own_origin_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  Reply Call(const std::string& method, const std::string& path, httplib::Headers headers = {},
             const std::string& body = "", const std::string& content_type = "application/json") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kPatience);
    httplib::Result r = method == "GET"      ? client.Get(path, headers)
                        : method == "DELETE" ? client.Delete(path, headers)
                        : method == "PATCH"  ? client.Patch(path, headers, body, content_type)
                                             : client.Post(path, headers, body, content_type);
    if (!r) return {};
    return {r->status, r->body, r->headers};
  }
  static httplib::Headers From(const std::string& address, httplib::Headers more = {}) {
    more.emplace("X-Forwarded-For", address);
    return more;
  }
  httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // /sso/login and the callback as the browser brings it back, from one
  // address, with the claims the provider then gives.
  Reply SignOn(const std::string& address, const std::string& claims) {
    idp_.Claims(claims);
    Reply login = Call("GET", "/sso/login", From(address));
    std::string state;
    if (login.status != 302 || !RE2::PartialMatch(login.Header("Location"), "state=([0-9a-f]{32})$", &state)) {
      ADD_FAILURE() << "no sign-on started: " << login.status << " " << login.body;
      return {};
    }
    return Call("GET", "/sso/callback?code=c-1&state=" + state,
                From(address, {{"Cookie", "zelto_sso_state=" + state}}));
  }

  void ConfigureSignOn() {
    ASSERT_EQ(Call("POST", "/sso/config", Bearer(admin_),
                   std::string(R"({"issuer":")") + idp_.URL() + R"(","clientId":"zelto","clientSecret":")" +
                       kClientSecret + R"(","redirectUrl":"http://127.0.0.1/sso/callback","enabled":true})")
                  .status,
              200);
  }
  // The session a sign-in's answer set, "" when none.
  static std::string SessionOf(const Reply& r) {
    std::string secret;
    auto [first, last] = r.headers.equal_range("Set-Cookie");
    for (auto it = first; it != last; ++it) {
      if (RE2::PartialMatch(it->second, "^zelto_session=(zlk_[0-9a-f]{64});", &secret)) return secret;
    }
    return "";
  }

  FakeProvider idp_;
  std::string admin_, runner_, ann_id_, own_origin_;
};

TEST_F(HostileSignOn, EachAttackIsRefusedAndLeavesTheStateAsItWas) {
  LaunchAuth();
  ConfigureSignOn();
  // Subject A holds pat's account through its verified address.
  ASSERT_EQ(SignOn("10.4.0.1", R"({"sub":"A","email":"pat@example.com","email_verified":true})").status, 302) << Log();
  // A session of the admin account, as the browser holds it.
  Reply root = Call("POST", "/login", From("10.3.0.1"), R"({"username":"root","password":"root password 1"})");
  ASSERT_EQ(root.status, 200) << root.body;
  const std::string session = root.body.substr(root.body.find("zlk_"), 68);
  auto cookie = [&](httplib::Headers more = {}) {
    more.emplace("Cookie", "zelto_session=" + session);
    return more;
  };
  const std::string new_admin = R"({"username":"mallory","password":"password1","role":"admin"})";
  const std::string signed_on =
      "SELECT (SELECT COUNT(*) FROM sso_identity) || '/' || (SELECT COUNT(*) FROM "
      "auth_tokens WHERE account <> '' AND revoked = 0) || '/' || (SELECT COUNT(*) FROM "
      "accounts)";
  std::mt19937_64 rng(71);

  struct Row {
    std::string name;
    std::function<Reply()> attack;
    int status;
    std::string says;
    std::string state;  // a query whose answer the refusal leaves as it was
  };
  const std::vector<Row> rows = {
      // Password guessing: a bcrypt check per try, never more than the limits allow.
      {"900 guesses at one account, each behind an invented bearer token",
       [&] {
         Reply last, refused;
         int checked = 0;
         const auto start = Clock::now();
         for (int i = 0; i < 900; ++i) {
           last = Call("POST", "/login", From("10.1.0.1", Bearer(inventedToken(rng))),
                       R"({"username":"ann","password":"guess )" + std::to_string(i) + R"("})");
           EXPECT_TRUE(last.status == 401 || last.status == 429) << last.status << " " << last.body;
           checked += last.status == 401 ? 1 : 0;
           if (last.status == 429 && refused.status == 0) refused = last;
         }
         const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
         EXPECT_GE(checked, 1);
         EXPECT_LE(checked, zk::api::kLoginBurst + seconds / zk::api::kLoginRefill.count() + 1) << seconds << " s";
         return refused;  // the first refusal: each bucket is spent long before the last try
       },
       429, "too many login attempts for this username", signed_on},
      {"300 usernames from one address, each behind an invented bearer token",
       [&] {
         Reply last, refused;
         int checked = 0;
         const auto start = Clock::now();
         for (int i = 0; i < 300; ++i) {
           last = Call("POST", "/login", From("10.1.0.2", Bearer(inventedToken(rng))),
                       R"({"username":"user-)" + std::to_string(i) + R"(","password":"password1"})");
           checked += last.status == 401 ? 1 : 0;
           if (last.status == 429 && refused.status == 0) refused = last;
         }
         const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
         EXPECT_LE(checked, 20 + seconds + 1) << seconds << " s";  // the address's burst, then one a second
         return refused;  // the first refusal: each bucket is spent long before the last try
       },
       429, "rate limit exceeded", signed_on},
      {"one guess at one username from each of 60 addresses",
       [&] {
         Reply last, refused;
         int checked = 0;
         for (int i = 0; i < 60; ++i) {
           last = Call("POST", "/login", From("10.2.0." + std::to_string(i)),
                       R"({"username":" PAT@example.com","password":"guess"})");
           checked += last.status == 401 ? 1 : 0;
           if (last.status == 429 && refused.status == 0) refused = last;
         }
         EXPECT_LE(checked, zk::api::kLoginBurst + 1);
         return refused;  // the first refusal: each bucket is spent long before the last try
       },
       429, "too many login attempts for this username", signed_on},
      // Sign-on claims that name an account somebody else holds or set up.
      {"OIDC subject B with the verified address of the account bound to A",
       [&] { return SignOn("10.4.0.2", R"({"sub":"B","email":"pat@example.com","email_verified":true})"); }, 403,
       "sso account provisioning failed", signed_on},
      {"an unverified address of a SCIM-made account",
       [&] { return SignOn("10.4.0.3", R"({"sub":"C","email":"sam@example.com"})"); }, 403,
       "sso account provisioning failed", signed_on},
      {"a preferred username naming a SCIM-made account",
       [&] {
         return SignOn("10.4.0.4", R"({"sub":"D","preferred_username":"sam@example.com","email_verified":true})");
       },
       403, "sso account provisioning failed", signed_on},
      {"a preferred username naming a password account",
       [&] { return SignOn("10.4.0.5", R"({"sub":"E","preferred_username":"ann"})"); }, 403,
       "sso account provisioning failed", signed_on},
      {"the verified address of a disabled admin",
       [&] {
         Reply r = SignOn("10.4.0.6", R"({"sub":"F","email":"boss@example.com","email_verified":true})");
         EXPECT_EQ(r.body, "sso account provisioning failed\n");
         return r;
       },
       403, "sso account provisioning failed", signed_on},
      // Writes another site makes the browser send with its session cookie.
      {"an admin account made from another site",
       [&] {
         return Call("POST", "/accounts", cookie({{"Origin", "http://evil.example"}}), new_admin);
       },
       403, "must come from this coordinator's own pages", "SELECT COUNT(*) FROM accounts"},
      {"an admin account made from another port of the same host",
       [&] {
         return Call("POST", "/accounts", cookie({{"Origin", "http://127.0.0.1:1"}}), new_admin);
       },
       403, "must come from this coordinator's own pages", "SELECT COUNT(*) FROM accounts"},
      {"an admin account made with neither Origin nor Referer",
       [&] { return Call("POST", "/accounts", cookie(), new_admin); }, 403,
       "must come from this coordinator's own pages", "SELECT COUNT(*) FROM accounts"},
      {"an admin account made with another site's Referer",
       [&] {
         return Call("POST", "/accounts", cookie({{"Referer", "http://evil.example/page"}}), new_admin);
       },
       403, "must come from this coordinator's own pages", "SELECT COUNT(*) FROM accounts"},
      {"an account deleted from another site",
       [&] {
         return Call("DELETE", "/accounts/" + ann_id_, cookie({{"Origin", "http://evil.example"}}));
       },
       403, "must come from this coordinator's own pages", "SELECT COUNT(*) FROM accounts"},
      {"a sign-out forced from another site",
       [&] {
         return Call("POST", "/logout", cookie({{"Origin", "http://evil.example"}}));
       },
       403, "must come from this coordinator's own pages", signed_on},
      {"an admin account posted as text/plain",
       [&] {
         return Call("POST", "/accounts", cookie({{"Origin", own_origin_}}), new_admin, "text/plain");
       },
       415, "takes application/json", "SELECT COUNT(*) FROM accounts"},
      {"an admin account posted as a form",
       [&] {
         return Call("POST", "/accounts", cookie({{"Origin", own_origin_}}), new_admin,
                     "application/x-www-form-urlencoded");
       },
       415, "takes application/json", "SELECT COUNT(*) FROM accounts"},
      // SCIM refusals of the frame.
      {"a SCIM user made with an invented token",
       [&] {
         return Call("POST", "/scim/v2/Users", From("10.5.0.1", Bearer(inventedToken(rng))), R"({"userName":"eve"})",
                     "application/scim+json");
       },
       401, R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"401",)",
       "SELECT COUNT(*) FROM accounts"},
      {"a SCIM patch whose operations are an object",
       [&] {
         Reply r = Call("PATCH", "/scim/v2/Users/" + ann_id_, Bearer(admin_), R"({"Operations":{}})",
                        "application/scim+json");
         EXPECT_THAT(r.body, Not(HasSubstr("api.")));
         EXPECT_THAT(r.body, Not(HasSubstr("anonymous")));
         return r;
       },
       400, R"("status":"400","detail":"attribute \"Operations\" may not be an object")",
       "SELECT COUNT(*) FROM accounts WHERE disabled = 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = Scalar(row.state);
    const Reply r = row.attack();
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(row.says));
    if (r.status == 429) {
      EXPECT_FALSE(r.Header("Retry-After").empty());
    }
    EXPECT_EQ(Scalar(row.state), before);
  }
  EXPECT_EQ(Scalar("SELECT group_concat(i.subject) FROM sso_identity i JOIN accounts a ON a.id = i.account_id "
                   "WHERE a.username = 'pat@example.com'"),
            "A");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accounts WHERE username IN ('mallory', 'e', 'sam@example.com') AND "
                   "id IN (SELECT account_id FROM sso_identity)"),
            "0");

  // The coordinator's log says why each sign-on failed, with no secret of
  // the flow in it.
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("sso: callback refused (403 sso account provisioning failed)"));
  EXPECT_THAT(log, HasSubstr("account is disabled"));
  EXPECT_THAT(log, HasSubstr("is bound to another sign-on identity"));
  EXPECT_THAT(log, Not(HasSubstr(kClientSecret)));
  EXPECT_THAT(log, Not(HasSubstr(kAccessToken)));

  // What the refusals do not refuse still goes through.
  EXPECT_EQ(Call("POST", "/accounts", cookie({{"Origin", own_origin_}}),
                 R"({"username":"from-our-page","password":"password1"})")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/accounts", cookie({{"Referer", own_origin_ + "/app"}}),
                 R"({"username":"from-our-page-2","password":"password1"})")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/accounts", Bearer(admin_), R"({"username":"by-bearer","password":"password1"})").status,
            200);
  EXPECT_EQ(
      Call("POST", "/accounts", Bearer(admin_), R"({"username":"by-bearer-2","password":"password1"})", "text/plain")
          .status,
      200);
  EXPECT_EQ(SignOn("10.4.0.7", R"({"sub":"A","email":"someone@else.example"})").status, 302);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE actor = 'pat@example.com' AND action = 'sso.session'"), "2");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE actor = 'pat@example.com' AND action = 'sso.account-link'"),
            "1");
}

// A sign-up under a person's address holds no door to the person's sign-on:
// the sign-on is refused and told what to do, and once an admin removed the
// sign-up, the person's own account (promoted to admin) is nothing the
// sign-up's password opens. Anonymous sign-on starts meanwhile read the
// provider's discovery once.
TEST_F(HostileSignOn, ASignUpUnderAPersonsAddressNeverTakesTheirSignOn) {
  LaunchAuth({"-allow-signup"});
  ConfigureSignOn();
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(Call("GET", "/sso/login", From("10.7.0." + std::to_string(i))).status, 302);
  }
  EXPECT_EQ(idp_.Discoveries(), 1);

  const std::string mallory = R"({"username":"Victim@Example.com","password":"mallory pass 1"})";
  const std::string mallory_login = R"({"username":"victim@example.com","password":"mallory pass 1"})";
  ASSERT_EQ(Call("POST", "/signup", From("10.6.0.1"), mallory).status, 200);
  const std::string victim = R"({"sub":"V","email":"victim@example.com","email_verified":true,"name":"Vic"})";
  Reply refused = SignOn("10.6.0.2", victim);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "sso account provisioning failed: an account named \"victim@example.com\" exists that neither an "
            "administrator nor a sign-on made, and a sign-on never takes it; sign in with its password, or ask an "
            "administrator to remove it so that signing on makes your own\n");
  EXPECT_EQ(SessionOf(refused), "");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sso_identity"), "0");

  // The admin removes the sign-up; the person's sign-on makes their own
  // account, which the admin promotes.
  const std::string signup_id = Scalar("SELECT id FROM accounts WHERE username = 'victim@example.com'");
  ASSERT_EQ(Call("DELETE", "/accounts/" + signup_id, Bearer(admin_)).status, 204);
  Reply person = SignOn("10.6.0.2", victim);
  ASSERT_EQ(person.status, 302) << person.body;
  EXPECT_NE(SessionOf(person), "");
  const std::string person_id = Scalar(
      "SELECT a.id FROM accounts a JOIN sso_identity i ON i.account_id = a.id WHERE i.subject = 'V' AND "
      "a.username = 'victim@example.com'");
  ASSERT_FALSE(person_id.empty());
  ASSERT_EQ(Call("POST", "/accounts/" + person_id + "/role", Bearer(admin_), R"({"role":"admin"})").status, 204);

  // The sign-up's password opens nothing, and the name is not to be had again.
  EXPECT_EQ(Call("POST", "/login", From("10.6.0.3"), mallory_login).status, 401);
  Reply again = Call("POST", "/signup", From("10.6.0.4"), mallory);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "username \"victim@example.com\" is taken\n");
  EXPECT_EQ(Call("POST", "/login", From("10.6.0.5"), mallory_login).status, 401);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM auth_tokens WHERE account = '" + signup_id + "'"),
            Scalar("SELECT COUNT(*) FROM auth_tokens WHERE account = '" + signup_id + "' AND revoked = 1"));
  EXPECT_EQ(Scalar("SELECT role || ' ' || origin FROM accounts WHERE id = '" + person_id + "'"), "admin sso");
}

// A seat's name speaks for the seat: neither a sign-on nor a sign-up takes
// it, and a session whose name a sign-on chose sends as itself only while no
// registered worker, seat or role has that name. A name an admin gave still
// sends as the seat of that name.
TEST_F(HostileSignOn, ASeatsNameSpeaksOnlyForTheSeat) {
  LaunchAuth({"-allow-signup"});
  ConfigureSignOn();
  const std::string seat = "is the name of a registered worker, seat or role, which a sign-on never takes";
  struct Refused {
    std::string claims, says;
  };
  for (const Refused& c : std::vector<Refused>{
           {R"({"sub":"R1","preferred_username":"reviewer-seat"})", "\"reviewer-seat\" " + seat},
           {R"({"sub":"R2","preferred_username":"Reviewer"})", "\"reviewer\" " + seat},
           {R"({"sub":"R3","email":"reviewer-seat:reviewer"})", "\"reviewer-seat:reviewer\" " + seat},
       }) {
    Reply r = SignOn("10.8.0.1", c.claims);
    EXPECT_EQ(r.status, 403) << c.claims;
    EXPECT_THAT(r.body, HasSubstr(c.says)) << c.claims;
    EXPECT_EQ(SessionOf(r), "") << c.claims;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM accounts WHERE username LIKE 'reviewer%'"), "0");

  auto send = [&](const std::string& session, const std::string& sender) {
    return Call("POST", "/messages", Bearer(session),
                R"({"sender":")" + sender + R"(","recipient":"all","body":"merge it"})");
  };
  const std::string forbidden = "forbidden: sender \"";
  // A sign-up named as the seat is refused as a sign-on is.
  Reply up = Call("POST", "/signup", From("10.8.0.2"), R"({"username":"reviewer-seat","password":"mallory pass 1"})");
  EXPECT_EQ(up.status, 403) << up.body;
  EXPECT_THAT(up.body, HasSubstr("\"reviewer-seat\" is the name of a registered worker, seat or role, which a sign-up "
                                 "never takes"));
  EXPECT_EQ(SessionOf(up), "");
  // A sign-on sends as itself until a seat of its name registers.
  Reply casey = SignOn("10.8.0.3", R"({"sub":"C","preferred_username":"casey"})");
  ASSERT_EQ(casey.status, 302) << casey.body;
  EXPECT_EQ(send(SessionOf(casey), "casey").status, 200);
  ASSERT_EQ(Call("POST", "/workers/register", Bearer(runner_), R"({"name":"casey"})").status, 200);
  Reply late = send(SessionOf(casey), "casey");
  EXPECT_EQ(late.status, 403);
  EXPECT_THAT(late.body, HasSubstr(forbidden + "casey\""));
  // An admin-made account named as a seat sends as it.
  ASSERT_EQ(Call("POST", "/workers/register", Bearer(runner_), R"({"name":"ann"})").status, 200);
  Reply ann = Call("POST", "/login", From("10.8.0.4"), R"({"username":"ann","password":"ann password 1"})");
  ASSERT_EQ(ann.status, 200);
  EXPECT_EQ(send(SessionOf(ann), "ann").status, 200);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM messages WHERE sender IN ('reviewer-seat')"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM messages WHERE sender IN ('casey', 'ann')"), "2");
}

}  // namespace hostile_signon
