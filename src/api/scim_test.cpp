/*
 * Drives the SCIM user endpoints over HTTP against a running server and compares status codes and,
 * mostly, whole bodies with what a provider should see. The fixture switches authentication on and
 * mints an admin token before a test calls Start(). Tests then create accounts by POST, change
 * them by PUT, PATCH or DELETE, and check the outcome by reading back over HTTP, by looking in the
 * store directly, or by trying a session made earlier. The filter parser is also tested by itself,
 * without a server.
 */
#include "api/scim_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/testserver_test.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"
#include "store/access/accounts.h"
#include "store/access/tokens.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

class SCIMTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // With this off the frame looks up no credential and requires no role, so the 401 and 403
    // expectations, and those about ended sessions, would test nothing.
    options_.AuthEnabled = true;
    admin_ = Token("admin");
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(method, target, admin_, body);
  }
  // The user resource for the account as it stands.
  static std::string User(const std::string& id, const std::string& name, const std::string& display, bool active) {
    // Bodies are compared byte for byte, so the keys stand in the order of scimUser's JSONFields
    // and the final newline counts. The arguments are pasted in without escaping: pass only text
    // that needs none in JSON.
    return R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"id":")" + id + R"(","userName":")" + name +
           R"(","displayName":")" + display + R"(","active":)" + (active ? "true" : "false") +
           R"(,"meta":{"resourceType":"User"}})" + "\n";
  }
  // The detail goes in as it is, so a quote in it must arrive already escaped, as in the
  // `\"Operations\"` case below.
  static std::string Error(int status, const std::string& detail) {
    return R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":")" + std::to_string(status) +
           R"(","detail":")" + detail + "\"}\n";
  }
  // The name must be new, since an existing one is answered 200 and not 201. A SCIM refusal has no
  // id, so a failed create returns an empty string.
  std::string Create(const std::string& body) {
    Reply r = Call("POST", "/scim/v2/Users", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return nlohmann::json::parse(r.body).value("id", "");
  }
  // A live login session of the account.
  std::string Session(const std::string& id) {
    // The session is made in the store and not by logging in, because the password of a
    // provisioned account is random and told to nobody. The result has two layers: the outer one
    // fails when the read does, the inner one is empty when there is no such account.
    auto a = zk::store::GetAccount(*store_, ctx_, id);
    EXPECT_TRUE(a && a->has_value());
    auto t = zk::store::CreateSessionToken(*store_, ctx_, **a, 3600);
    EXPECT_TRUE(t.has_value());
    return t->Secret;
  }
  // Sends the session cookie and no bearer token, so the status depends on this session alone: 200
  // while it is live, 401 once it is revoked. As a GET it is not subject to the own-origin check
  // on cookie writes.
  int SessionStatus(const std::string& secret) {
    return Do("GET", "/session", "", {{"Cookie", "zelto_session=" + secret}}).status;
  }

  std::string admin_;
};

