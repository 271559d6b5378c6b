/*
 * Checks what happens to a request before and around its handler: routing, authentication, the
 * role check, the shadow comparison of decisions and the audit record. Most tests set the
 * fixture's options, call Start and send real HTTP requests; options are set first because the
 * server is built from them. The role rules are also tested without a server, by passing a method
 * and path to requiredRoleWithSignal. Two tables pin them, one by example paths and one by the
 * registered routes in order, with samplePath turning each pattern into a path that can be
 * requested. A change to the routes or their roles therefore has to be matched in these tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/auth_internal.h"
#include "api/routes_internal.h"
#include "api/tenant.h"
#include "api/testserver_test.h"
#include "base/clock.h"
#include "store/access/accounts.h"
#include "store/access/tokens.h"
#include "store/audit/audit.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using testing::RawRequest;
using testing::Reply;
using testing::ServerTest;

// A concrete path for a route pattern.
std::string samplePath(std::string_view pattern) {
  // Drops the method and the space after it, then puts x1 in place of each wildcard: "POST
  // /tasks/{id}/land" becomes "/tasks/x1/land".
  std::string path(pattern.substr(pattern.find(' ') + 1));
  // This pattern stands for the root path alone. The loop below would turn it into "/x1", which is
  // a different path.
  if (path == "/{$}") return "/";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      // Moves to the closing brace, and the loop's own increment then steps past it. Each opening
      // brace in a pattern therefore needs a closing one after it.
      i = path.find('}', i);
      out += "x1";
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

// A token that is not valid must not turn the probe into a 401, so it is sent both without a token
// and with a bad one. The body is compared exactly and has no newline at the end, unlike the JSON
// lists elsewhere in these tests.
TEST_F(ServerTest, HealthzIsPublicAndExact) {
  options_.AuthEnabled = true;
  Start();
  for (std::string token : {"", "not-a-token"}) {
    Reply r = Do("GET", "/healthz", token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

// Only a probe whose chain can touch no store is answered on an I/O thread:
// a credential is looked up; no tenant's store is opened for the probe.
TEST_F(ServerTest, OnlyACredentiallessHealthProbeIsNonblocking) {
  // The predicate is called directly on hand-built requests, so no socket is opened and MakeServer
  // is enough without Start. Its answer must err towards false: a request wrongly called
  // nonblocking would do store work on an I/O thread.
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool nonblocking;
  };
  // HEAD and a query string still count as the probe. A bearer token or session cookie does not,
  // even on the same path, because it has to be looked up. The path is compared as it was sent, so
  // "//healthz" takes the ordinary way though it cleans to the same path.
  const std::vector<Case> cases = {
      {"probe", "GET", "/healthz", {}, true},
      {"head probe with a query", "HEAD", "/healthz?x=1", {}, true},
      {"bearer token", "GET", "/healthz", {{"Authorization", "Bearer t"}}, false},
      {"session cookie", "GET", "/healthz", {{"Cookie", "zelto_session=s"}}, false},
      {"post", "POST", "/healthz", {}, false},
      {"another spelling", "GET", "//healthz", {}, false},
      {"a longer path", "GET", "/healthzx", {}, false},
      {"a stored route", "GET", "/tasks", {}, false},
  };
  MakeServer();
  const httpd::Nonblocking check = server_->Nonblocking();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpd::Request r;
    r.Method = c.method;
    r.Target = c.target;
    for (const auto& [k, v] : c.headers) r.AddHeader(k, v);
    EXPECT_EQ(check(r), c.nonblocking);
  }
  // Now the same question with a store pool and a tenant resolver in place. The server is built
  // again to pick up these parts, and the predicate is fetched from the new server instead of
  // reusing the one held in check.
  parts_.Pool = std::make_unique<StorePool>(store_);
  parts_.Resolver = std::make_unique<TenantResolver>(TenantResolver{true, "zelto.example"});
  MakeServer();
  httpd::Request probe;
  probe.Method = "GET";
  probe.Target = "/healthz";
  EXPECT_TRUE(server_->Nonblocking()(probe)) << "the probe opens no tenant's store";
}

// The three refusals come from the router and not from a handler: an unknown path is 404, a known
// path with the wrong method is 405 and must list the allowed methods, and HEAD is served by the
// GET route with the body removed.
TEST_F(ServerTest, NotFoundMethodNotAllowedAndHead) {
  Start();
  Reply r = Do("GET", "/index.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");

  r = Do("POST", "/healthz");
  EXPECT_EQ(r.status, 405);
  EXPECT_THAT(r.Header("Allow"), ::testing::HasSubstr("GET"));

  r = Do("HEAD", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // GET / and GET /status are one page.
  EXPECT_EQ(Do("GET", "/").status, 200);
  EXPECT_EQ(Do("GET", "/status").status, 200);
  // With nothing to report the body is an empty JSON list, so clients can loop over it without a
  // special case.
  Reply stats = Do("GET", "/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, "[]\n");
}

// Requests each route once with a sample path to show that the router knows it. What the handler
// answers is left open, since most sample ids name nothing in the store.
TEST_F(ServerTest, EveryRouteIsRegistered) {
  Start();
  const auto& routes = routeEntries();
  // The count guards against a route being dropped unnoticed. Adding or removing one means
  // changing this number and the table in EveryRouteHasItsLeastRole.
  EXPECT_EQ(routes.size(), 204u);
  for (const auto& route : routes) {
    // A request to this route would not return, and the loop would hang on it.
    if (route.pattern == "GET /events") continue;  // streams until the client leaves; its own tests cover it
    std::string method = route.pattern.substr(0, route.pattern.find(' '));
    Reply r = Do(method, samplePath(route.pattern));
    // A handler may answer 404 for the sample id; the router's own 404 says so.
    EXPECT_NE(r.body, "404 page not found\n") << route.pattern;
    // A 405 would mean that the path is registered but not for this method.
    EXPECT_NE(r.status, 405) << route.pattern;
    // No HTTP answer has status 0, so that value means that no reply was read, for example because
    // the connection broke while the handler ran.
    EXPECT_NE(r.status, 0) << route.pattern;
  }
}

// Exercises the rules where they overlap or stop. The order of the rules matters: DELETE on a
// worker's heartbeat path is admin since the DELETE rule comes first. Prefix rules match plain
// text, so "/tokensmith" is admin like "/tokens". Many rules look at the method as well: GET
// /enroll needs runner, PUT /enroll needs admin.
TEST(RequiredRole, Rules) {
  // The matched flag tells a path that a rule gives to "user" from one that merely falls back to
  // it. POST /tasks/t/complete is "user" and matched; GET on the same path is "user" and not
  // matched. An empty role means public.
  struct Case {
    std::string method, path, role;
    bool matched;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", "/healthz", "", true},
      {"GET", "/metrics", "", true},
      {"GET", "/icon-192.png", "", true},
      {"GET", "/iconography", "", true},  // a plain prefix test
      {"POST", "/update/check", "admin", true},
      {"GET", "/update/cli/v/9/binary", "", true},
      {"GET", "/accounts/a1", "admin", true},
      {"PUT", "/enroll", "admin", true},
      {"GET", "/enroll", "runner", true},
      {"GET", "/tokens", "admin", true},
      {"GET", "/tokensmith", "admin", true},
      {"GET", "/integrations/github", "admin", true},
      {"GET", "/sso/config", "admin", true},
      {"DELETE", "/projects/p", "admin", true},
      {"POST", "/projects/p/retire", "user", false},
      {"DELETE", "/workers/w1/heartbeat", "admin", true},  // DELETE rule before the heartbeat rule
      {"GET", "/endpoints/e1/hosted", "admin", true},
      {"DELETE", "/endpoints/e1", "admin", true},
      {"POST", "/tasks/abc/land", "admin", true},
      {"GET", "/tasks/abc/land", "user", false},
      {"POST", "/x/land", "admin", true},
      {"GET", "/tasks/approve", "admin", true},  // prefix and suffix share the slash
      {"GET", "/land-capability", "admin", true},
      {"POST", "/tasks/t/revalidate", "admin", true},
      {"POST", "/reports/r/status", "admin", true},
      {"GET", "/reports", "user", false},
      {"GET", "/cost", "admin", true},
      {"GET", "/audit/verify", "admin", true},
      {"POST", "/diag", "runner", true},
      {"GET", "/diag", "admin", true},
      {"POST", "/models/capability", "runner", true},
      {"GET", "/models/capability", "user", false},
      {"POST", "/workers/register", "runner", true},
      {"PUT", "/workers/w/metadata", "runner", true},
      {"POST", "/endpoints", "runner", true},
      {"POST", "/endpoints/e/available", "runner", true},
      {"GET", "/next", "runner", true},
      {"POST", "/tasks/t/complete", "user", true},
      {"GET", "/tasks/t/complete", "user", false},
      {"GET", "/tasks/t/check-report", "runner", true},
      {"GET", "/check-reports/r1", "user", true},
      {"GET", "/check-logs/r1", "user", true},
      {"POST", "/ledger", "runner", true},
      {"GET", "/runner/version", "runner", true},
      {"GET", "/stats", "user", false},
      {"GET", "/", "user", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Takes the path alone, with no token or server involved, so a failure here points to the
    // rules and not to authentication.
    RoleRule got = requiredRoleWithSignal(c.method, c.path);
    EXPECT_EQ(got.role, c.role) << c.method << " " << c.path;
    EXPECT_EQ(got.matched, c.matched) << c.method << " " << c.path;
  }
}

// The least role of every route, in registration order: "" public, "user*"
// the default that no rule names.
TEST(RouteTable, EveryRouteHasItsLeastRole) {
  // Here "user" means that a rule names the role, and "user*" that none does. The star exists only
  // in this table; the code under test reports it through matched. A new route whose role was
  // forgotten thus shows up as "user*", and whoever adds it has to write that down on purpose.
  struct Case {
    std::string pattern, role;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET /{$}", "user*"},
      {"GET /status", "user*"},
      {"GET /metrics", ""},
      {"POST /workers/register", "runner"},
      {"POST /workers/{id}/heartbeat", "user"},
      {"GET /workers", "user*"},
      {"PUT /workers/{id}/metadata", "runner"},
      {"POST /endpoints", "runner"},
      {"GET /endpoints", "user*"},
      {"DELETE /endpoints/{id}", "admin"},
      {"POST /endpoints/{id}/available", "runner"},
      {"POST /endpoints/{id}/hosted", "admin"},
      {"DELETE /endpoints/{id}/hosted", "admin"},
      {"DELETE /workers/{id}", "admin"},
      {"GET /version", "user*"},
      {"GET /runner/version", "runner"},
      {"GET /runner/policy", "runner"},
      {"GET /runner/binary", "runner"},
      {"GET /runner/v/{P}/version", "runner"},
      {"GET /runner/v/{P}/binary", "runner"},
      {"GET /update/manifest", ""},
      {"GET /update/binary", ""},
      {"POST /update/check", "admin"},
      {"GET /update/work/manifest", ""},
      {"GET /update/work/binary", ""},
      {"GET /update/work/v/{P}/manifest", ""},
      {"GET /update/work/v/{P}/binary", ""},
      {"GET /update/cli/manifest", ""},
      {"GET /update/cli/binary", ""},
      {"GET /update/cli/v/{P}/manifest", ""},
      {"GET /update/cli/v/{P}/binary", ""},
      {"GET /install-work.sh", ""},
      {"GET /install.sh", ""},
      {"GET /healthz", ""},
      {"GET /app", ""},
      {"GET /my", ""},
      {"GET /manifest.webmanifest", ""},
      {"GET /sw.js", ""},
      {"GET /icon.svg", ""},
      {"GET /icon-192.png", ""},
      {"GET /icon-512.png", ""},
      {"GET /apple-touch-icon.png", ""},
      {"GET /chat/models", "user*"},
      {"POST /chat", "user*"},
      {"POST /v1/chat/completions", "user*"},
      {"GET /v1/models", "user*"},
      {"POST /v1/images/generations", "user*"},
      {"POST /models/capability", "runner"},
      {"GET /models/capability", "user*"},
      {"POST /diag", "runner"},
      {"GET /diag", "admin"},
      {"GET /wakes", "user*"},
      {"POST /reports", "user*"},
      {"GET /reports", "user*"},
      {"POST /reports/{id}/status", "admin"},
      {"POST /integrations/forge", "admin"},
      {"GET /integrations/forge", "admin"},
      {"GET /integrations/forge/check", "admin"},
      {"DELETE /integrations/forge", "admin"},
      {"POST /integrations/tracker", "admin"},
      {"GET /integrations/tracker", "admin"},
      {"DELETE /integrations/tracker", "admin"},
      {"POST /integrations/notify", "admin"},
      {"GET /integrations/notify", "admin"},
      {"DELETE /integrations/notify", "admin"},
      {"POST /integrations/notify/test", "admin"},
      {"POST /budget", "admin"},
      {"GET /budget", "admin"},
      {"DELETE /budget", "admin"},
      {"POST /budget/pool", "admin"},
      {"GET /budget/pool", "admin"},
      {"POST /budget/endpoint-pool", "admin"},
      {"POST /budget/model-pool", "admin"},
      {"DELETE /budget/endpoint-pool", "admin"},
      {"DELETE /budget/model-pool", "admin"},
      {"GET /budget/attribution", "admin"},
      {"POST /policy", "admin"},
      {"GET /policy", "admin"},
      {"DELETE /policy", "admin"},
      {"POST /land-policy", "admin"},
      {"POST /land-policy/effect", "admin"},
      {"GET /land-policy", "admin"},
      {"DELETE /land-policy", "admin"},
      {"POST /land-policy/deny-identity", "admin"},
      {"GET /land-policy/deny-identity", "admin"},
      {"DELETE /land-policy/deny-identity", "admin"},
      {"GET /pipeline-config", "admin"},
      {"POST /pipeline-config", "admin"},
      {"DELETE /pipeline-config", "admin"},
      {"POST /pipeline-config/validate", "admin"},
      {"POST /integrations/forge/default", "admin"},
      {"GET /integrations/forge/default", "admin"},
      {"POST /integrations/github", "admin"},
      {"GET /integrations/github", "admin"},
      {"POST /tasks/{id}/repair-ref", "admin"},
      {"POST /tasks/{id}/recover-stalled", "admin"},
      {"POST /tokens", "admin"},
      {"GET /tokens", "admin"},
      {"DELETE /tokens/{id}", "admin"},
      {"PATCH /tokens/{id}", "admin"},
      {"POST /tokens/grant", "admin"},
      {"POST /login", ""},
      {"POST /logout", ""},
      {"GET /session", ""},
      {"POST /signup", ""},
      {"POST /accounts", "admin"},
      {"GET /accounts", "admin"},
      {"POST /accounts/{id}/disable", "admin"},
      {"POST /accounts/{id}/role", "admin"},
      {"DELETE /accounts/{id}", "admin"},
      {"POST /files", "user*"},
      {"POST /files/ref", "user*"},
      {"GET /files/{id}", "user*"},
      {"GET /files/{id}/meta", "user*"},
      {"GET /tasks/{id}/files", "user*"},
      {"GET /tasks/{id}/playbook", "user*"},
      {"POST /tasks", "user*"},
      {"GET /tasks", "user*"},
      {"POST /tasks/{id}/claim", "user*"},
      {"GET /tasks/{id}/would-claim", "user*"},
      {"POST /tasks/{id}/complete", "user"},
      {"POST /tasks/{id}/fail", "runner"},
      {"GET /next", "runner"},
      {"POST /tasks/{id}/release", "user*"},
      {"POST /tasks/{id}/project", "user*"},
      {"POST /tasks/{id}/land", "admin"},
      {"POST /tasks/{id}/approve", "admin"},
      {"POST /tasks/{id}/cancel", "user*"},
      {"GET /pipelines", "user*"},
      {"GET /pipelines/by-task/{id}", "user*"},
      {"POST /tasks/{id}/revalidate", "admin"},
      {"GET /tasks/{id}/cancelled", "user*"},
      {"GET /events", "user*"},
      {"POST /ledger", "runner"},
      {"POST /tasks/{id}/review", "runner"},
      {"GET /tasks/{id}/condition-heads", "user*"},
      {"POST /tasks/{id}/condition-heads", "runner"},
      {"POST /tasks/{id}/check-report", "runner"},
      {"GET /check-reports/{id}", "user"},
      {"GET /check-logs/{ref}", "user"},
      {"GET /cost", "admin"},
      {"GET /runs", "user*"},
      {"GET /stats", "user*"},
      {"GET /audit", "admin"},
      {"GET /audit/verify", "admin"},
      {"GET /audit/export", "admin"},
      {"GET /sso/config", "admin"},
      {"POST /sso/config", "admin"},
      {"GET /sso/login", ""},
      {"GET /sso/callback", ""},
      {"GET /saml/config", "admin"},
      {"POST /saml/config", "admin"},
      {"GET /saml/metadata", ""},
      {"GET /saml/login", ""},
      {"POST /saml/acs", ""},
      {"POST /scim/v2/Users", "admin"},
      {"GET /scim/v2/Users", "admin"},
      {"GET /scim/v2/Users/{id}", "admin"},
      {"PUT /scim/v2/Users/{id}", "admin"},
      {"PATCH /scim/v2/Users/{id}", "admin"},
      {"DELETE /scim/v2/Users/{id}", "admin"},
      {"GET /enroll", "runner"},
      {"PUT /enroll", "admin"},
      {"POST /projects", "user*"},
      {"GET /projects", "user*"},
      {"POST /projects/{name}/retire", "user*"},
      {"POST /projects/{name}/reactivate", "user*"},
      {"DELETE /projects/{name}", "admin"},
      {"POST /projects/{name}/config", "user*"},
      {"GET /projects/{name}/config", "user*"},
      {"POST /roadmaps", "user*"},
      {"GET /roadmaps", "user*"},
      {"GET /roadmaps/{id}", "user*"},
      {"POST /roadmaps/{id}/items", "user*"},
      {"GET /roadmaps/{id}/items", "user*"},
      {"POST /roadmaps/items/{id}/move", "user*"},
      {"PATCH /roadmaps/items/{id}", "user*"},
      {"DELETE /roadmaps/items/{id}", "user*"},
      {"PUT /roadmaps/items/{id}/slice", "user*"},
      {"POST /roadmaps/items/{id}/task", "user*"},
      {"DELETE /roadmaps/{id}", "user*"},
      {"GET /protocol", "user*"},
      {"PUT /protocol", "user*"},
      {"POST /claims", "user*"},
      {"GET /claims", "user*"},
      {"DELETE /claims/{id}", "user*"},
      {"POST /messages", "user*"},
      {"GET /messages", "user*"},
      {"POST /messages/{id}/ack", "user*"},
      {"POST /messages/{id}/read", "user*"},
      {"DELETE /messages/{id}/read", "user*"},
      {"POST /messages/{id}/open", "user*"},
      {"GET /messages/{id}/status", "user*"},
      {"POST /jobs", "user*"},
      {"GET /jobs", "user*"},
      {"DELETE /jobs/{name}", "user*"},
      {"PUT /facts", "user*"},
      {"GET /facts", "user*"},
      {"POST /backup", "user*"},
      {"GET /backup/status", "user*"},
      {"POST /frontier", "admin"},
      {"GET /frontier", "admin"},
      {"POST /land-capability", "admin"},
      {"GET /land-capability", "admin"},
  };
  // clang-format on
  const auto& routes = routeEntries();
  // This has to be an ASSERT: the loop below indexes routes by positions in cases, so a shorter
  // route list would be read past its end.
  ASSERT_EQ(routes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Compares by position, so a route inserted in the middle makes the ones after it fail as
    // well. The first index reported is the place to look.
    EXPECT_EQ(routes[i].pattern, c.pattern) << i;
    std::string method = c.pattern.substr(0, c.pattern.find(' '));
    // The rules work on request paths and not on patterns, so the wildcards are filled in first:
    // "GET /runner/v/{P}/version" is asked as "/runner/v/x1/version".
    RoleRule got = requiredRoleWithSignal(method, samplePath(c.pattern));
    // Translates the star: "user*" must come back as role "user" with matched false, and any other
    // entry as its own role with matched true, the public ones included.
    const bool unmapped = c.role == "user*";
    EXPECT_EQ(got.role, unmapped ? "user" : c.role) << c.pattern;
    EXPECT_EQ(got.matched, !unmapped) << c.pattern;
  }
}

// Every way of spelling /tokens reaches the role check as /tokens.
TEST_F(ServerTest, EncodedPathsMeetTheirRole) {
  // The user token is valid but too weak for /tokens, so a 403 that names admin proves that the
  // role check saw the cleaned path. Had it seen the raw "/x/../tokens", no rule would have
  // matched and the default role would have let the user through.
  options_.AuthEnabled = true;
  Start();
  std::string user = Token("user");
  // Dots, doubled slashes and percent-encoded forms of both are covered.
  // "/tasks%2f..%2f..%2ftokens" decodes to "/tasks/../../tokens": the first ".." removes tasks,
  // the second stays at the root, and /tokens is left. The last target checks that dots in the
  // query have no effect on the path.
  for (std::string target : {"/tokens", "/x/../tokens", "//tokens", "/x/%2e%2e/tokens", "/%2E%2E/tokens",
                             "/tasks%2f..%2f..%2ftokens", "/./tokens", "/tokens?x=/../"}) {
    Reply r = Do("GET", target, user);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "forbidden: requires role admin\n") << target;
  }
  // "%zz" is not a valid escape, so the request is refused outright instead of being matched
  // against a role with a half-decoded path.
  EXPECT_EQ(Do("GET", "/a%zz", user).status, 400);
}

// Walks one request per outcome through the chain and fixes the order of its steps: public paths
// pass first, then the credential is checked, then the role, and the method last.
TEST_F(ServerTest, AuthenticationMatrix) {
  options_.AuthEnabled = true;
  // Sessions expire by the store's clock, which the test moves.
  base::FakeClock clock(base::SystemClock().NowUnix());
  auto clocked = zk::store::Store::Open(dir_ + "/zelto.db", clock);
  ASSERT_TRUE(clocked.has_value()) << clocked.error().Message();
  // The clocked store must be in place before the accounts and tokens are made and before Start,
  // so that the server looks them up in the store they were written to.
  store_ = std::move(*clocked);
  auto account = zk::store::CreateAccount(*store_, ctx_, "ann", "a long password 1", "Ann", "user", "");
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  // The session lasts 60 seconds and the clock is moved on by 120, so it is a minute past its end
  // when the server starts. The plain tokens made below survive the same jump.
  auto session = zk::store::CreateSessionToken(*store_, ctx_, *account, 60);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  std::string user = Token("user"), runner = Token("runner"), admin = Token("admin");
  clock.Advance(std::chrono::seconds(120));
  Start();

  struct Case {
    // The cases that show the order are these: a user's GET on the land path passes the default
    // role and gets 405, while a POST to /workers without a token gets 401, not 405, since
    // authentication comes before the method. An admin on /next reaches the handler, whose
    // complaint about the missing worker shows that the role was enough. The scheme "Bearer" is
    // matched with its case; another spelling counts as no token and leaves room for the cookie,
    // which may carry an ordinary token.
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // "" = not checked
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no token", "GET", "/tasks", {}, 401, "unauthorized: bearer token required\n"},
      {"bad token", "GET", "/tasks", {{"Authorization", "Bearer nope"}}, 401, "unauthorized: invalid token\n"},
      {"expired session on healthz", "GET", "/healthz", {{"Cookie", "zelto_session=" + session->Secret}}, 200,
       "{\"ok\":true}"},
      {"expired session", "GET", "/tasks", {{"Cookie", "zelto_session=" + session->Secret}}, 401,
       "unauthorized: session expired\n"},
      {"role too low", "POST", "/tasks/abc/land", {{"Authorization", "Bearer " + runner}}, 403,
       "forbidden: requires role admin\n"},
      {"user route, then no such method", "GET", "/tasks/abc/land", {{"Authorization", "Bearer " + user}}, 405, ""},
      {"enough role", "GET", "/tasks", {{"Authorization", "Bearer " + user}}, 200, "[]\n"},
      {"lower-case scheme is no bearer token", "GET", "/tasks", {{"Authorization", "bearer " + user}}, 401,
       "unauthorized: bearer token required\n"},
      {"cookie beside a lower-case scheme", "GET", "/tasks",
       {{"Authorization", "bearer junk"}, {"Cookie", "a=b; zelto_session=" + user}}, 200, ""},
      {"admin on a runner route", "GET", "/next", {{"Authorization", "Bearer " + admin}}, 400, "missing worker\n"},
      {"post to a get-only route after the role check", "POST", "/workers", {}, 401, ""},
      {"a join token reads the enrolment profile", "GET", "/enroll", {{"Authorization", "Bearer " + runner}}, 200, ""},
      {"but does not set it", "PUT", "/enroll", {{"Authorization", "Bearer " + runner}}, 403,
       "forbidden: requires role admin\n"},
      {"a user reads no profile", "GET", "/enroll", {{"Authorization", "Bearer " + user}}, 403,
       "forbidden: requires role runner\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Sent raw because these cases set whole headers, such as a cookie or an odd scheme, where Do
    // takes just a token.
    Reply r = RawRequest(port_, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  Stop();  // the server and its store go before the clock they read
}

// A bodiless request without a length gets, at once, the answer the same
// request with an empty body gets, and the connection goes on.
TEST_F(ServerTest, RequestWithoutABodyLengthIsAnsweredAsAnEmptyBody) {
  // Guards against a server that waits for a body which was never announced. HTTP treats a request
  // with neither Content-Length nor Transfer-Encoding as having no body, so the answer must come
  // without more input.
  options_.AuthEnabled = true;
  const std::string runner = Token("runner");
  Start();
  struct Case {
    // The cases stop at different stages: without a token at authentication, with the runner token
    // on /tokens at the role check, and the other two get past both to the handlers. The missing
    // length must make no difference at any of these points.
    std::string method, target, token;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"POST", "/workers/register", ""},
      {"POST", "/workers/register", runner},
      {"PUT", "/workers/w1/metadata", runner},
      {"POST", "/tokens", runner},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.token.empty()) headers.emplace_back("Authorization", "Bearer " + c.token);
    // This reply is the yardstick. The exact status is not written down, as the test is about both
    // framings getting the same answer.
    Reply want = RawRequest(port_, c.method, c.target, headers);  // framed with Content-Length: 0
    ASSERT_NE(want.status, 0) << c.method << " " << c.target;

    testing::RawConnection conn(port_, testing::kPatience);
    // Written by hand so that it carries no length header at all; the blank line that ends the
    // headers is added when it is sent.
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!c.token.empty()) request += "Authorization: Bearer " + c.token + "\r\n";
    ASSERT_TRUE(conn.Send(request + "\r\n"));
    Reply got = conn.Read();
    EXPECT_EQ(got.status, want.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, want.body) << c.method << " " << c.target;
    // A second request on the same connection shows that the server kept it open and is still in
    // step. If it had gone on waiting for a body, these bytes would have been swallowed as that
    // body and no health reply would follow.
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(conn.Read().body, "{\"ok\":true}") << c.method << " " << c.target;
  }
}

// The option opens GET on the two spellings of the status page to callers without a token. HEAD is
// not included and still gets 401, although the router would serve it through the GET route.
TEST_F(ServerTest, PublicStatusOpensOnlyGetOfTheStatusPage) {
  options_.AuthEnabled = true;
  options_.PublicStatus = true;
  Start();
  EXPECT_EQ(Do("GET", "/status").status, 200);
  EXPECT_EQ(Do("GET", "/").status, 200);
  EXPECT_EQ(Do("HEAD", "/status").status, 401);
}

// Each request is decided twice, by the rule in force and by a proposed one, and only the first
// decides the answer. The admin still gets 200 on /tasks although the proposal says deny.
TEST_F(ServerTest, ShadowRecordsDisagreementsWithoutChangingTheAnswer) {
  options_.AuthEnabled = true;
  Start();
  std::string admin = Token("admin"), user = Token("user");
  EXPECT_EQ(Do("GET", "/tasks", admin).status, 200);  // allowed; the role-set proposal denies
  EXPECT_EQ(Do("GET", "/tasks", user).status, 200);   // agree, unmapped
  EXPECT_EQ(Do("GET", "/healthz").status, 200);       // public: agree
  EXPECT_EQ(Do("GET", "/tokens", user).status, 403);  // deny, deny
  // Four requests give three agreements and one disagreement. The two GETs on /tasks are the
  // unmapped ones, as no role rule names that path; /healthz and /tokens each have a rule.
  // Unmapped is counted apart from agreement, so one of the two is also the disagreement.
  ShadowSnapshot snap = shadow_->Snapshot();
  EXPECT_EQ(snap.Total, 4);
  EXPECT_EQ(snap.Agree, 3);
  EXPECT_EQ(snap.Disagree, 1);
  EXPECT_EQ(snap.Unmapped, 2);
  ASSERT_EQ(snap.Disagreements.size(), 1u);
  EXPECT_EQ(snap.Disagreements[0]->Path, "/tasks");
  EXPECT_EQ(snap.Disagreements[0]->CurrentDecision, "allow");
  EXPECT_EQ(snap.Disagreements[0]->ProposedDecision, "deny");
}

// The recorder keeps a bounded list but an unbounded count. After 300 records Disagree is 300,
// while the list holds the last 256, oldest first: 300 - 256 = 44 were pushed out, so it runs from
// /p44 to /p299.
TEST(ShadowRecorder, KeepsTheLatestDisagreements) {
  BoundedShadowRecorder rec;
  for (int i = 0; i < 300; ++i) {
    // An observation left at its defaults counts as a disagreement, which is why setting the path
    // is enough here.
    auto o = std::make_shared<ShadowObservation>();
    o->Path = "/p" + std::to_string(i);
    rec.Record(o);
  }
  ShadowSnapshot s = rec.Snapshot();
  EXPECT_EQ(s.Disagree, 300);
  ASSERT_EQ(s.Disagreements.size(), 256u);
  EXPECT_EQ(s.Disagreements.front()->Path, "/p44");
  EXPECT_EQ(s.Disagreements.back()->Path, "/p299");
}

// Three requests must leave exactly one audit row. A change is recorded even when it is refused,
// here with status 400, and without a credential the actor is "anon". Completing a task is left
// out as too frequent, and reads are not recorded.
TEST_F(ServerTest, AuditHookRecordsStateChanges) {
  Start();
  EXPECT_EQ(Do("POST", "/tasks").status, 400);              // an empty body
  EXPECT_EQ(Do("POST", "/tasks/t1/complete").status, 400);  // noisy
  EXPECT_EQ(Do("GET", "/tasks").status, 200);               // not a change
  // The limit of 10 is well above the one row expected, so a row written by mistake for either of
  // the other requests would be seen.
  auto listed = zk::store::ListAudit(*store_, ctx_, 10);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  const auto& rows = *listed;
  // Must stop the test on failure, since rows[0] is read next and an empty list has no such
  // element.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Actor, "anon");
  EXPECT_EQ(rows[0].Action, "POST");
  EXPECT_EQ(rows[0].Target, "/tasks");
  EXPECT_EQ(rows[0].Status, 400);
}

}  // namespace
}  // namespace zk::api
