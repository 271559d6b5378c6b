/*
 * Runs Send and postJSON over real HTTP against fake servers and checks both what arrived and how
 * errors read. Most tests walk a table of cases that share one server. The server's record of
 * requests grows from case to case, so a count is taken before each post and compared afterwards.
 * The later tests cover what a table cannot show well: a refused connection, a deadline and a
 * redirect to a second server.
 */
#include "notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "httpc/fakeserver_test.h"
#include "notify/notify_internal.h"

namespace zk::notify {
namespace {

using httpc::testing::Answer;
using httpc::testing::ClosedPort;
using httpc::testing::FakeServer;
using httpc::testing::Fault;
using httpc::testing::Recorded;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The keys of a posted object in the order they were written.
std::vector<std::string> keysAsSent(const std::string& body) {
  // ordered_json keeps the order found in the text. The plain nlohmann::json sorts its keys, so a
  // check made with it would pass whatever order was sent.
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(body);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// Checks the ranks first and then their effect in Send, where an unknown word on either side
// counts as info.
TEST(Severity, RanksAndFilter) {
  EXPECT_EQ(SeverityRank("info"), 0);
  EXPECT_EQ(SeverityRank("warn"), 1);
  EXPECT_EQ(SeverityRank("error"), 2);
  EXPECT_EQ(SeverityRank(""), 0);
  EXPECT_EQ(SeverityRank("ERROR"), 0);
  EXPECT_TRUE(AtLeast("warn", "info"));
  EXPECT_FALSE(AtLeast("bogus", "warn"));

  FakeServer server;
  server.On("POST", "/hook", Answer::Text(204));
  struct Case {
    const char* min;
    const char* severity;
    bool sent;
    // clang-format off
  } cases[] = {
      {"warn", "info", false}, {"warn", "warn", true},   {"warn", "error", true}, {"error", "warn", false},
      {"error", "error", true}, {"warn", "critical", false}, {"", "", true},       {"bogus", "info", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Send reports success for a dropped event as well, so only the growth in recorded requests
    // tells sent from dropped.
    const size_t before = server.Requests().size();
    auto sent = Send(base::Context::Background(),
                     Config{.Target = "webhook", .URL = server.URL() + "/hook", .MinSeverity = c.min},
                     Event{.Kind = "k", .Severity = c.severity});
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(sent.has_value()) << sent.error().Message();
    EXPECT_EQ(server.Requests().size() - before, c.sent ? 1u : 0u) << c.min << " " << c.severity;
  }
}

// Neither the configs nor the event set a severity, so rank 0 meets rank 0, the filter lets the
// event pass and the target checks are reached. The "email" case carries a working URL, which
// shows that the unknown name alone stops it.
TEST(Send, RefusesWithoutSending) {
  FakeServer server;
  struct Case {
    Config cfg;
    std::string want;
    // clang-format off
  } cases[] = {
      {{.Target = "email", .URL = server.URL()}, "notify: unknown target \"email\" (have [slack teams webhook])"},
      {{.Target = "slack"}, "slack: url (incoming webhook) required"},
      {{.Target = "teams"}, "teams: url (incoming webhook) required"},
      {{.Target = "webhook", .Token = "t"}, "webhook: url required"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto sent = Send(base::Context::Background(), c.cfg, Event{.Title = "t"});
    ASSERT_FALSE(sent.has_value()) << c.want;
    EXPECT_EQ(sent.error().Message(), c.want);
  }
  // Covers the whole table at once: a refusal has to come before any request is made.
  EXPECT_TRUE(server.Requests().empty());
}

// The list is exact, so a newly registered kind has to be added here and in the unknown-target
// text expected above.
TEST(Send, SupportedNamesTheRegisteredTargetsSorted) {
  EXPECT_EQ(Supported(), (std::vector<std::string>{"slack", "teams", "webhook"}));
}

// Each case gives a config, an event and the complete JSON expected at the server, with optional
// parts left out in turn to show that no stray separator or key remains.
TEST(Send, PayloadPerTarget) {
  FakeServer server;
  server.On("POST", "/hook", Answer::Text(200, "ok"));
  const std::string url = server.URL() + "/hook";
  struct Case {
    const char* name;
    Config cfg;
    Event ev;
    // A braced list of pairs that each start with a string becomes a JSON object, so the order
    // written in a case does not matter for the comparison.
    nlohmann::json want;
    std::optional<std::string> auth;  // the Authorization header, when one must be sent
    // clang-format off
  } cases[] = {
      {"slack, title and project only",
       {.Target = "slack", .URL = url},
       {.Title = "Build broke", .Project = "web", .Severity = "error"},
       {{"text", "*Build broke*  _(web)_"}},
       std::nullopt},
      {"slack, every piece and a channel",
       {.Target = "slack", .URL = url, .Channel = "#ops"},
       {.Title = "T", .Body = "line one\nline two", .Project = "p", .URL = "https://x.example/a?b=1"},
       {{"channel", "#ops"}, {"text", "*T*  _(p)_\nline one\nline two\n<https://x.example/a?b=1|open>"}},
       std::nullopt},
      {"slack, body without project",
       {.Target = "slack", .URL = url},
       {.Title = "T", .Body = "b"},
       {{"text", "*T*\nb"}},
       std::nullopt},
      {"teams, body and link, info",
       {.Target = "teams", .URL = url},
       {.Title = "Ready", .Body = "look", .URL = "https://x.example/r", .Severity = "info"},
       {{"@context", "http://schema.org/extensions"},
        {"@type", "MessageCard"},
        {"summary", "Ready"},
        {"text", "look\n\n[Open](https://x.example/r)"},
        {"themeColor", "2FA96B"},
        {"title", "Ready"}},
       std::nullopt},
      {"teams, project, warn",
       {.Target = "teams", .URL = url},
       {.Title = "W", .Body = "b", .Project = "p", .Severity = "warn"},
       {{"@context", "http://schema.org/extensions"},
        {"@type", "MessageCard"},
        {"summary", "W"},
        {"text", "Project: **p**\n\nb"},
        {"themeColor", "E0A32E"},
        {"title", "W"}},
       std::nullopt},
      {"teams, error",
       {.Target = "teams", .URL = url},
       {.Title = "E", .Severity = "error"},
       {{"@context", "http://schema.org/extensions"},
        {"@type", "MessageCard"},
        {"summary", "E"},
        {"text", ""},
        {"themeColor", "D64541"},
        {"title", "E"}},
       std::nullopt},
      {"teams, a severity that is not exactly error",
       {.Target = "teams", .URL = url},
       {.Title = "E", .Severity = "Error"},
       {{"@context", "http://schema.org/extensions"},
        {"@type", "MessageCard"},
        {"summary", "E"},
        {"text", ""},
        {"themeColor", "2FA96B"},
        {"title", "E"}},
       std::nullopt},
      {"webhook, empty event, no token",
       {.Target = "webhook", .URL = url},
       {},
       {{"body", ""}, {"kind", ""}, {"project", ""}, {"severity", ""}, {"title", ""}, {"url", ""}},
       std::nullopt},
      {"webhook with a token",
       {.Target = "webhook", .URL = url, .Token = "s3cr3t"},
       {.Kind = "run-failed", .Title = "A run failed", .Body = "<b> & \"q\"", .Project = "p", .URL = "u",
        .Severity = "error"},
       {{"body", "<b> & \"q\""},
        {"kind", "run-failed"},
        {"project", "p"},
        {"severity", "error"},
        {"title", "A run failed"},
        {"url", "u"}},
       "Bearer s3cr3t"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const size_t before = server.Requests().size();
    auto sent = Send(base::Context::Background(), c.cfg, c.ev);
    ASSERT_TRUE(sent.has_value()) << c.name << ": " << sent.error().Message();
    auto reqs = server.Requests();
    // Stops the test unless exactly one request was added; after that, back() is sure to be the
    // request of this case.
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    const Recorded& r = reqs.back();
    EXPECT_EQ(r.Method, "POST") << c.name;
    EXPECT_EQ(r.Target, "/hook") << c.name;
    EXPECT_EQ(r.Get("Content-Type"), "application/json") << c.name;
    // Equality of whole documents also catches an extra key, such as a "channel" sent when none
    // was configured.
    EXPECT_EQ(nlohmann::json::parse(r.Body), c.want) << c.name << ": " << r.Body;
    auto keys = keysAsSent(r.Body);
    // The order is checked apart from the content. In bytes "@" comes before the letters, so a
    // card reads @context, @type, summary, text, themeColor, title.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << c.name << ": " << r.Body;
    // Checks absence as well as presence: a case without an expected value fails if any
    // Authorization header arrives.
    EXPECT_EQ(r.Has("Authorization"), c.auth.has_value()) << c.name;
    if (c.auth) {
      EXPECT_EQ(r.Get("Authorization"), *c.auth) << c.name;
    }
  }
}

// Pins the exact error text for answers, an unsupported scheme and an unparsable URL, and checks
// that no private part of the URL shows up in it.
TEST(PostJSON, Answers) {
  FakeServer server;
  // Trimmed, this is 300 bytes, and the cut at 180 leaves 120 "a" and 60 "b". Cutting first would
  // spend three bytes on the leading blanks and leave only 57 "b".
  const std::string padded = "\n  " + std::string(120, 'a') + std::string(180, 'b') + "  \n";
  server.On("POST", "/ok", Answer::Text(204));
  server.On("POST", "/created", Answer::Text(201, "{\"id\":1}"));
  server.On("POST", "/long/secret-path?token=q", Answer::Text(500, padded));
  server.On("POST", "/short", Answer::Text(502, "\t down \n"));
  // Exactly 180 bytes is the boundary: the text is cut only above that length, so no "…" may
  // follow.
  server.On("POST", "/exact", Answer::Text(400, std::string(180, 'c')));
  server.On("POST", "/moved", Answer::Redirect(302, ""));
  const std::string host = server.URL();
  struct Case {
    std::string url;
    std::string want;  // "" for success
    // clang-format off
  } cases[] = {
      {host + "/ok", ""},
      {host + "/created", ""},
      {"http://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/long/secret-path?token=q",
       "POST " + host + ": status 500: " + std::string(120, 'a') + std::string(60, 'b') + "…"},
      {host + "/short", "POST " + host + ": status 502: down"},
      {host + "/exact", "POST " + host + ": status 400: " + std::string(180, 'c')},
      {host + "/moved", "POST " + host + ": status 302: "},
      {"ftp://files.example/drop/here", "POST ftp://files.example: unsupported protocol scheme \"ftp\""},
      {"http://[::1/secret", "POST: the target URL cannot be parsed"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto posted = postJSON(base::Context::Background(), c.url, {{"k", "v"}});
    // A success is turned into a default Error, so both outcomes run through the same checks
    // below.
    const Error err = posted ? Error() : posted.error();
    EXPECT_EQ(err.Message(), c.want) << c.url;
    // A refused post keeps its status typed.
    EXPECT_EQ(base::As<httpc::StatusError>(err) != nullptr, c.want.find(": status ") != std::string::npos) << c.url;
    // Pieces of the paths, queries and user information used in the table; each message is
    // searched for all of them, whichever case it came from.
    for (const char* hidden : {"secret", "token=q", "user", "pw@", "/x/y", "/drop"}) {
      EXPECT_THAT(err.Message(), Not(HasSubstr(hidden))) << c.url;
    }
  }

  // A refused connection, on a port nobody listens on.
  const int closed = ClosedPort();
  // The URL has a path and a query, and the exact text expected below leaves room for neither.
  auto refused =
      postJSON(base::Context::Background(), "http://127.0.0.1:" + std::to_string(closed) + "/x/y?k=v", {{"k", "v"}});
  ASSERT_FALSE(refused.has_value());
  const Error err = refused.error();
  EXPECT_EQ(err.Message(), "POST http://127.0.0.1:" + std::to_string(closed) + ": connection refused");
  // The readable text replaces the transport's own, yet the wrapped cause can still be found by
  // type.
  EXPECT_NE(base::As<httpc::TransportError>(err), nullptr);
}

// The context's 200 ms are far shorter than both the 5000 ms given to the slow answer and the
// client's 15 s, so the deadline that ends the call is the context's.
TEST(PostJSON, ASlowAnswerEndsWithTheContext) {
  FakeServer server;
  server.On("POST", "/slow/path", Answer::Fail(Fault::Slow, 5000ms));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto posted = postJSON(ctx, server.URL() + "/slow/path", {{"k", "v"}});
  // Called only after the post has returned, so the cancellation cannot be what caused the error
  // checked below.
  cancel();
  ASSERT_FALSE(posted.has_value());
  const Error err = posted.error();
  EXPECT_EQ(err.Message(), "POST " + server.URL() + ": context deadline exceeded");
  // The cause has to survive the wrapping: callers tell a stop from a failed delivery by it and
  // not by the text.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));

  // The client's settings are read directly, since proving the time-out by experiment would take
  // 15 seconds.
  EXPECT_EQ(sharedClient().options().Timeout, 15s);
  EXPECT_EQ(sharedClient().options().Redirect, httpc::Redirects::Follow);
}

// Two servers on different ports are two origins, and the first redirects to the second.
TEST(PostJSON, TheTokenNeverCrossesToAnotherOrigin) {
  FakeServer elsewhere;
  elsewhere.On("POST", "/landing", Answer::Text(204));
  FakeServer first;
  // The second server has to exist before this line, as its URL goes into the redirect. Status 307
  // obliges the client to repeat the method and body, which is why a POST with its payload is
  // expected at the end.
  first.On("POST", "/hook", Answer::Redirect(307, elsewhere.URL() + "/landing"));

  auto sent = Send(base::Context::Background(),
                   Config{.Target = "webhook", .URL = first.URL() + "/hook", .Token = "tok"}, Event{.Kind = "k"});
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  ASSERT_EQ(first.Requests().size(), 1u);
  // Shows that the token was really sent to the first server; without this, its absence at the
  // second would prove nothing.
  EXPECT_EQ(first.Requests()[0].Get("Authorization"), "Bearer tok");
  auto landed = elsewhere.Requests();
  ASSERT_EQ(landed.size(), 1u);
  const Recorded& followed = landed[0];
  EXPECT_EQ(followed.Method, "POST");
  EXPECT_FALSE(followed.Has("Authorization"));
  // The payload travels on whole even though the header is held back.
  EXPECT_EQ(nlohmann::json::parse(followed.Body)["kind"], "k");
}

}  // namespace
}  // namespace zk::notify