TEST_F(SCIMTest, CreateFindsOrMakes) {
  Start();
  // The blanks and capitals come back trimmed and in lower case. The handler passes the name on as
  // received, so that form comes from the store.
  Reply made = Call("POST", "/scim/v2/Users", R"({"userName":" Ann@Example.com ","displayName":"Ann"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = nlohmann::json::parse(made.body)["id"];
  EXPECT_EQ(made.Header("Content-Type"), "application/json");
  // The body named no active flag, and the account is active: the handler disables only on an
  // explicit false, and an empty optional does not equal false.
  EXPECT_EQ(made.body, User(id, "ann@example.com", "Ann", true));
  // Made by provisioning: nobody knows its password, so sign-on may take it.
  EXPECT_TRUE(*zk::store::AccountSSOOnly(*store_, ctx_, id));
  auto a = zk::store::GetAccount(*store_, ctx_, id);
  // The handler passes a fixed role, so a provider cannot choose one through the body.
  EXPECT_EQ((*a)->Role, "user");
  EXPECT_EQ((*a)->Project, "");

  // The same name again: the stored user, unchanged whatever the body says.
  Reply again = Call("POST", "/scim/v2/Users", R"({"userName":"ANN@example.com","displayName":"B","active":false})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, User(id, "ann@example.com", "Ann", true));

  struct Case {
    std::string name, body;
    int status;
    std::string want;  // a made user's display name, or a refusal's detail
    // Compared for 201 rows only.
    bool active = true;
  };
  const std::vector<Case> cases = {
      {"name parts", R"({"userName":"b1","name":{"givenName":"Bo","familyName":"Ek"}})", 201, "Bo Ek"},
      {"given name only", R"({"userName":"b2","name":{"givenName":"Bo"}})", 201, "Bo"},
      {"no display name", R"({"userName":"b3"})", 201, ""},
      {"display name wins", R"({"userName":"b4","displayName":"D","name":{"givenName":"Bo"}})", 201, "D"},
      {"made inactive", R"({"userName":"b5","active":false})", 201, "", false},
      {"no user name", R"({"displayName":"x"})", 400, "userName is required"},
      {"blanks only", R"({"userName":"   "})", 400, "username is required"},
      {"not json", "{", 400, "unexpected EOF"},
      {"active as text", R"({"userName":"b6","active":"false"})", 400,
       "json: cannot unmarshal string into field active of type bool"},
      {"the coordinator's address", R"({"userName":"Man\u0430ger"})", 409,
       "\"Man\u0430ger\" reads as \"manager\", an address the coordinator sends its own messages to or under "
       "(failwatch, pipeline-handoff, operational-cap, budget-guard, lead, manager, seat1:manager, seat2:lead, "
       "seat5:monitor, seat4:reviewer), so below admin it is never a provisioned user's name: what reached it or "
       "came from it would pass for the coordinator's; provision the user under another name"},
  };
  // The rows share one database, so each made user needs a name of its own; a repeated one would
  // be answered 200.
  for (const Case& c : cases) {
    Reply r = Call("POST", "/scim/v2/Users", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 201) {
      auto u = nlohmann::json::parse(r.body);
      EXPECT_EQ(u["displayName"], c.want) << c.name;
      EXPECT_EQ(u["active"], c.active) << c.name;
    } else {
      // The detail is JSON text, quotes and all.
      EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], c.want) << c.name;
      EXPECT_EQ(nlohmann::json::parse(r.body)["status"], std::to_string(c.status)) << c.name;
    }
  }
  // The handler sets the flag on its own copy before answering, so the 201 body does not show that
  // the row changed. This read does.
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/scim/v2/Users?filter=userName+eq+b5").body)["Resources"][0]["active"],
            false);
}

TEST_F(SCIMTest, ListAndFilter) {
  Start();
  // Made before amy but expected after her, so the list cannot simply be in order of creation.
  const std::string zed = Create(R"({"userName":"zed"})");
  const std::string amy = Create(R"({"userName":"amy","displayName":"Amy"})");
  // User() ends in a newline, which belongs to the whole answer and not to an element of the
  // array; substr cuts it off.
  const std::string all = R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"totalResults":2,)"
                          R"("Resources":[)" +
                          User(amy, "amy", "Amy", true).substr(0, User(amy, "amy", "Amy", true).size() - 1) + "," +
                          User(zed, "zed", "", true).substr(0, User(zed, "zed", "", true).size() - 1) + "]}\n";
  const std::string only_amy = R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"totalResults":1,)"
                               R"("Resources":[)" +
                               User(amy, "amy", "Amy", true).substr(0, User(amy, "amy", "Amy", true).size() - 1) +
                               "]}\n";
  // No match is an empty array with a zero count, not a 404 or a null.
  const std::string none =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"totalResults":0,"Resources":[]})"
      "\n";
  struct Case {
    std::string filter;  // already escaped for the query
    std::string want;
  };
  // In the query a plus is a blank and %22 a quote. A filter that yields no user name is not
  // refused but answered with the whole list: another attribute, two blanks before eq, or a name
  // that is empty once its quotes are stripped. When filter is given twice, the first counts.
  const std::vector<Case> cases = {
      {"", all},
      {"?filter=userName+eq+%22amy%22", only_amy},
      {"?filter=++USERNAME+EQ+%22AMY%22++", only_amy},
      {"?filter=userName+eq+amy", only_amy},
      {"?filter=userName+eq+%22%22amy%22%22", only_amy},
      {"?filter=userName+eq+%22nobody%22", none},
      {"?filter=userName++eq+%22amy%22", all},
      {"?filter=displayName+eq+%22Amy%22", all},
      {"?filter=userName+eq+%22%22", all},
      {"?filter=userName+eq", all},
      {"?filter=userName+eq+%22amy%22&filter=junk", only_amy},
  };
  for (const Case& c : cases) {
    Reply r = Call("GET", "/scim/v2/Users" + c.filter);
    EXPECT_EQ(r.status, 200) << c.filter;
    EXPECT_EQ(r.body, c.want) << c.filter;
  }
}

