/*
 * Runs Call, CallJSON and CheckStatus against scripted answers and checks which outcome becomes a
 * body, which a StatusError and which a transport error. Most tests are tables whose rows hold
 * either a wanted body or a wanted error, and the loop branches on which one is set. FakeServer
 * plays the answers, including bodies cut short, while the snippet test builds its Response by
 * hand and needs no server. The rest checks that errors show no secrets of the URL and that
 * clients are shared by time-out.
 */
#include "httpc/call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "httpc/fakeserver_test.h"

namespace zk::httpc {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeServer;
using testing::Fault;

// Returns a value, so it cannot use ASSERT, which needs a void function. A bad URL is reported by
// EXPECT and an empty Request is returned in its place.
Request callRequest(const std::string& method, const std::string& url, std::string body = {}) {
  auto req = NewRequest(method, url, std::move(body));
  EXPECT_TRUE(req.has_value()) << url;
  return req.value_or(Request{});
}

// Null when the error holds no StatusError, which is how the tests tell a refused status from a
// transport or body failure.
const StatusError* statusOf(const Error& e) { return base::As<StatusError>(e); }

struct named {
  std::string Name;
  int64_t Count = 0;
};
template <class Io>
void JSONFields(Io& io, named& n) {
  io.Field("name", n.Name);
  io.Field("count", n.Count);
}

TEST(Call, AcceptedStatusesGiveTheBodyOthersAStatusError) {
  FakeServer server;
  server.On("GET", "/ok", Answer::Text(200, "fine"));
  server.On("GET", "/created", Answer::Text(201, "made"));
  server.On("GET", "/gone", Answer::Text(404, "no such thing"));
  // This redirect names no target, so even a client that follows redirects gives back the 302
  // itself. Its empty body leaves the wanted message ending in a colon and a blank.
  server.On("GET", "/moved", Answer::Redirect(302, ""));
  struct Case {
    std::string path;
    std::function<bool(int)> accept;
    std::string what;
    std::string want_body;  // when accepted
    // Empty marks a row that must succeed; the loop branches on it.
    std::string want_err;
  };
  auto only201 = [](int s) { return s == 201; };
  // clang-format off
  const std::vector<Case> cases = {
      {"/ok", nullptr, "lookup", "fine", ""},
      {"/gone", nullptr, "lookup", "", "lookup: status 404: no such thing"},
      {"/gone", nullptr, "", "", "status 404: no such thing"},
      {"/moved", nullptr, "GET x", "", "GET x: status 302: "},
      {"/created", only201, "create", "made", ""},
      {"/ok", only201, "create", "", "create: status 200: fine"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A null accept leaves CallOptions at its default rule, the 2xx range.
    auto got = Call(base::Context::Background(), SharedClient(5s), callRequest("GET", server.URL() + c.path), c.what,
                    {.Accept = c.accept});
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want_body);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Message(), c.want_err);
    ASSERT_NE(statusOf(got.error()), nullptr);
    // The prefix can be read on its own as well as at the head of the message.
    EXPECT_EQ(statusOf(got.error())->What(), c.what);
  }
}

TEST(Call, TheSnippetIsCutAtTheByteAndNeverTrimmed) {
  const std::string euro = "\xE2\x82\xAC";
  // The sign takes three bytes, so this is 199 + 3 = 202 bytes long. A cut at 200 keeps only the
  // first byte of the sign, and the row expects that broken character rather than a shorter
  // snippet.
  const std::string straddling = std::string(kSnippetMax - 1, 'a') + euro;
  struct Case {
    std::string body;
    size_t max;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", kSnippetMax, ""},
      {" short body \n", kSnippetMax, " short body \n"},
      {std::string(kSnippetMax, 'x'), kSnippetMax, std::string(kSnippetMax, 'x')},
      {std::string(1000, 'y'), kSnippetMax, std::string(kSnippetMax, 'y')},
      {straddling, kSnippetMax, straddling.substr(0, kSnippetMax)},  // inside a character
      {std::string(1000, 'z'), 512, std::string(512, 'z')},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Not under an egress rule, where CheckStatus would keep none of the body and the snippets
    // would be empty.
    Response resp;
    resp.Status = 500;
    resp.Body = c.body;
    auto r = CheckStatus(resp, "w", {.SnippetMax = c.max});
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(statusOf(r.error()), nullptr);
    EXPECT_EQ(statusOf(r.error())->Snippet(), c.want) << c.body.size();
    EXPECT_EQ(statusOf(r.error())->Status(), 500);
  }
}

