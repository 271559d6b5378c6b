/*
 * Exercises the helpers that the connectors share: encoding of ids, bodies and credentials, the
 * JSON and GraphQL exchanges, and lookup of providers by name. The exchange tests script a
 * loopback server before the call, since an answer is chosen by method and raw target, and read
 * back the recorded requests where what was sent matters. Error texts are compared in full in most
 * places, so a change of wording in a helper shows up here. The registry tests need no scripted
 * answers, because an unknown name has to be refused before anything is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "base/text.h"
#include "tracker/faketracker_test.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeTracker;
using testing::Fault;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

// Decode target of the exchange tests. Its zero value, an empty name and a count of 0, is what a
// case sees when nothing was decoded.
struct record {
  std::string Name;
  int64_t Count = 0;
};
// The names are lower case on purpose of matching: answers below spell the member NAME, Name and
// name, and all three have to land in Name.
template <class Io>
void JSONFields(Io& io, record& r) {
  io.Field("name", r.Name);
  io.Field("count", r.Count);
}

// Counts matches ignoring case, so content-type and Content-Type sent side by side would give 2
// where a lookup of the value could hide the second.
int headerCount(const httpc::testing::Recorded& r, std::string_view name) {
  int n = 0;
  for (const auto& h : r.Header) n += base::EqualFold(h.Name, name) ? 1 : 0;
  return n;
}

// The id is cut from the raw JSON text, not from a decoded string. The token "x\"" ends in an
// escaped quote and the closing one; both are trimmed, which leaves x and the backslash.
TEST(Frame, FlexIDKeepsTheRawTokenWithoutOuterQuotes) {
  struct holder {
    flexID ID;
  };
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(42)", "42"},
      {R"("42")", "42"},
      {R"(-1.5e3)", "-1.5e3"},
      {R"("a\"b")", R"(a\"b)"},          // escapes stay as written
      {R"("\u0041\n")", R"(\u0041\n)"},
      {R"("x\"")", R"(x\)"},             // every trailing quote goes
      {R"("")", ""},
  };
  // clang-format on
  for (const auto& [token, want] : cases) {
    std::vector<flexID> ids;
    // Wrapping the token in an array sends flexID through the ordinary element decoding: 42
    // becomes [42] and has to give exactly one id.
    auto r = json::Unmarshal("[" + token + "]", ids);
    ASSERT_TRUE(r.has_value()) << token << ": " << r.error().Message();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].String(), want) << token;
  }
}

TEST(Frame, JSONBodySortsEveryObjectsKeys) {
  json::Value list = json::Value::Array();
  list.Append(jsonObject({{"z", json::Value::Bool(true)}, {"a", json::Value::Int(1)}}));
  list.Append(json::Value::String("<&>"));
  auto v = jsonObject({{"text", json::Value::String("line\n\"q\"")}, {"data", list}, {"b", json::Value::Null()}});
  EXPECT_EQ(jsonBody(v), R"({"b":null,"data":[{"a":1,"z":true},"\u003c\u0026\u003e"],"text":"line\n\"q\""})");
}

TEST(Frame, BasicAuthAndGraphQLStrings) {
  EXPECT_EQ(basicAuth("", "pw"), "Basic " + base::Base64Encode(":pw"));
  // The literal pins the result independently of Base64Encode, which the line above relies on. An
  // empty user still leaves the colon, so ":pw" is what gets encoded.
  EXPECT_EQ(basicAuth("", "pw"), "Basic OnB3");
  EXPECT_EQ(basicAuth("me@example.com", "t:k"), "Basic bWVAZXhhbXBsZS5jb206dDpr");
  // gqlStr returns the quotes as part of its result, so callers splice it into query text without
  // adding their own.
  EXPECT_EQ(gqlStr(R"(say "hi"\ <now>)"), R"("say \"hi\"\\ \u003cnow\u003e")");
  EXPECT_EQ(gqlStr("a\nb"), R"("a\nb")");
}

TEST(Frame, SharedClientWaitsThirtySecondsAndFollowsRedirects) {
  EXPECT_EQ(sharedClient().options().Timeout, std::chrono::milliseconds(30'000));
  EXPECT_EQ(sharedClient().options().Redirect, httpc::Redirects::Follow);
}

// Defaults go in before the hook runs, so a hook can add a header or replace a default. Three
// calls cover no hook, an added header and a replaced one.
TEST(HTTPJSON, SetsDefaultHeadersBeforeTheHook) {
  FakeTracker fake;
  fake.On("GET", "/read", Answer::JSON(200, R"({"NAME":"n","count":3,"other":[1]})"));
  // A 204 has no body to decode; the call must succeed all the same.
  fake.On("POST", "/write", Answer::Text(204));
  fake.On("PATCH", "/patch", Answer::Text(200));

  record got;
  ASSERT_TRUE(httpJSON(Context(), "GET", fake.URL() + "/read", std::nullopt, &got, nullptr).has_value());
  EXPECT_EQ(got.Name, "n");  // member names match ignoring case; unknown ones are skipped
  EXPECT_EQ(got.Count, 3);
  auto hook = [](httpc::Request& req) { setHeader(req, "X-Key", "k"); };
  ASSERT_TRUE(httpJSON(Context(), "POST", fake.URL() + "/write", std::string("{}"), hook).has_value());
  auto patch_hook = [](httpc::Request& req) { setHeader(req, "content-type", "application/json-patch+json"); };
  ASSERT_TRUE(httpJSON(Context(), "PATCH", fake.URL() + "/patch", std::string("[]"), patch_hook).has_value());

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Get("Accept"), "application/json");
  // Without a body there is no content to describe, so the default Content-Type is left out.
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
  EXPECT_EQ(reqs[1].Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Get("X-Key"), "k");
  EXPECT_EQ(reqs[1].Body, "{}");
  // The hook wrote the name in lower case; setHeader has to replace the default entry and not add
  // a second one beside it.
  EXPECT_EQ(headerCount(reqs[2], "Content-Type"), 1);
  EXPECT_EQ(reqs[2].Get("Content-Type"), "application/json-patch+json");
}

TEST(HTTPJSON, AnswersAndTheirTexts) {
  FakeTracker fake;
  // Five times the 200 bytes that an error text quotes from an answer, so the cut is visible in
  // the expected message.
  const std::string big(1000, 'b');
  fake.On("GET", "/items?token=s3cret&x=1", Answer::Text(404, "no such list"));
  fake.On("POST", "/big", Answer::Text(500, big));
  fake.On("GET", "/empty", Answer::Text(200, ""));
  fake.On("GET", "/garbage", Answer::JSON(200, "{nope"));
  fake.On("GET", "/wrong", Answer::JSON(200, R"({"count":"x"})"));
  const std::string cut = fake.URL();
  const std::string with_user = "http://me:pw@" + cut.substr(7);
  struct Case {
    std::string method, url, want_err;  // "" for success with a zero record
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", with_user + "/items?token=s3cret&x=1", "GET " + cut + "/items: status 404: no such list"},
      {"POST", cut + "/big", "POST " + cut + "/big: status 500: " + big.substr(0, 200)},
      {"GET", cut + "/empty", ""},
      {"GET", cut + "/garbage", "invalid character 'n' looking for beginning of object key string"},
      {"GET", cut + "/wrong", "json: cannot unmarshal string into field count of type int64"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A fresh record for each case, so the empty name checked after a success can't be left over
    // from an earlier one.
    record got;
    auto r = httpJSON(Context(), c.method, c.url, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt,
                      &got, nullptr);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().Message();
      EXPECT_EQ(got.Name, "");
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().Message(), c.want_err);
    }
  }
}

TEST(HTTPJSON, TransportFailuresHideQueryAndUser) {
  FakeTracker fake;
  // The 3 s delay outlasts both the 150 ms deadline and the 100 ms cancel below, so each call ends
  // through its context and not through an answer.
  fake.On("GET", "/slow?token=s3cret", Answer::Fail(Fault::Slow, 3s));
  const std::string url = "http://me:pw@" + fake.URL().substr(7) + "/slow?token=s3cret";
  const std::string shown = base::Quote(fake.URL() + "/slow");

  auto [ctx, cancel] = base::WithTimeout(Context(), 150ms);
  auto timed_out = httpJSON(ctx, "GET", url, std::nullopt, nullptr);
  cancel();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().Message(), "Get " + shown + ": context deadline exceeded");
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrDeadlineExceeded()));
  // The concrete transport error must stay reachable through the chain, beside the deadline error
  // that Is finds.
  ASSERT_NE(base::As<httpc::TransportError>(timed_out.error()), nullptr);

  auto [cctx, stop] = base::WithCancel(Context());
  // httpJSON blocks this thread, so the cancel has to come from another one while the request is
  // in flight.
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(100ms);
    stop();
  });
  auto canceled = httpJSON(cctx, "GET", url, std::nullopt, nullptr);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled()));
  EXPECT_THAT(canceled.error().Message(), StartsWith("Get " + shown + ": "));

  // The space in the host makes the URL unparsable, so this fails while the request is built. That
  // error quotes the URL too and must also lose me:pw and the query.
  auto unbuildable = httpJSON(Context(), "GET", "http://me:pw@bad host/x?token=s3cret", std::nullopt, nullptr);
  ASSERT_FALSE(unbuildable.has_value());
  EXPECT_EQ(unbuildable.error().Message(), R"(parse "http://bad host/x": invalid character " " in host name)");
}

// The chain is /a to /b on the first server, then on to /c on the second, which has an address of
// its own and so counts as another origin. Headers set by the hook survive the first hop and are
// dropped on the second, custom names included, while the default Accept goes along.
TEST(HTTPJSON, HookHeadersNeverFollowARedirectToAnotherOrigin) {
  FakeTracker first;
  FakeTracker other;
  first.On("GET", "/a", Answer::Redirect(302, "/b"));
  first.On("GET", "/b", Answer::Redirect(307, other.URL() + "/c"));
  other.On("GET", "/c", Answer::JSON(200, R"({"name":"moved"})"));
  auto hook = [](httpc::Request& req) {
    setHeader(req, "Authorization", "Bearer t");
    setHeader(req, "X-Tracker-Key", "k");
  };
  record got;
  ASSERT_TRUE(httpJSON(Context(), "GET", first.URL() + "/a", std::nullopt, &got, hook).has_value());
  EXPECT_EQ(got.Name, "moved");
  ASSERT_EQ(first.Requests().size(), 2u);
  EXPECT_EQ(first.Requests()[1].Get("X-Tracker-Key"), "k");  // same origin keeps them
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Has("Authorization"));
  EXPECT_FALSE(other.Requests()[0].Has("X-Tracker-Key"));
  EXPECT_EQ(other.Requests()[0].Get("Accept"), "application/json");
}

TEST(GraphQL, SendsOneQueryAndReportsTheFirstError) {
  FakeTracker fake;
  // Data and errors arrive together under status 200, so success can't be judged by the status;
  // the first message decides.
  fake.On("POST", "/gql/errors",
          Answer::JSON(200, R"({"data":{"name":"x"},"errors":[{"message":"first"},{"message":"second"}]})"));
  fake.On("POST", "/gql/ok", Answer::JSON(200, R"({"data":{"Name":"y","count":2}})"));
  fake.On("POST", "/gql/null", Answer::JSON(200, R"({"data":null})"));
  fake.On("POST", "/gql/down", Answer::Text(502, "bad gateway"));

  record got;
  auto failed = graphQL(Context(), fake.URL() + "/gql/errors", "query { x }", &got, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "graphql: first");
  EXPECT_EQ(got.Name, "");  // data is not read then
  EXPECT_EQ(fake.Requests().at(0).Body, R"({"query":"query { x }"})");
  EXPECT_EQ(fake.Requests().at(0).Method, "POST");

  ASSERT_TRUE(graphQL(Context(), fake.URL() + "/gql/ok", "q", &got, nullptr).has_value());
  EXPECT_EQ(got.Name, "y");
  EXPECT_EQ(got.Count, 2);
  record untouched;
  // A null data member without errors is a success, even with a destination waiting.
  EXPECT_TRUE(graphQL(Context(), fake.URL() + "/gql/null", "q", &untouched, nullptr).has_value());

  auto down = graphQL(Context(), fake.URL() + "/gql/down", "q", &got, nullptr);
  ASSERT_FALSE(down.has_value());
  // A failed status is reported in httpJSON's words, without the "graphql: " prefix that errors
  // inside an answer get.
  EXPECT_EQ(down.error().Message(), "POST " + fake.URL() + "/gql/down: status 502: bad gateway");
}

TEST(Registry, LooksUpExactNamesAndListsThemSorted) {
  const std::vector<std::string> names = Supported();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A superset match lets further names pass here; the complete list is pinned by the error text
  // in the next test.
  EXPECT_THAT(names, IsSupersetOf({"asana", "azuredevops", "bugzilla", "clickup", "github", "gitlab", "jira", "linear",
                                   "monday", "notion", "redmine", "servicenow", "shortcut", "teamwork", "trello",
                                   "wrike", "youtrack", "zendesk"}));
  for (const auto& name : names) {
    const Provider* p = Get(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->Name(), name);
  }
  // Lookup neither folds case nor trims.
  EXPECT_EQ(Get("Jira"), nullptr);
  EXPECT_EQ(Get(" jira"), nullptr);
  EXPECT_EQ(Get(""), nullptr);
}

TEST(Registry, UnknownProvidersFailBeforeAnyRequest) {
  FakeTracker fake;
  Config cfg = fake.ConfigFor("Jira", "owner/repo");
  auto found = Search(Context(), cfg);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(), base::Sprintf("tracker: unknown provider %q (have %v)", "Jira", Supported()));
  // Spells the list out, so registering another provider changes this text. Search names the
  // supported providers, while the two writing calls below give the short form.
  EXPECT_EQ(found.error().Message(),
            R"(tracker: unknown provider "Jira" (have [asana azuredevops bugzilla clickup github gitlab jira linear )"
            R"(monday notion redmine servicenow shortcut teamwork trello wrike youtrack zendesk]))");

  cfg.Provider = "";
  auto comment = AddComment(Context(), cfg, "1", "x");
  ASSERT_FALSE(comment.has_value());
  EXPECT_EQ(comment.error().Message(), R"(tracker: unknown provider "")");
  cfg.Provider = "git hub";
  auto status = SetStatus(Context(), cfg, "1", "Done");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), R"(tracker: unknown provider "git hub")");
  // The configuration's base is this server, so a request sent by any of the three calls would
  // have been recorded.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace zk::tracker
