#include "httpc/httpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "httpc/fakeserver_test.h"

namespace zk::httpc {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeServer;
using testing::Fault;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

Request newRequest(const std::string& method, const std::string& url, std::string body = {}) {
  auto req = NewRequest(method, url, std::move(body));
  EXPECT_TRUE(req.has_value()) << url;
  return req.value_or(Request{});
}

const TransportError* transport(const Error& e) { return base::As<TransportError>(e); }

TEST(Client, SendsOnlyHostUserAgentLengthAndTheCallersHeaders) {
  struct Case {
    std::string method, body;
    Headers headers;
    std::vector<std::string> want_names;
    std::string want_length;  // "" when no Content-Length is sent
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", "", {}, {"Host", "User-Agent"}, ""},
      {"DELETE", "", {{"Authorization", "token t"}}, {"Host", "User-Agent", "Authorization"}, ""},
      {"POST", "", {}, {"Host", "User-Agent", "Content-Length"}, "0"},
      {"PUT", "", {{"PRIVATE-TOKEN", "t"}}, {"Host", "User-Agent", "Content-Length", "PRIVATE-TOKEN"}, "0"},
      {"PATCH", R"({"state":"closed"})", {{"Content-Type", "application/json"}},
       {"Host", "User-Agent", "Content-Length", "Content-Type"}, "18"},
      // A long body must not bring an Expect: 100-continue round trip.
      {"POST", std::string(5000, 'b'), {}, {"Host", "User-Agent", "Content-Length"}, "5000"},
  };
  // clang-format on
  FakeServer server;
  for (const auto& c : cases) server.On(c.method, "/x", Answer::Text(200, "ok"));
  Client client;
  for (const auto& c : cases) {
    Request req = newRequest(c.method, server.URL() + "/x", c.body);
    req.Header = c.headers;
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << c.method << ": " << resp.error().Message();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "ok");
    auto got = server.Requests().back();
    EXPECT_EQ(got.Method, c.method);
    EXPECT_THAT(got.HeaderNames(), UnorderedElementsAreArray(c.want_names)) << c.method;
    EXPECT_EQ(got.Get("Content-Length"), c.want_length) << c.method;
    EXPECT_EQ(got.Get("User-Agent"), kUserAgent);
    EXPECT_EQ(got.Get("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(got.Body, c.body);
  }
}

TEST(Client, SendsTheTargetAsWritten) {
  FakeServer server;
  const std::string target = "/api/v4/projects/group%2Fsub/./raw/a/../b?ref=x%2Fy&q=a+b";
  server.On("GET", target, Answer::Text(200));
  auto resp = Client().Do(base::Context::Background(), newRequest("GET", server.URL() + target));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(server.Requests().at(0).Target, target);
}

TEST(Client, AnswersAreReadWithHeadersIgnoringCase) {
  FakeServer server;
  server.On("GET", "/r", Answer::Redirect(301, "https://elsewhere.example/x").With("X-HasMore", " false "));
  auto resp = Client().Do(base::Context::Background(), newRequest("GET", server.URL() + "/r"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 301);  // never followed by default
  EXPECT_EQ(resp->Get("location"), "https://elsewhere.example/x");
  EXPECT_EQ(resp->Get("x-hasmore"), "false");
  EXPECT_EQ(resp->Get("X-Absent"), "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Client, TransportFailuresAreClassified) {
  FakeServer server;
  server.On("GET", "/closed", Answer::Fail(Fault::CloseUnanswered));
  server.On("GET", "/header", Answer::Fail(Fault::MalformedHeader));
  server.On("GET", "/status", Answer::Fail(Fault::BadStatusLine));
  server.On("GET", "/slow", Answer::Fail(Fault::Slow, 300s));  // far past the time-out below
  struct Case {
    std::string name, url;
    Reason want;
    std::string detail;  // after `Get "<url>": `
    std::chrono::milliseconds timeout = 10s;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x";
  // clang-format off
  const std::vector<Case> cases = {
      {"refused", refused, Reason::ConnectionRefused, "connection refused"},
      {"closed unanswered", server.URL() + "/closed", Reason::ConnectionClosed, "connection closed"},
      {"malformed header", server.URL() + "/header", Reason::Protocol, "protocol error"},
      {"bad status line", server.URL() + "/status", Reason::Protocol, "protocol error"},
      {"client time-out", server.URL() + "/slow", Reason::Timeout, "timeout", 300ms},
      {"plain answer to https", "https://127.0.0.1:" + std::to_string(server.Port()) + "/tls", Reason::TLS,
       "tls failure"},
      {"scheme", "ftp://127.0.0.1/x", Reason::Other, R"(unsupported protocol scheme "ftp")"},
      {"no scheme", "/api/v4/user", Reason::Other, R"(unsupported protocol scheme "")"},
      {"no host", "http:///api/v4/user", Reason::Other, "no Host in request URL"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto resp = Client(Options{.Timeout = c.timeout}).Do(base::Context::Background(), newRequest("GET", c.url));
    ASSERT_FALSE(resp.has_value()) << c.name;
    const TransportError* te = transport(resp.error());
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->Why(), c.want) << c.name;
    EXPECT_EQ(resp.error().Message(), "Get " + base::Quote(c.url) + ": " + c.detail) << c.name;
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("secret-bytes"))) << c.name;
  }
}

TEST(Client, TheContextEndsTheCall) {
  FakeServer server;
  // The answer and the client's own time-out are far beyond the bounds
  // below, so only the context can end these calls in time.
  server.On("GET", "/slow", Answer::Fail(Fault::Slow, 300s));
  Client client(Options{.Timeout = 600s});

  auto [deadline_ctx, cancel_deadline] = base::WithTimeout(base::Context::Background(), 200ms);
  auto resp = client.Do(deadline_ctx, newRequest("GET", server.URL() + "/slow"));
  cancel_deadline();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(transport(resp.error())->Why(), Reason::Timeout);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded()));

  auto [cancel_ctx, cancel] = base::WithCancel(base::Context::Background());
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&, c = cancel] {
    server.WaitForRequests(2);
    std::this_thread::sleep_for(20ms);  // the request is out and waiting
    cancelled = std::chrono::steady_clock::now();
    c();
  });
  const auto started = std::chrono::steady_clock::now();
  resp = client.Do(cancel_ctx, newRequest("GET", server.URL() + "/slow"));
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(transport(resp.error())->Why(), Reason::Canceled);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled()));
  EXPECT_LT(returned - started, 120s);
  // The cancel wakes the wait for the silent server, long before anything
  // else would end it.
  EXPECT_LT(returned - cancelled, 30s);

  // An ended context sends nothing.
  resp = client.Do(cancel_ctx, newRequest("GET", server.URL() + "/slow"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(transport(resp.error())->Why(), Reason::Canceled);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(Client, AHeaderWithAControlByteIsNeverSent) {
  FakeServer server;
  struct Case {
    Header header;
    std::string detail;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"Authorization", "token abc\r\nX-Injected: 1"}, R"(invalid header field value for "Authorization")"},
      {{"PRIVATE-TOKEN", "abc\n"}, R"(invalid header field value for "PRIVATE-TOKEN")"},
      {{"X-Nul", std::string("a\0b", 3)}, R"(invalid header field value for "X-Nul")"},
      {{"Bad Name", "v"}, R"(invalid header field name "Bad Name")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Request req = newRequest("GET", server.URL() + "/user");
    req.Header.push_back(c.header);
    auto resp = Client().Do(base::Context::Background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(transport(resp.error())->Why(), Reason::InvalidHeader);
    EXPECT_EQ(resp.error().Message(), "Get " + base::Quote(server.URL() + "/user") + ": " + c.detail);
  }
  // A tab is allowed.
  Request req = newRequest("GET", server.URL() + "/user");
  req.Header.push_back({"X-Tabbed", "a\tb"});
  EXPECT_TRUE(Client().Do(base::Context::Background(), req).has_value());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Client, ABodyThatFailsAfterTheHeadersIsStillAResponse) {
  FakeServer server;
  server.On("GET", "/cut", Answer::Fail(Fault::CutBody));
  auto resp = Client().Do(base::Context::Background(), newRequest("GET", server.URL() + "/cut"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, std::string(32, 'x'));
  ASSERT_TRUE(resp->BodyError);
  EXPECT_EQ(transport(resp->BodyError)->Why(), Reason::ConnectionClosed);
  EXPECT_FALSE(resp->Complete().has_value());
}

TEST(Client, BufferedBodiesStopOneBytePastTheCap) {
  FakeServer server;
  server.On("GET", "/exact", Answer::Text(200, std::string(10, 'a')));
  server.On("GET", "/over", Answer::Text(200, std::string(5000, 'b')));
  Client client;
  Request exact = newRequest("GET", server.URL() + "/exact");
  exact.MaxBody = 10;
  auto resp = client.Do(base::Context::Background(), exact);
  ASSERT_TRUE(resp.has_value());
  EXPECT_FALSE(resp->OverCap);
  ASSERT_TRUE(resp->Complete().has_value());
  EXPECT_EQ(*resp->Complete(), std::string(10, 'a'));

  Request over = newRequest("GET", server.URL() + "/over");
  over.MaxBody = 10;
  resp = client.Do(base::Context::Background(), over);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_TRUE(resp->OverCap);
  EXPECT_FALSE(resp->BodyError);
  EXPECT_EQ(resp->Body, std::string(11, 'b'));
  auto whole = resp->Complete();
  ASSERT_FALSE(whole.has_value());
  EXPECT_TRUE(base::Is(whole.error(), ErrBodyTooLarge()));
  EXPECT_EQ(whole.error().Message(), "http: response body too large: over 10 bytes");
}

TEST(Client, ASinkTakesTheBodyAsItComes) {
  FakeServer server;
  server.On("GET", "/stream", Answer::Text(200, std::string(100000, 's')));
  std::string got;
  Request req = newRequest("GET", server.URL() + "/stream");
  req.Sink = [&](std::string_view chunk) -> Result<> {
    got += chunk;
    return {};
  };
  auto resp = Client().Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(got.size(), 100000u);
  EXPECT_TRUE(resp->Body.empty());

  const Error full = base::NewError("disk full");
  req.Sink = [&](std::string_view) -> Result<> { return base::Fail(full); };
  resp = Client().Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_TRUE(base::Is(resp->BodyError, full));
}

// A redirect's or an error page's body is buffered; only the accepted
// answer's body reaches the sink.
TEST(Client, ASinkWithAConditionTakesOnlyTheAcceptedBody) {
  FakeServer server;
  server.On("GET", "/moved", Answer::Redirect(302, "/file"));
  server.On("GET", "/file", Answer::Text(200, "the-bytes"));
  server.On("GET", "/gone", Answer::Text(404, "not here"));
  for (auto [path, status, sunk, kept] : std::vector<std::tuple<std::string, int, std::string, std::string>>{
           {"/moved", 200, "the-bytes", ""}, {"/gone", 404, "", "not here"}}) {
    std::string got;
    Request req = newRequest("GET", server.URL() + path);
    req.Sink = [&](std::string_view chunk) -> Result<> {
      got += chunk;
      return {};
    };
    req.SinkIf = [](int s) { return s == 200; };
    auto resp = Client({.Redirect = Redirects::Follow}).Do(base::Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << path;
    EXPECT_EQ(resp->Status, status) << path;
    EXPECT_EQ(got, sunk) << path;
    EXPECT_EQ(resp->Body, kept) << path;
  }
}

TEST(Client, ErrorsHideTheURLPasswordWhichIsNeverSent) {
  FakeServer server;
  server.On("GET", "/p", Answer::Text(200));
  const std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/p";
  auto resp = Client().Do(base::Context::Background(), newRequest("GET", url));
  ASSERT_TRUE(resp.has_value());
  EXPECT_FALSE(server.Requests().at(0).Has("Authorization"));

  const std::string refused = "http://user:s3cret@127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/p";
  resp = Client().Do(base::Context::Background(), newRequest("GET", refused));
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(), HasSubstr("user:xxxxx@"));
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("s3cret")));
}

// The check is asked about the connection the request goes out on, with
// its own ends; refused, the server never sees a byte of the request and
// the call's error wraps the refusal.
TEST(Client, AConnectionCheckSeesTheSocketsEndsAndARefusalSendsNothing) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    FakeServer server;
    server.On("GET", "/p", Answer::Text(200));
    const Error refusal = base::NewError("not this peer");
    std::vector<Connection> seen;
    Request req = newRequest("GET", server.URL() + "/p");
    req.Header.push_back({"Authorization", "Bearer secret"});
    req.CheckConnection = [&](const Connection& c) -> Error {
      seen.push_back(c);
      return accept ? Error() : refusal;
    };
    auto resp = Client().Do(base::Context::Background(), req);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].PeerIP, "127.0.0.1");
    EXPECT_EQ(seen[0].PeerPort, server.Port());
    EXPECT_EQ(seen[0].LocalIP, "127.0.0.1");
    EXPECT_GT(seen[0].LocalPort, 0);
    EXPECT_NE(seen[0].LocalPort, server.Port());
    if (accept) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(server.Requests().size(), 1u);
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), refusal));
    EXPECT_THAT(resp.error().Message(), HasSubstr(": not this peer"));
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(NewRequest, RefusesABadMethodOrURL) {
  auto bad_method = NewRequest("GE T", "http://x/");
  ASSERT_FALSE(bad_method.has_value());
  EXPECT_EQ(bad_method.error().Message(), R"(net/http: invalid method "GE T")");
  auto bad_url = NewRequest("GET", "http://x y/");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().Message(), R"(parse "http://x y/": invalid character " " in host name)");
}

