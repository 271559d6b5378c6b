/*
 * Sends HTTP requests for the account and session routes to a test server with authentication on
 * and checks the status, the body and the cookies they bring back. The fixture mints an admin
 * token, creates accounts with it through the admin route, logs in as them and replays the
 * returned secret as a cookie or a bearer token. Each such test calls Start before its first
 * request, and some change the options with Restart midway. A few reach under the routes, into the
 * store or the database file, to mint tokens or force a failure. The last two tests need no server
 * and call the cookie, origin and content type helpers directly.
 */
#include "store/access/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/cookies_internal.h"
#include "api/testserver_test.h"
#include "base/format.h"
#include "store/access/tokens.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using testing::Reply;
using testing::ServerTest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names are matched in any letter case, as HTTP defines them, and repeats are kept in
// order, so a test can tell no cookie, one cookie and several apart.
std::vector<std::string> setCookies(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), "Set-Cookie") == 0) out.push_back(v);
  }
  return out;
}

class AccountsTest : public ServerTest {
 protected:
  // Authentication is switched on here, ahead of the Start that each test calls itself, so the
  // server comes up with it.
  void SetUp() override {
    ServerTest::SetUp();
    options_.AuthEnabled = true;
    admin_ = Token("admin");
  }

  // Adds no credential of its own, unlike Admin and WithCookie, so it suits the public routes and
  // lets a test pass a broken credential in headers.
  Reply Post(const std::string& target, const std::string& body, const Headers& headers = {}) {
    return testing::RawRequest(port_, "POST", target, headers, body);
  }
  Reply Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(method, target, admin_, body);
  }
  // As a browser on one of the coordinator's pages sends it: a write names
  // the page's origin.
  Reply WithCookie(const std::string& method, const std::string& target, const std::string& secret) {
    // Another cookie stands first, so the server has to pick its own out of a list: for the secret
    // abc the header reads "theme=dark; zelto_session=abc".
    Headers headers = {{"Cookie", "theme=dark; zelto_session=" + secret}};
    // The origin check compares the whole origin, port included, so this value has to agree with
    // the Host header the request carries, or each write here would be a 403.
    if (method != "GET") headers.emplace_back("Origin", "http://127.0.0.1");
    return testing::RawRequest(port_, method, target, headers);
  }
  // The account, made through the admin route.
  std::string MakeAccount(const std::string& body) {
    Reply r = Admin("POST", "/accounts", body);
    // EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a function
    // with a result. After a refusal the plain text body makes parse throw, which fails the test
    // as well.
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).value("id", "");
  }
  // A login's token, through the route.
  std::string Login(const std::string& user, const std::string& password) {
    // The body is joined without JSON escaping, so the name and password passed in must hold no
    // quote or backslash.
    Reply r = Post("/login", R"({"username":")" + user + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    // A refused login gives an empty string and is not parsed, since its body is plain text.
    return r.status == 200 ? nlohmann::json::parse(r.body).value("token", "") : "";
  }

  // Minted once in SetUp. No test logs out with it, so Admin keeps working to the end of each.
  std::string admin_;
};

