/*
 * Drives the token routes over HTTP with authentication on, then checks the replies against the
 * store, the captured log and the audit rows. The fixture makes an admin token before the server
 * starts, and Run sends its table of requests with that token. Rows of a table share one server
 * and store, so a later row sees what an earlier one changed. The last test follows a task from
 * token creation to failure and searches the log and audit rows for the secrets used on the way.
 */
#include "store/access/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "store/access/accounts.h"
#include "store/audit/audit.h"
#include "store/claim/claim.h"
#include "store/fleet/workers.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// One request and its expected answer. An empty want suits bodies that hold store-made text the
// test doesn't pin down; the status is still compared.
struct TokensCase {
  std::string name, method, target, body;
  int status;
  std::string want;  // the whole body; "" = not checked
};

class TokenEndpointsTest : public ServerTest {
 protected:
  // Turns authentication on but leaves Start() to each test, so that a test can still change
  // options_ or fill the store before the server runs.
  void SetUp() override {
    ServerTest::SetUp();
    options_.AuthEnabled = true;
    admin_ = NamedToken("boss", "admin");
  }

  // Sends the rows in order as the admin. A mismatch is reported under the row's name and doesn't
  // stop the later rows, which may then fail as a consequence.
  void Run(const std::vector<TokensCase>& cases) {
    for (const TokensCase& c : cases) {
      Reply r = Send(c.method, c.target, admin_.Secret, c.body);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      if (!c.want.empty()) {
        EXPECT_EQ(r.body, c.want) << c.name;
      }
    }
  }

  zk::wire::IssuedToken admin_;
};

TEST_F(TokenEndpointsTest, CreateListRevokeAndSession) {
  Start();
  testing::LogCapture log;
  Run({
      {"an unprivileged cap", "POST", "/tokens", R"({"name":"s","role":"runner","caps":["can-execute"]})", 400,
       "capability \"can-execute\" is not privileged, so granting it to a token would have no effect (privileged: "
       "can-land, can-review, is-lead)\n"},
      {"a role outside the three", "POST", "/tokens", R"({"name":"s","role":"boss"})", 400,
       "invalid role \"boss\" (want user|runner|admin)\n"},
      {"not json", "POST", "/tokens", "{", 400, "unexpected EOF\n"},
      {"session without a flag", "PATCH", "/tokens/x", "{}", 400, "body must carry \"session\": true or false\n"},
      {"session null", "PATCH", "/tokens/x", R"({"session":null})", 400, ""},
      {"session of nothing", "PATCH", "/tokens/nope", R"({"session":false})", 404, "not found\n"},
      {"revoke nothing", "DELETE", "/tokens/nope", "", 404, "not found\n"},
  });
  Reply made = Send("POST", "/tokens", admin_.Secret, R"({"name":"seat","role":"runner","caps":["can-land"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  // The body opens with {"id":" which is 7 characters, so the 16-character id starts at offset 7.
  // The comparison of the whole body below fails if the id has another length or if the reply
  // gains a field.
  const std::string id = made.body.substr(7, 16);
  const std::string key = "\"secret\":\"";
  const std::size_t at = made.body.find(key) + key.size();
  const std::string secret = made.body.substr(at, made.body.find('"', at) - at);
  EXPECT_EQ(made.body, "{\"id\":\"" + id + "\",\"secret\":\"" + secret + "\"}\n");
  // Authenticating with the returned secret ties it to the returned id, which a check of the
  // reply's text alone could not do.
  auto p = zk::store::Authenticate(*store_, ctx_, secret);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->ID, id);

  // A task token is never listed; the secret never is.
  auto w = zk::store::RegisterWorker(*store_, ctx_, "w1", {});
  auto t = zk::store::CreateTask(*store_, ctx_, testing::NewTask("b"));
  ASSERT_TRUE(w && t);
  // The task is claimed by the worker before a task token is made for that pair, so the listing
  // below has a live task token to leave out.
  ASSERT_TRUE(zk::store::ClaimTaskAsWithTier(*store_, ctx_, *t, w->ID, 0).has_value());
  ASSERT_TRUE(zk::store::CreateTaskToken(*store_, ctx_, *t, w->ID).has_value());
  Reply list = Send("GET", "/tokens", admin_.Secret, "");
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr("\"id\":\"" + id + "\",\"name\":\"seat\",\"role\":\"runner\""));
  EXPECT_THAT(list.body, ::testing::Not(HasSubstr("/task-")));
  EXPECT_THAT(list.body, ::testing::Not(HasSubstr(secret)));

  // Order matters here: the session mark is set while the token is still live. The second revoke
  // expects 204 too, so revoking twice is not an error, unlike revoking an id that never existed,
  // which gives 404.
  Run({
      {"mark session", "PATCH", "/tokens/" + id, R"({"session":true})", 200,
       "{\"id\":\"" + id + "\",\"session\":true}\n"},
      {"revoke", "DELETE", "/tokens/" + id, "", 204, ""},
      {"revoke again", "DELETE", "/tokens/" + id, "", 204, ""},
  });
  EXPECT_THAT(log.Text(), HasSubstr("token " + id + ": session-seat mark set to true by \"boss\""));
}