TEST(Redirects, FollowKeepsCredentialsOnlyOnTheSameOrigin) {
  FakeServer a;
  FakeServer b;
  a.On("POST", "/start", Answer::Redirect(302, "/same"));
  a.On("GET", "/same", Answer::Redirect(307, b.URL() + "/other"));
  b.On("GET", "/other", Answer::Text(200, "landed"));
  Request req = newRequest("POST", a.URL() + "/start", "payload");
  req.Header = {{"Authorization", "Bearer t"}, {"PRIVATE-TOKEN", "t"}, {"Cookie", "c=1"}, {"X-Keep", "k"}};
  auto resp = Client(Options{.Redirect = Redirects::Follow}).Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Body, "landed");

  auto first = a.Requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Body, "payload");
  // 302 turns the POST into a GET without a body; same origin keeps everything.
  EXPECT_EQ(first[1].Method, "GET");
  EXPECT_EQ(first[1].Body, "");
  EXPECT_EQ(first[1].Get("Authorization"), "Bearer t");
  EXPECT_EQ(first[1].Get("PRIVATE-TOKEN"), "t");
  // Another port is another origin.
  auto second = b.Requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].Has("Authorization"));
  EXPECT_FALSE(second[0].Has("PRIVATE-TOKEN"));
  EXPECT_FALSE(second[0].Has("Cookie"));
  EXPECT_EQ(second[0].Get("X-Keep"), "k");
}