// An account created with blanks and capitals logs in by its trimmed
// lower-case name; the cookie carries exactly the expected attributes and the
// session names the account until logout.
TEST_F(AccountsTest, LoginSessionCookieAndLogout) {
  Start();
  MakeAccount(R"({"username":"  Alice ","password":"password1","displayName":"Alice A."})");
  // A broken bearer token on a public route is ignored.
  Reply in = Post("/login", R"({"username":"ALICE","password":"password1"})", {{"Authorization", "Bearer junk"}});
  ASSERT_EQ(in.status, 200) << in.body;
  auto body = nlohmann::json::parse(in.body);
  const std::string token = body["token"];
  const int64_t expires = body["expires"];
  // The token and expiry differ on each run, so they are read back and put into the expected text;
  // the comparison then pins the field order and the closing newline.
  EXPECT_EQ(in.body, R"({"token":")" + token + R"(","expires":)" + std::to_string(expires) +
                         R"(,"username":"alice","displayName":"Alice A.","role":"user"})" + "\n");
  // The prefix and 64 lower-case hex digits make 68 characters, and the digits stand for 32 bytes.
  EXPECT_THAT(token, ::testing::MatchesRegex("zlk_[0-9a-f]{64}"));
  // The cookie's Expires is the same instant as expires in the body, written as an HTTP date, so
  // the browser drops the cookie when the session runs out. Comparing whole vectors also proves
  // that exactly one cookie is set.
  EXPECT_EQ(setCookies(in), std::vector<std::string>{"zelto_session=" + token + "; Path=/; Expires=" +
                                                     base::FormatHTTPTime(expires) + "; HttpOnly; SameSite=Lax"});
  const int64_t now = base::SystemClock().NowUnix();
  // 28800 is kSessionSeconds, eight hours. The clock is read after the login, so the remainder
  // cannot be larger, and a minute is allowed for a slow run: a session opened at 100000 and
  // looked at by 100002 has 28798 seconds left.
  EXPECT_LE(expires - now, 28800);
  EXPECT_GE(expires - now, 28800 - 60);

  Reply who = WithCookie("GET", "/session", token);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body,
            R"({"username":"alice","role":"user","expires":)" + std::to_string(expires) + R"(,"project":""})" + "\n");
  Reply listed = Admin("GET", "/accounts");
  // The first row is alice and not the admin: the credential from SetUp is a token without an
  // account, so it is not listed.
  EXPECT_EQ(nlohmann::json::parse(listed.body)[0]["username"], "alice");

  // Another site cannot sign the browser out: the session stays.
  Reply forged = testing::RawRequest(port_, "POST", "/logout",
                                     {{"Cookie", "zelto_session=" + token}, {"Origin", "http://x.test"}});
  // The cookie itself is good, so this refusal rests on the Origin alone, and the GET after it
  // shows that nothing was revoked on the way.
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(WithCookie("GET", "/session", token).status, 200);

  Reply out = WithCookie("POST", "/logout", token);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  // Max-Age=0 makes a browser delete the cookie at once. The path has to be the one the login
  // used, since a browser takes the same name under another path for a different cookie.
  EXPECT_EQ(setCookies(out), std::vector<std::string>{"zelto_session=; Path=/; Max-Age=0; HttpOnly"});
  // The old secret is replayed as by a client that kept its cookie: the session has to be over on
  // the server, not just in the browser.
  Reply gone = WithCookie("GET", "/session", token);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "not authenticated\n");
}

// A wrong password, an unknown name and a disabled account must give the same status and text, or
// the answer would tell a caller which accounts exist. A body that does not parse may differ,
// since its 400 says nothing about an account.
TEST_F(AccountsTest, EveryLoginRefusalLooksTheSame) {
  Start();
  const std::string id = MakeAccount(R"({"username":"bob","password":"password1"})");
  MakeAccount(R"({"username":"carl","password":"password1"})");
  // Bob is disabled and later sends his right password, so only the disabled flag can refuse him.
  // Carl stays enabled for the wrong password case.
  ASSERT_EQ(Admin("POST", "/accounts/" + id + "/disable", R"({"disabled":true})").status, 204);
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  };
  // The two 400 texts tell an empty body from one that breaks off: nothing at all is EOF, while
  // "{" opens an object that never closes and is an unexpected EOF.
  const std::vector<Case> cases = {
      {"not json", "{", 400, "unexpected EOF\n"},
      {"empty body", "", 400, "EOF\n"},
      {"wrong password", R"({"username":"carl","password":"password2"})", 401, "invalid username or password\n"},
      {"unknown user", R"({"username":"nobody","password":"password1"})", 401, "invalid username or password\n"},
      {"disabled", R"({"username":"bob","password":"password1"})", 401, "invalid username or password\n"},
  };
  for (const Case& c : cases) {
    Reply r = Post("/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
    EXPECT_TRUE(setCookies(r).empty()) << c.name;
  }
}