TEST(SCIMFilter, UserNameOnly) {
  // Quotes are stripped at the ends only; the blank inside the name stays.
  EXPECT_EQ(scimFilterUserName("userName eq \"a b\""), "a b");
  EXPECT_EQ(scimFilterUserName(" username EQ  x "), "x");
  EXPECT_EQ(scimFilterUserName("userName eqx"), "x");  // the text after eleven characters, as written
  // After the prefix only a quote is left, and a name made of nothing but quotes counts as none.
  EXPECT_EQ(scimFilterUserName("userName eq \""), std::nullopt);
  // The prefix is compared character by character apart from case, so a tab does not stand in for
  // the blank.
  EXPECT_EQ(scimFilterUserName("userName\teq x"), std::nullopt);
  // Eight characters against a prefix of eleven: the length check turns it away before the
  // comparison.
  EXPECT_EQ(scimFilterUserName("userName"), std::nullopt);
}

// PATCH applies the operations in order; only replace and add of active
// (or of no path) count, and the last one decides.
TEST_F(SCIMTest, PatchActive) {
  Start();
  const std::string id = Create(R"({"userName":"pia"})");
  const std::string target = "/scim/v2/Users/" + id;
  struct Case {
    std::string name, ops;
    bool active;
  };
  // The rows run in order on one account, and a skipped operation leaves what the row before it
  // set: "remove is skipped" expects true because "tRuE as text" came first, and "pathless object
  // without active" expects false for the same reason. Moving or removing a row can change what
  // later ones must expect. The last row must leave the account active for the session check after
  // the loop.
  const std::vector<Case> cases = {
      {"False in capitals", R"([{"op":"Replace","path":"active","value":"False"}])", false},
      {"tRuE as text", R"([{"op":"replace","path":"ACTIVE","value":"tRuE"}])", true},
      {"remove is skipped", R"([{"op":"remove","path":"active","value":false}])", true},
      {"another path is skipped", R"([{"op":"replace","path":"displayName","value":false}])", true},
      {"a number 1 is false", R"([{"op":"add","path":"active","value":1}])", false},
      {"boolean true", R"([{"op":"add","path":"active","value":true}])", true},
      {"a number 0 is false", R"([{"op":"replace","path":"active","value":0}])", false},
      {"pathless boolean", R"([{"op":"replace","value":true}])", true},
      {"pathless object", R"([{"op":"replace","value":{"displayName":"x","Active":false}}])", false},
      {"pathless object without active", R"([{"op":"replace","value":{"displayName":"x"}}])", false},
      {"pathless object, text", R"([{"op":"replace","value":{"active":"TRUE"}}])", true},
      {"the last counted decides",
       R"([{"op":"replace","path":"active","value":false},{"op":"remove","path":"active"},)"
       R"({"op":"add","path":"active","value":"true"},{"op":"replace","path":"x","value":false}])",
       true},
      {"no operations", "[]", true},
  };
  for (const Case& c : cases) {
    Reply r = Call("PATCH", target,
                   R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":)" + c.ops + "}");
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, User(id, "pia", "", c.active)) << c.name;
    // The PATCH answer is built from the handler's copy of the account; this second read checks
    // the stored row.
    EXPECT_EQ(nlohmann::json::parse(Call("GET", target).body)["active"], c.active) << c.name;
  }
  // Deactivating ends the account's sessions.
  const std::string sess = Session(id);
  // Shows that the session worked beforehand, so the 401 below is the patch's doing.
  EXPECT_EQ(SessionStatus(sess), 200);
  EXPECT_EQ(Call("PATCH", target, R"({"Operations":[{"op":"replace","path":"active","value":"False"}]})").status, 200);
  EXPECT_EQ(SessionStatus(sess), 401);

  // The body is decoded before the account is looked up, so it takes a valid body to reach the
  // 404.
  EXPECT_EQ(Call("PATCH", "/scim/v2/Users/ghost", R"({"Operations":[]})").body, Error(404, "user not found"));
  // The decoder's message would name one of the program's own types here, so readSCIMBody names
  // the attribute instead. In the bare array below no attribute is at fault, and the text speaks
  // of the whole body.
  Reply bad = Call("PATCH", target, R"({"Operations":{}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Error(400, R"(attribute \"Operations\" may not be an object)"));
  EXPECT_EQ(Call("PATCH", target, "[]").body, Error(400, "the request body must be a JSON object, not array"));
}