TEST(Call, TheBodyRuleDecidesWhatABrokenBodyBecomes) {
  FakeServer server;
  server.On("GET", "/cut", Answer::Fail(Fault::CutBody));  // 200, 32 of 64 bytes
  Answer refused = Answer::Fail(Fault::CutBody);
  // Only the status differs from /cut, so any difference between the rows of the two paths comes
  // from the order in which status and body are judged.
  refused.Status = 500;
  server.On("GET", "/cut-refused", refused);
  server.On("GET", "/big", Answer::Text(200, std::string(100, 'b')));
  server.On("GET", "/big-refused", Answer::Text(500, std::string(100, 'r')));
  struct Case {
    std::string path;
    BodyRule rule;
    std::optional<std::string> want_body;  // none: an error
    std::string want_err;                  // "" for a StatusError
  };
  const std::string closed_err = "connection closed";
  // clang-format off
  const std::vector<Case> cases = {
      {"/cut", BodyRule::AsItCame, std::string(32, 'x'), ""},
      {"/cut", BodyRule::WholeIfAccepted, std::nullopt, closed_err},
      {"/cut", BodyRule::Whole, std::nullopt, closed_err},
      {"/cut-refused", BodyRule::AsItCame, std::nullopt, ""},
      {"/cut-refused", BodyRule::WholeIfAccepted, std::nullopt, ""},
      {"/cut-refused", BodyRule::Whole, std::nullopt, closed_err},
      {"/big", BodyRule::AsItCame, std::string(11, 'b'), ""},
      {"/big", BodyRule::WholeIfAccepted, std::nullopt, "http: response body too large: over 10 bytes"},
      {"/big-refused", BodyRule::WholeIfAccepted, std::nullopt, ""},
      {"/big-refused", BodyRule::Whole, std::nullopt, "http: response body too large: over 10 bytes"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Request req = callRequest("GET", server.URL() + c.path);
    // The /big bodies have 100 bytes and so run past this cap. Under AsItCame the wanted body is
    // 11 bytes, one more than the cap.
    req.MaxBody = 10;
    // The cut bodies bring 32 bytes, which would also pass a cap of 10; the default cap leaves the
    // break as their only fault.
    if (c.path.starts_with("/cut")) req.MaxBody = kDefaultMaxBody;
    auto got = Call(base::Context::Background(), SharedClient(5s), req, "w", {.Body = c.rule});
    const std::string label = c.path + " rule " + std::to_string(static_cast<int>(c.rule));
    if (c.want_body) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want_body) << label;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << label;
    const StatusError* st = statusOf(got.error());
    if (c.want_err.empty()) {
      ASSERT_NE(st, nullptr) << label << ": " << got.error().Message();
      EXPECT_EQ(st->Status(), 500) << label;
      // Running past the cap does not count as a failed body: /big-refused wants false here,
      // although under Whole the same answer fails as too large.
      EXPECT_EQ(st->BodyFailed(), c.path == "/cut-refused") << label;
    } else {
      // Either the status was accepted or the body failed before it was judged, so no StatusError
      // may turn up.
      EXPECT_EQ(st, nullptr) << label;
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.want_err)) << label;
    }
  }
}

TEST(Call, TransportFailuresHideTheURLsSecretsAndKeepTheirType) {
  // Nothing listens on the port, so the connection is refused. The URL carries a secret in two
  // places, the user part and the query.
  const std::string url = "http://u:pw@127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/a?key=secret";
  auto got = Call(base::Context::Background(), SharedClient(5s), callRequest("GET", url), "w");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "Get " + base::Quote(URLWithoutSecrets(url)) + ": connection refused");
  // Rewriting the message must not lose the type: callers still reach TransportError and its
  // reason through As.
  ASSERT_NE(base::As<TransportError>(got.error()), nullptr);
  EXPECT_EQ(base::As<TransportError>(got.error())->Why(), Reason::ConnectionRefused);
  EXPECT_EQ(statusOf(got.error()), nullptr);
}

TEST(Call, ABodyThatBreaksOffShowsNoSecretOfTheURL) {
  FakeServer server;
  server.On("GET", "/cut?key=secret", Answer::Fail(Fault::CutBody));
  std::string url = server.URL();
  url.insert(url.find("://") + 3, "u:pw@");
  // The answer is a 200, so the two rules fail at different places in Call, Whole before the
  // status is judged and WholeIfAccepted after it; each has to hide the secrets. AsItCame would
  // give no error to look at.
  for (BodyRule rule : {BodyRule::Whole, BodyRule::WholeIfAccepted}) {
    auto got = Call(base::Context::Background(), SharedClient(5s), callRequest("GET", url + "/cut?key=secret"), "w",
                    {.Body = rule});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().find("pw"), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos) << got.error().Message();
  }
}

TEST(CallJSON, ReadsAWireRecordAndLeavesAnEmptyBodyUnread) {
  FakeServer server;
  server.On("GET", "/rec", Answer::JSON(200, R"({"NAME":"n","count":3,"other":[1]})"));
  server.On("GET", "/empty", Answer::Text(204));
  server.On("GET", "/garbage", Answer::JSON(200, "{nope"));
  server.On("GET", "/down", Answer::Text(503, "later"));
  const auto& client = SharedClient(5s);
  auto call = [&](const std::string& path) {
    return CallJSON<named>(base::Context::Background(), client, callRequest("GET", server.URL() + path), "rec");
  };

  auto rec = call("/rec");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->Name, "n");  // names match ignoring case; unknown keys are skipped
  EXPECT_EQ(rec->Count, 3);

  auto empty = call("/empty");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  // CallJSON returns the record as constructed without running the codec on the empty text.
  EXPECT_EQ(empty->Name, "");

  auto garbage = call("/garbage");
  ASSERT_FALSE(garbage.has_value());
  // The codec's error comes back as it is, without the "rec: " prefix that the refused status
  // below carries.
  EXPECT_EQ(garbage.error().Message(), "invalid character 'n' looking for beginning of object key string");

  auto down = call("/down");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message(), "rec: status 503: later");
}

TEST(SharedClient, OnePerTimeoutAndRedirectsFollowed) {
  // Both spellings convert to the same number of milliseconds, which is what the map is keyed by.
  EXPECT_EQ(&SharedClient(30s), &SharedClient(30'000ms));
  EXPECT_NE(&SharedClient(30s), &SharedClient(15s));
  EXPECT_EQ(SharedClient(15s).options().Timeout, 15s);
  // Zero is kept as a key of its own and reaches the client unchanged.
  EXPECT_EQ(SharedClient(0ms).options().Timeout, 0ms);
  EXPECT_EQ(SharedClient(30s).options().Redirect, Redirects::Follow);
}

}  // namespace
}  // namespace zk::httpc