// Within the origin a redirect is followed; off it nothing is sent there,
// and the refusal names the target.
TEST(Redirects, SameOriginFollowsOnlyWithinTheFirstOrigin) {
  FakeServer a;
  FakeServer b;
  a.On("PUT", "/start", Answer::Redirect(308, "/same"));
  a.On("PUT", "/same", Answer::Redirect(307, b.URL() + "/other?k=secret"));
  a.On("GET", "/ok", Answer::Redirect(302, "/landed"));
  a.On("GET", "/landed", Answer::Text(200, "here"));
  b.On("PUT", "/other", Answer::Text(200, "elsewhere"));
  const Client client(Options{.Redirect = Redirects::SameOrigin});

  auto ok = client.Do(base::Context::Background(), newRequest("GET", a.URL() + "/ok"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Body, "here");

  auto off = client.Do(base::Context::Background(), newRequest("PUT", a.URL() + "/start", "payload"));
  ASSERT_FALSE(off.has_value());
  ASSERT_NE(transport(off.error()), nullptr);
  EXPECT_EQ(transport(off.error())->Why(), Reason::InvalidRedirect);
  EXPECT_EQ(off.error().Message(), "Put " + base::Quote(a.URL() + "/same") + ": redirected (307) off " + a.URL() +
                                       " to " + base::Quote(b.URL() + "/other") + "; not followed");
  EXPECT_TRUE(b.Requests().empty());
  // /ok and /landed, then /start and /same, the 308 sending the body again.
  ASSERT_EQ(a.Requests().size(), 4u);
  EXPECT_EQ(a.Requests()[3].Body, "payload");
}

TEST(Redirects, HeadersNamedAsCredentialsStayOnTheirOrigin) {
  FakeServer a;
  FakeServer b;
  a.On("GET", "/start", Answer::Redirect(302, "/same"));
  a.On("GET", "/same", Answer::Redirect(302, b.URL() + "/other"));
  b.On("GET", "/other", Answer::Text(200, "landed"));
  Request req = newRequest("GET", a.URL() + "/start");
  req.Header = {{"X-Api-Key", "k"}, {"X-Keep", "v"}};
  req.Credentials = {"x-api-key"};
  auto resp = Client(Options{.Redirect = Redirects::Follow}).Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(a.Requests().size(), 2u);
  EXPECT_EQ(a.Requests()[1].Get("X-Api-Key"), "k");
  ASSERT_EQ(b.Requests().size(), 1u);
  EXPECT_FALSE(b.Requests()[0].Has("X-Api-Key"));
  EXPECT_EQ(b.Requests()[0].Get("X-Keep"), "v");
}

TEST(URLSecrets, CutAtTheQueryAndDropUserInformation) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/p?token=t", "https://h/p"},
      {"https://user:pw@h:8/p/q?x#f", "https://h:8/p/q"},
      {"https://user@h?x", "https://h"},
      {"https://h/p@q", "https://h/p@q"},
      {"relative/p?k=v", "relative/p"},
  };
  // clang-format on
  for (const auto& [in, want] : cases) EXPECT_EQ(URLWithoutSecrets(in), want) << in;

  const std::string url = "http://u:pw@127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/a?key=secret";
  auto resp = Client().Do(base::Context::Background(), newRequest("GET", url));
  ASSERT_FALSE(resp.has_value());
  Error err = WithoutURLSecrets(resp.error());
  EXPECT_EQ(err.Message(), "Get " + base::Quote(URLWithoutSecrets(url)) + ": connection refused");
  ASSERT_NE(base::As<TransportError>(err), nullptr);
  EXPECT_EQ(base::As<TransportError>(err)->Why(), Reason::ConnectionRefused);

  auto bad = NewRequest("GET", "http://u:pw@x y/?key=secret");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(WithoutURLSecrets(bad.error()).Message(), R"(parse "http://x y/": invalid character " " in host name)");
  Error other = base::NewError("other?x");
  EXPECT_EQ(WithoutURLSecrets(other), other);
}

TEST(Redirects, A307KeepsMethodAndBody) {
  FakeServer server;
  server.On("PUT", "/a", Answer::Redirect(307, "b"));
  server.On("PUT", "/b", Answer::Text(201));
  auto resp = Client(Options{.Redirect = Redirects::Follow})
                  .Do(base::Context::Background(), newRequest("PUT", server.URL() + "/a", "body"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Status, 201);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].Body, "body");
}

TEST(Redirects, StopAfterTenAndReturnAnswersWithoutLocation) {
  FakeServer server;
  server.On("GET", "/loop", Answer::Redirect(302, "/loop"));
  server.On("GET", "/nowhere", Answer::Redirect(302, ""));
  Client client(Options{.Redirect = Redirects::Follow});
  auto resp = client.Do(base::Context::Background(), newRequest("GET", server.URL() + "/loop"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(transport(resp.error())->Why(), Reason::TooManyRedirects);
  EXPECT_EQ(server.Count("GET", "/loop"), 11);

  resp = client.Do(base::Context::Background(), newRequest("GET", server.URL() + "/nowhere"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(server.Count("GET", "/nowhere"), 1);
}

}  // namespace
}  // namespace zk::httpc