TEST_F(TokenEndpointsTest, Grants) {
  auto& st = *store_;
  // Two live tokens share the name "twin", which makes a grant by that name ambiguous. Only the
  // first holds capabilities, so it is the one whose set can be narrowed later.
  auto a = zk::store::CreateTokenWithCaps(st, ctx_, "twin", "runner", "", {"can-land", "can-review"});
  auto b = zk::store::CreateToken(st, ctx_, "twin", "runner", "");
  auto account = zk::store::CreateAccount(st, ctx_, "ann", "a long password 1", "Ann", "user", "");
  ASSERT_TRUE(a && b && account);
  auto session = zk::store::CreateSessionToken(st, ctx_, *account, 3600);
  ASSERT_TRUE(session.has_value());
  // Authenticating is how the test learns the login session's own id and name, which the grant
  // rows below use.
  auto session_id = zk::store::Authenticate(st, ctx_, session->Secret);
  ASSERT_TRUE(session_id.has_value());
  // The refusal lists the ids in ascending order, whichever token was made first, so the expected
  // text is built from the sorted pair.
  const std::string first = std::min(a->ID, b->ID), second = std::max(a->ID, b->ID);
  Start();
  testing::LogCapture log;
  // The refused rows must leave the first twin untouched, because the last row expects both of its
  // original capabilities in "before". A login session can't be found by name but does accept a
  // grant by id, hence 400 for one row and 200 for the next.
  Run({
      {"neither", "POST", "/tokens/grant", R"({"caps":["can-land"]})", 400, "give exactly one of id or name\n"},
      {"both", "POST", "/tokens/grant", R"({"id":"x","name":"twin"})", 400, "give exactly one of id or name\n"},
      {"two live tokens by that name", "POST", "/tokens/grant", R"({"name":"twin","caps":[]})", 400,
       "2 live tokens are named \"twin\" (ids: " + first + ", " + second +
           "); refusing to guess which one to grant -- pass the token id\n"},
      {"no such name", "POST", "/tokens/grant", R"({"name":"ghost","caps":[]})", 400, ""},
      {"a login session by name", "POST", "/tokens/grant", R"({"name":")" + session_id->Name + R"(","caps":[]})", 400,
       ""},
      {"a login session by id", "POST", "/tokens/grant", R"({"id":")" + session_id->ID + R"(","caps":[]})", 200, ""},
      {"an unknown id", "POST", "/tokens/grant", R"({"id":"nope","caps":[]})", 400, "no live token with id \"nope\"\n"},
      {"a narrower grant", "POST", "/tokens/grant", R"({"id":")" + a->ID + R"(","caps":["can-review"]})", 200,
       "{\"id\":\"" + a->ID +
           "\",\"before\":[\"can-land\",\"can-review\"],\"after\":[\"can-review\"],"
           "\"removed\":[\"can-land\"]}\n"},
  });
  // The name is empty in this line because the grant was made by id.
  EXPECT_THAT(log.Text(), HasSubstr("token caps: GRANTED [can-review] to token id " + a->ID +
                                    " (name \"\") by \"boss\" (role \"admin\"); was [can-land can-review]"));
  EXPECT_THAT(log.Text(), HasSubstr("token caps: REMOVED [can-land] from token id " + a->ID +
                                    " by \"boss\" -- a grant replaces the set"));
}

TEST_F(TokenEndpointsTest, OnlyAnAdminReachesThem) {
  std::string runner = Token("runner");
  Start();
  // The targets and bodies would fail for an admin as well: PATCH with {} gives 400, for example.
  // Getting 403 for each shows that the role is checked before the handler looks at the request.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{{"POST", "/tokens"},
                                                                                {"GET", "/tokens"},
                                                                                {"DELETE", "/tokens/x"},
                                                                                {"PATCH", "/tokens/x"},
                                                                                {"POST", "/tokens/grant"}}) {
    EXPECT_EQ(Send(method, target, runner, "{}").status, 403) << method << " " << target;
  }
}