// A session that cannot be minted after a correct password is a 500 and
// sets no cookie.
TEST_F(AccountsTest, AFailedMintSetsNoCookie) {
  Start();
  MakeAccount(R"({"username":"dora","password":"password1"})");
  // A second connection to the server's database file plants a trigger that aborts each insert
  // into auth_tokens. It comes after the account and the admin token are made, so the login passes
  // its password check and fails only when the session is stored.
  zk::store::Db d(dir_ + "/zelto.db");
  ASSERT_TRUE(d.Exec("CREATE TRIGGER no_sessions BEFORE INSERT ON auth_tokens BEGIN SELECT RAISE(ABORT, 'full'); END")
                  .has_value());
  Reply r = Post("/login", R"({"username":"dora","password":"password1"})");
  EXPECT_EQ(r.status, 500);
  // The text is the step that failed followed by the trigger's own message, which is "full".
  EXPECT_EQ(r.body, "create session token: full\n");
  EXPECT_TRUE(setCookies(r).empty());
}

// Signup follows the AllowSignup option, so the test begins with a server that refuses and
// restarts it with the option on. A signup that succeeds also signs the new account in: its token
// and cookie work at once.
TEST_F(AccountsTest, SignupOnlyWhenAllowed) {
  Start();
  // Refused before the body is read.
  Reply off = Post("/signup", "{");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, "self-signup is disabled\n");
  Restart([](ServerOptions& o) { o.AllowSignup = true; });
  // The same broken body now gets a 400. Had it been parsed ahead of the option, the first request
  // would have been answered this way too.
  Reply bad = Post("/signup", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "unexpected EOF\n");
  // Seven characters, one short of the limit.
  Reply short_pw = Post("/signup", R"({"username":"eve","password":"1234567"})");
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.body, "password must be at least 8 characters\n");
  // Eight bytes, though fewer characters.
  Reply ok = Post("/signup", R"({"username":"Eve","password":"ééé12","displayName":"Eve"})");
  // Each é takes two bytes in UTF-8, so the password has 3 x 2 + 2 = 8 bytes in 5 characters, and
  // the byte count is what is compared.
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = nlohmann::json::parse(ok.body);
  const std::string token = body["token"];
  // Unlike the login of alice, this answer has no displayName although the request gave one, and
  // the role is user without the request naming any.
  EXPECT_EQ(ok.body, R"({"token":")" + token + R"(","expires":)" + std::to_string(int64_t(body["expires"])) +
                         R"(,"username":"eve","role":"user"})" + "\n");
  ASSERT_EQ(setCookies(ok).size(), 1u);
  EXPECT_TRUE(setCookies(ok)[0].starts_with("zelto_session=" + token + "; Path=/; Expires="));
  // The name is lower-cased before it is compared, so EVE collides with the eve made above, and
  // the message quotes the lower-case form.
  Reply taken = Post("/signup", R"({"username":"EVE","password":"password1"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, "username \"eve\" is taken\n");
  EXPECT_EQ(WithCookie("GET", "/session", token).status, 200);
}