// What the frame refuses before a SCIM handler runs is a SCIM error too,
// with the frame's status and text.
TEST_F(SCIMTest, FrameRefusalsAreSCIMErrors) {
  const std::string user = Token("user");
  Start();
  struct Case {
    std::string name, method, target, token;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string detail;
  };
  // The last two rows carry the admin token because authentication comes before routing: without
  // it they would be answered 401 and not 404 or 405.
  const std::vector<Case> cases = {
      {"no token", "GET", "/scim/v2/Users", "", {}, 401, "unauthorized: bearer token required"},
      {"an invented token", "GET", "/scim/v2/Users", "zlk_nothing", {}, 401, "unauthorized: invalid token"},
      {"a user's token", "GET", "/scim/v2/Users", user, {}, 403, "forbidden: requires role admin"},
      {"no such resource", "GET", "/scim/v2/Groups", admin_, {}, 404, "404 page not found"},
      {"no such method", "POST", "/scim/v2/Users/x", admin_, {}, 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    auto headers = c.headers;
    if (!c.token.empty()) headers.emplace_back("Authorization", "Bearer " + c.token);
    // Call() would add the admin token; a raw request lets a row send another one or none.
    Reply r = testing::RawRequest(port_, c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The frame writes these as plain text with a final newline. An exact match shows that the
    // newline was dropped and the rest kept as the detail.
    EXPECT_EQ(r.body, Error(c.status, c.detail)) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
  }
  // A body announced over the route's cap: refused once the server core has
  // read its prefetch, before the rest is read.
  zk::httpd::testing::RawClient client(port_, std::chrono::seconds(10));
  // The head declares 1073741824 bytes but only the prefetch is sent, so an answer shows that the
  // server did not wait for the rest. BodyCaps sets no limit for SCIM paths, which leaves the
  // refusal to the frame, where it can be rewritten as a SCIM error.
  ASSERT_TRUE(client.Send("POST /scim/v2/Users HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + admin_ +
                          "\r\nContent-Type: application/scim+json\r\nContent-Length: 1073741824\r\n\r\n" +
                          std::string(httpd::kBodyPrefetch, ' ')));
  Reply big = client.Read();
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, Error(413, "request body too large: this route takes at most 1048576 bytes"));
  auto listed = nlohmann::json::parse(Call("GET", "/scim/v2/Users").body);
  // None of the refused requests made an account, and the tokens minted for the test do not show
  // up as users.
  EXPECT_EQ(listed["totalResults"], 0);
  // Outside SCIM the frame still answers plain text.
  EXPECT_EQ(Do("GET", "/accounts").body, "unauthorized: bearer token required\n");
}

TEST_F(SCIMTest, ReplaceSetsOnlyActive) {
  Start();
  const std::string id = Create(R"({"userName":"rex","displayName":"Rex"})");
  const std::string target = "/scim/v2/Users/" + id;
  const std::string sess = Session(id);
  // The replace body has no field for either name, so both are ignored and not stored.
  EXPECT_EQ(Call("PUT", target, R"({"userName":"other","displayName":"Other"})").body, User(id, "rex", "Rex", true));
  // A null leaves the optional empty, just like a missing key, so the flag is not touched and the
  // session lives on.
  EXPECT_EQ(Call("PUT", target, R"({"active":null})").body, User(id, "rex", "Rex", true));
  EXPECT_EQ(SessionStatus(sess), 200);
  EXPECT_EQ(Call("PUT", target, R"({"active":false})").body, User(id, "rex", "Rex", false));
  EXPECT_EQ(SessionStatus(sess), 401);
  EXPECT_EQ(Call("PUT", target, R"({"active":true})").body, User(id, "rex", "Rex", true));
  // Re-enabling restores no session.
  EXPECT_EQ(SessionStatus(sess), 401);
  EXPECT_EQ(Call("PUT", "/scim/v2/Users/ghost", "{}").body, Error(404, "user not found"));
  // Broken JSON is not a kind mismatch, so the decoder's text is passed on as it is.
  Reply bad = Call("PUT", target, "[");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Error(400, "unexpected EOF"));
}