// The road of a task under authentication and task tokens, end to end:
// every secret minted on it stays out of the log and the audit chain.
TEST_F(TokenEndpointsTest, NoSecretReachesTheLogOrTheAuditChain) {
  // Has the claim below hand out a taskToken, which then authenticates the file and failure
  // requests.
  options_.TaskTokens = true;
  store_->SetSecretKey(std::string(32, 'k'));
  ASSERT_TRUE(store_->SetBlobDir(dir_ + "/blobs").has_value());
  Start();
  testing::LogCapture log;
  // Cuts out the string value of the first matching key, or returns an empty string if there is
  // none. For {"id":"ab"} the opening "id":" is 6 characters at offset 1, so the value starts at
  // 7, the closing quote is at 9, and the length is 9 - 1 - 6 = 2. An escaped quote would end the
  // value early.
  auto secretOf = [](const Reply& r, const std::string& key) {
    const std::string open = "\"" + key + "\":\"";
    const std::size_t at = r.body.find(open);
    if (at == std::string::npos) return std::string();
    return r.body.substr(at + open.size(), r.body.find('"', at + open.size()) - at - open.size());
  };
  Reply runner = Send("POST", "/tokens", admin_.Secret, R"({"name":"wa","role":"runner"})");
  Reply user = Send("POST", "/tokens", admin_.Secret, R"({"name":"ann","role":"user"})");
  ASSERT_EQ(runner.status, 200);
  ASSERT_EQ(user.status, 200);
  const std::string runner_secret = secretOf(runner, "secret"), user_secret = secretOf(user, "secret");
  Reply seat = Send("POST", "/workers/register", runner_secret, R"({"name":"wa"})");
  ASSERT_EQ(seat.status, 200) << seat.body;
  const std::string wa = secretOf(seat, "id");
  ASSERT_EQ(Send("POST", "/tasks", user_secret, R"({"brief":"b"})").status, 200);
  Reply claimed = Send("GET", "/next?worker=" + wa, runner_secret, "");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string task_secret = secretOf(claimed, "taskToken"), task = secretOf(claimed, "id");
  // Stops here if the claim carried no task token, since the requests that follow would otherwise
  // be sent with an empty secret.
  ASSERT_FALSE(task_secret.empty());
  Reply up = Send("POST", "/files?name=out.txt&task=" + task, task_secret, "bytes");
  ASSERT_EQ(up.status, 200) << up.body;
  Reply down = Send("GET", "/files/" + secretOf(up, "id"), task_secret, "");
  EXPECT_EQ(down.body, "bytes");
  EXPECT_EQ(down.Header("X-File-Sha256"), secretOf(up, "sha256"));
  // The API key is a secret carried in a request body rather than one issued by the server, so it
  // tests that bodies are kept out of the log and audit too.
  ASSERT_EQ(Send("PUT", "/enroll", admin_.Secret, R"({"frontierEndpoints":[{"apiKey":"sk-enroll-secret"}]})").status,
            204);
  // Failing the task ends the use of its token: the same download that worked above is expected to
  // give 401 afterwards.
  ASSERT_EQ(Send("POST", "/tasks/" + task + "/fail", task_secret, R"({"reason":"r"})").status, 204);
  // A token that no longer works is refused without being echoed.
  Reply stale = Send("GET", "/files/" + secretOf(up, "id"), task_secret, "");
  EXPECT_EQ(stale.status, 401);

  auto rows = zk::store::ListAudit(*store_, ctx_, 1000);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::string audit;
  for (const auto& row : *rows) audit += row.Actor + " " + row.Action + " " + row.Target + " " + row.Project + "\n";
  // Proves that the audit text holds this run's requests, as the searches below would pass on an
  // empty one.
  EXPECT_THAT(audit, HasSubstr("POST /files"));
  for (const std::string& secret :
       {admin_.Secret, runner_secret, user_secret, task_secret, std::string("sk-enroll-secret")}) {
    // An empty string is found at position 0 of any text, so without this check a missing secret
    // would be reported as a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << "log holds a secret:\n" << log.Text();
    EXPECT_EQ(audit.find(secret), std::string::npos) << "audit holds a secret:\n" << audit;
    EXPECT_EQ(stale.body.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace zk::api