// GET /session and POST /logout act on whatever credential authenticated:
// an API token as well as a session, with authentication on or off.
TEST_F(AccountsTest, SessionAndLogoutWithAnAPIToken) {
  Start();
  auto seat = zk::store::CreateToken(*store_, ctx_, "ci-bot", "runner", "proj");
  ASSERT_TRUE(seat.has_value());
  Reply who = Send("GET", "/session", seat->Secret, "");
  // The token was made without an expiry, which is answered as expires 0 and not by leaving the
  // field out. Its name stands in for the username.
  EXPECT_EQ(who.body, R"({"username":"ci-bot","role":"runner","expires":0,"project":"proj"})"
                      "\n");
  // A token an admin granted privileged capabilities says which.
  auto reviewer = zk::store::CreateTokenWithCaps(*store_, ctx_, "rev", "runner", "", {"can-review"});
  ASSERT_TRUE(reviewer.has_value());
  // The caps key is left out when there are none, as in the answer for ci-bot above.
  EXPECT_EQ(Send("GET", "/session", reviewer->Secret, "").body,
            R"({"username":"rev","role":"runner","expires":0,"project":"","caps":["can-review"]})"
            "\n");
  Reply none = Send("GET", "/session", "", "");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "not authenticated\n");
  // Logout without any credential is still a 204 that clears the cookie, so a browser whose
  // session is already dead can get rid of it.
  Reply bare = Send("POST", "/logout", "", "");
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(setCookies(bare), std::vector<std::string>{"zelto_session=; Path=/; Max-Age=0; HttpOnly"});
  EXPECT_EQ(Send("POST", "/logout", seat->Secret, "").status, 204);
  // Asked directly, the store calls the secret revoked: logging out with an API token ends the
  // token itself, so its holder needs a new one.
  EXPECT_EQ(zk::store::Authenticate(*store_, ctx_, seat->Secret).error().Message(), "token revoked");

  // Without authentication no principal is attached: the handlers read the
  // credential themselves.
  Restart([](ServerOptions& o) { o.AuthEnabled = false; });
  auto other = zk::store::CreateToken(*store_, ctx_, "other", "user", "");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(Send("GET", "/session", other->Secret, "").body,
            R"({"username":"other","role":"user","expires":0,"project":""})"
            "\n");
  EXPECT_EQ(Send("POST", "/logout", other->Secret, "").status, 204);
  // The 401 proves that the logout before it found and revoked the credential by itself, with no
  // principal attached to the request.
  EXPECT_EQ(Send("GET", "/session", other->Secret, "").status, 401);
  // A credential that fails is ignored.
  EXPECT_EQ(Send("POST", "/logout", "junk", "").status, 204);
}

// The order of the steps matters: the list is empty at first, the refusals must then create
// nothing, and the later count of exactly two accounts depends on both.
TEST_F(AccountsTest, AccountAdministration) {
  Start();
  Reply empty = Admin("GET", "/accounts");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string want;
  };
  // An unknown account is a 400 with the store's error for disable and role, but a 404 with a
  // fixed text for delete. The body is judged before the account is looked up: ghost with the body
  // x gets the JSON error, and ghost with the role root gets the role error.
  const std::vector<Case> refusals = {
      {"create not json", "POST", "/accounts", "[", 400, "unexpected EOF\n"},
      {"create bad role", "POST", "/accounts", R"({"username":"x","password":"password1","role":"boss"})", 400,
       "invalid role \"boss\" (want user|runner|admin)\n"},
      {"create no name", "POST", "/accounts", R"({"username":"  ","password":"password1"})", 400,
       "username is required\n"},
      {"disable unknown", "POST", "/accounts/ghost/disable", R"({"disabled":true})", 400,
       "set account disabled \"ghost\": sql: no rows in result set\n"},
      {"disable not json", "POST", "/accounts/ghost/disable", "x", 400,
       "invalid character 'x' looking for beginning of value\n"},
      {"role unknown", "POST", "/accounts/ghost/role", R"({"role":"user"})", 400,
       "set account role \"ghost\": sql: no rows in result set\n"},
      {"role invalid", "POST", "/accounts/ghost/role", R"({"role":"root"})", 400,
       "invalid role \"root\" (want user|runner|admin)\n"},
      {"delete unknown", "DELETE", "/accounts/ghost", "", 404, "account not found\n"},
  };
  for (const Case& c : refusals) {
    Reply r = Admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }

  Reply made = Admin("POST", "/accounts",
                     R"({"username":"Zoe","password":"password1","displayName":"Z","role":"runner","project":"p"})");
  ASSERT_EQ(made.status, 200);
  auto zoe = nlohmann::json::parse(made.body);
  const std::string id = zoe["id"];
  // The whole body is compared, so it also proves that the password is not echoed. The id and
  // creation time are read back because they change from run to run.
  EXPECT_EQ(made.body, R"({"id":")" + id + R"(","username":"zoe","displayName":"Z","role":"runner","project":"p",)" +
                           R"("created":)" + std::to_string(int64_t(zoe["created"])) + R"(,"disabled":false})" + "\n");
  MakeAccount(R"({"username":"amy","password":"password1"})");
  auto list = nlohmann::json::parse(Admin("GET", "/accounts").body);
  ASSERT_EQ(list.size(), 2u);
  // The list is not in order of creation: amy was made after zoe and comes first.
  EXPECT_EQ(list[0]["username"], "amy");
  EXPECT_EQ(list[1]["username"], "zoe");

  // Disabling ends the open sessions at once; enabling restores none.
  const std::string sess = Login("zoe", "password1");
  // Shows that the session was live before the disabling, so the 401 further down can be put down
  // to it.
  ASSERT_EQ(WithCookie("GET", "/session", sess).status, 200);
  EXPECT_EQ(Admin("POST", "/accounts/" + id + "/disable", R"({"disabled":true})").status, 204);
  Reply after = WithCookie("GET", "/session", sess);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "not authenticated\n");
  EXPECT_EQ(Admin("POST", "/accounts/" + id + "/disable", R"({"disabled":false})").status, 204);
  EXPECT_EQ(WithCookie("GET", "/session", sess).status, 401);
  // The password outlives the disabling, so zoe can log in afresh; this second session is there
  // for the delete to end.
  const std::string again = Login("zoe", "password1");
  EXPECT_EQ(Admin("DELETE", "/accounts/" + id).status, 204);
  EXPECT_EQ(WithCookie("GET", "/session", again).status, 401);
  // A repeated delete finds no account and is a 404, not another 204.
  EXPECT_EQ(Admin("DELETE", "/accounts/" + id).status, 404);
}