// DELETE disables and ends the sessions; the row stays.
TEST_F(SCIMTest, DeleteKeepsTheAccountDisabled) {
  Start();
  const std::string id = Create(R"({"userName":"dan"})");
  const std::string sess = Session(id);
  Reply del = Call("DELETE", "/scim/v2/Users/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(SessionStatus(sess), 401);
  // A deleted user can still be read, now inactive, and is not a 404.
  Reply got = Call("GET", "/scim/v2/Users/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, User(id, "dan", "", false));
  Reply ghost = Call("DELETE", "/scim/v2/Users/ghost");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body, Error(404, "user not found"));
  Reply missing = Call("GET", "/scim/v2/Users/ghost");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Error(404, "user not found"));
}

// Store failures: a read is 500, a read before a change is "not found", and
// a failed write ends the patch with the operations before it kept.
TEST_F(SCIMTest, StoreFailures) {
  Start();
  const std::string id = Create(R"({"userName":"fay"})");
  // A second connection to the database, through which the test can make writes and reads fail
  // while the server runs.
  zk::store::Db d(dir_ + "/zelto.db");
  // Refuses just the updates that set disabled to 0: deactivating still works and activating
  // fails, so one patch can hold an operation that succeeds and one that does not.
  ASSERT_TRUE(d.Exec("CREATE TRIGGER no_enable BEFORE UPDATE OF disabled ON accounts WHEN NEW.disabled = 0 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  Reply patch = Call("PATCH", "/scim/v2/Users/" + id,
                     R"({"Operations":[{"op":"replace","path":"active","value":false},)"
                     R"({"op":"replace","path":"active","value":true}]})");
  EXPECT_EQ(patch.status, 500);
  EXPECT_EQ(patch.body, Error(500, "set account disabled: refused"));
  // The first operation was stored before the second failed, and nothing rolls it back.
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/scim/v2/Users/" + id).body)["active"], false);
  Reply put = Call("PUT", "/scim/v2/Users/" + id, R"({"active":true})");
  EXPECT_EQ(put.status, 500);

  // Every later read of accounts fails, so this has to come last. The admin token must still
  // authenticate without the table, or the rows below would all be 401.
  ASSERT_TRUE(d.Exec("ALTER TABLE accounts RENAME TO accounts_gone").has_value());
  struct Case {
    std::string method, target;
    int status;
  };
  // PUT, PATCH and DELETE load the account through scimAccount, which answers a failed read as
  // 404; the plain GETs report it as 500.
  for (const Case& c : std::vector<Case>{{"GET", "/scim/v2/Users", 500},
                                         {"GET", "/scim/v2/Users/" + id, 500},
                                         {"PUT", "/scim/v2/Users/" + id, 404},
                                         {"PATCH", "/scim/v2/Users/" + id, 404},
                                         {"DELETE", "/scim/v2/Users/" + id, 404},
                                         // A failed lookup is no such user.
                                         {"GET", "/scim/v2/Users?filter=userName+eq+fay", 200}}) {
    // PUT and PATCH need a body that decodes, or they would stop at 400 before reaching the store.
    Reply r = Call(c.method, c.target, c.method == "PUT" || c.method == "PATCH" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (c.status != 200) {
      EXPECT_THAT(r.body, HasSubstr(R"("status":")" + std::to_string(c.status))) << c.method << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace zk::api