// A demoted account keeps none of the privileges it lost: its admin session
// is refused, while the user session it had before the raise stays.
TEST_F(AccountsTest, ADemotionEndsTheSessionsAboveTheNewRole) {
  Start();
  const std::string id = MakeAccount(R"({"username":"hal","password":"password1"})");
  // A demotion judges sessions by the role they were opened with, so the test needs two: this one
  // from before the raise and admin_sess from after it.
  const std::string user_sess = Login("hal", "password1");
  ASSERT_EQ(Admin("POST", "/accounts/" + id + "/role", R"({"role":"admin"})").status, 204);
  const std::string admin_sess = Login("hal", "password1");
  // Listing the accounts is the probe for admin rights: it answers this session now and must
  // refuse it after the demotion.
  EXPECT_EQ(Send("GET", "/accounts", admin_sess, "").status, 200);
  EXPECT_EQ(WithCookie("GET", "/session", user_sess).status, 200);

  ASSERT_EQ(Admin("POST", "/accounts/" + id + "/role", R"({"role":"user"})").status, 204);
  Reply refused = Send("GET", "/accounts", admin_sess, "");
  // A 401 for a revoked credential and not a 403 for too low a role: the session was ended, not
  // carried on with fewer rights.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "unauthorized: token revoked\n");
  EXPECT_EQ(WithCookie("GET", "/session", admin_sess).status, 401);
  Reply kept = WithCookie("GET", "/session", user_sess);
  EXPECT_EQ(kept.status, 200);
  EXPECT_THAT(kept.body, ::testing::HasSubstr(R"("role":"user")"));
}

// A request is from our own origin when its Origin, or its Referer if there is no Origin, names
// the scheme, host and port it was sent to, in any letter case. With the Host coord.example:7000
// over plain HTTP, port 7001 or https fails. Whatever cannot be settled counts as foreign: no
// Host, neither header, or an Origin of null.
TEST(Cookies, OwnOriginAndJSONBodies) {
  struct Case {
    // The peer's address decides whether X-Forwarded-Proto counts. From the loopback address,
    // where a proxy on the same machine connects, it does; from a remote peer, which could write
    // anything there, it is ignored. The last two cases send the same headers and differ in this
    // alone.
    std::string name, remote;
    Headers headers;
    bool own;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"same origin", "192.0.2.1", {{"Host", "coord.example:7000"}, {"Origin", "http://coord.example:7000"}}, true},
      {"any case", "192.0.2.1", {{"Host", "Coord.Example:7000"}, {"Origin", "HTTP://coord.example:7000"}}, true},
      {"another site", "192.0.2.1", {{"Host", "coord.example:7000"}, {"Origin", "http://evil.example"}}, false},
      {"another port", "192.0.2.1", {{"Host", "coord.example:7000"}, {"Origin", "http://coord.example:7001"}}, false},
      {"another scheme", "192.0.2.1", {{"Host", "coord.example"}, {"Origin", "https://coord.example"}}, false},
      {"opaque origin", "192.0.2.1", {{"Host", "coord.example"}, {"Origin", "null"}}, false},
      {"a prefix of ours", "192.0.2.1", {{"Host", "coord.example"}, {"Origin", "http://coord.example.evil"}}, false},
      {"neither header", "192.0.2.1", {{"Host", "coord.example"}}, false},
      {"no host", "192.0.2.1", {{"Origin", "http://coord.example"}}, false},
      {"referer of our page", "192.0.2.1", {{"Host", "coord.example"}, {"Referer", "http://coord.example/app?x=1"}}, true},
      {"referer of a bare origin", "192.0.2.1", {{"Host", "coord.example"}, {"Referer", "http://coord.example"}}, true},
      {"referer elsewhere", "192.0.2.1", {{"Host", "coord.example"}, {"Referer", "http://coord.example.evil/"}}, false},
      {"origin decides over referer", "192.0.2.1",
       {{"Host", "coord.example"}, {"Origin", "http://evil.example"}, {"Referer", "http://coord.example/"}}, false},
      {"https behind a local proxy", "127.0.0.1",
       {{"Host", "coord.example"}, {"X-Forwarded-Proto", "https"}, {"Origin", "https://coord.example"}}, true},
      {"a remote peer names no scheme", "192.0.2.1",
       {{"Host", "coord.example"}, {"X-Forwarded-Proto", "https"}, {"Origin", "https://coord.example"}}, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A fresh request for each case keeps headers from leaking into the next, which the cases
    // without a Host or an Origin depend on.
    httpd::Request raw;
    raw.RemoteAddr = c.remote;
    for (const auto& [k, v] : c.headers) raw.AddHeader(k, v);
    EXPECT_EQ(fromOwnOrigin(Request(raw)), c.own) << c.name;
  }
  // JSON types pass in any letter case and with parameters after them. The three types a plain
  // HTML form can send, text/plain, urlencoded and multipart, must fail, because a browser posts
  // those to another site without asking it first.
  for (const auto& [type, json] :
       std::vector<std::pair<std::string, bool>>{{"application/json", true},
                                                 {"Application/JSON; charset=utf-8", true},
                                                 {"application/scim+json", true},
                                                 {"text/plain", false},
                                                 {"application/x-www-form-urlencoded", false},
                                                 {"multipart/form-data; boundary=x", false},
                                                 {"text/json", false},
                                                 {"", false}}) {
    httpd::Request raw;
    // The empty type stands for a request with no Content-Type header, not for a header with an
    // empty value.
    if (!type.empty()) raw.AddHeader("Content-Type", type);
    EXPECT_EQ(jsonContentType(Request(raw)), json) << type;
  }
}

TEST(Cookies, GoAttributeOrderAndValueRules) {
  // The quote, backslash and semicolon are dropped from the value, since a semicolon left in would
  // end it and begin an attribute. The space and comma are kept, and they are why the result is
  // put in quotes.
  EXPECT_EQ(cookieText({.name = "a", .value = "x y,z\"\\;", .path = "/p"}), "a=\"x y,z\"; Path=/p");
  // The expiry goes in as Unix seconds and comes out as a GMT date with a two-digit day. A plain
  // value such as ab gets no quotes.
  EXPECT_EQ(cookieText({.name = "zelto_sso_state",
                        .value = "ab",
                        .path = "/",
                        .expires = 1136214245,
                        .http_only = true,
                        .same_site_lax = true}),
            "zelto_sso_state=ab; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace zk::api
