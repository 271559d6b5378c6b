/*
 * Runs the package functions against a FakeForge that gives a scripted answer for each target,
 * then compares the exact message or verdict and, in many tests, the requests the server recorded.
 * The tables cover refused redirects, malformed and cut answers, the body excerpt of status
 * errors, the wording of transport failures, token probes and repository paths. Where a server is
 * used, the answer is scripted before the call and the recorded requests are read after it
 * returns. Some tests call internal helpers such as redirectReason and transportPhrase directly,
 * with no server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "forge/fakeforge_test.h"
#include "forge/forge.h"
#include "forge/forge_internal.h"

namespace zk::forge {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeForge;
using testing::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

// The land timings are shared state that ShortConfirm replaces and puts back in its destructor, so
// these defaults hold only while no such object is alive. The byte limits are exact powers of two:
// 4194304 is 4 * 1024 * 1024 and 1048576 is 1024 * 1024.
TEST(Settings, PackageValues) {
  EXPECT_EQ(landSettings().confirmWindow, 12s);
  EXPECT_EQ(landSettings().confirmInterval, 2s);
  EXPECT_EQ(landSettings().mergeTimeout, 15s);
  EXPECT_EQ(kApiTimeout, 15s);
  EXPECT_EQ(apiClient().options().Timeout, 15s);
  // With redirects never followed, a 3xx comes back to the caller as an answer, which the redirect
  // and token tests below rely on.
  EXPECT_EQ(apiClient().options().Redirect, httpc::Redirects::Never);
  EXPECT_EQ(checkClient().options().Timeout, 15s);
  EXPECT_EQ(maxPRBodyBytes, 4194304);
  EXPECT_EQ(maxRawFileBytes, 4194304);
  EXPECT_EQ(maxPRFilesBytes, 1048576);
}

// Every provider's visibility read, against one scripted answer.
struct visibilityCall {
  // The target is written as it stands on the request line. GitLab takes the whole project path as
  // one segment, so its slash is escaped as %2F.
  std::string provider, target;
};
// clang-format off
const std::vector<visibilityCall> kVisibility = {
    {"forgejo", "/api/v1/repos/owner/repo"},
    {"github", "/api/v3/repos/owner/repo"},
    {"gitlab", "/api/v4/projects/owner%2Frepo"},
};
// clang-format on

TEST(DoAPI, RedirectsAreRefusedWithWhereTheyPointed) {
  // The wanted text gives the status and the kind of target but never the Location itself: the
  // first case must not mention elsewhere.example.
  struct Case {
    Answer answer;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Answer::Redirect(301, "https://elsewhere.example/login"), "forge answered 301: redirect off-host"},
      {Answer::Redirect(307, "/api/v1/other"), "forge answered 307: redirect to the same host"},
      {Answer::Redirect(302, ""), "forge answered 302: redirect with no location"},
      {Answer::Redirect(308, "http://bad host/"), "forge answered 308: redirect with an unparseable location"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Four answers times three providers make twelve runs, each with a fresh server so that the
    // request count starts at zero.
    for (const auto& v : kVisibility) {
      FakeForge forge;
      forge.On("GET", v.target, c.answer);
      auto r = RepoIsPrivate(Context(), forge.ConfigFor(v.provider));
      ASSERT_FALSE(r.has_value()) << v.provider;
      EXPECT_EQ(r.error().Message(), c.want) << v.provider;
      // The typed error must stay reachable through base::As, so that callers can tell a refused
      // redirect without matching its text.
      EXPECT_NE(base::As<redirectRefusedError>(r.error()), nullptr);
      // A single request shows that the redirect was not followed and the call not repeated;
      // following the 307 would have added a request for /api/v1/other.
      EXPECT_EQ(forge.Requests().size(), 1u) << v.provider;
    }
  }
}

// The host is compared without regard to letter case, but the port counts: 3000 against 3000 is
// the same host, 3000 against 3001 is off-host. A Location of blanks only is read as missing.
TEST(DoAPI, SameHostIsJudgedWithThePort) {
  auto u = base::ParseURL("http://Forge.example:3000/api/v1/user");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(redirectReason("http://forge.EXAMPLE:3000/login", *u), "redirect to the same host");
  EXPECT_EQ(redirectReason("http://forge.example:3001/login", *u), "redirect off-host");
  EXPECT_EQ(redirectReason("  ", *u), "redirect with no location");
}

// For these two faults the message must hold nothing but the step's prefix and a fixed phrase, so
// no bytes of the bad answer reach the operator.
TEST(DoAPI, AMalformedAnswerIsOnlyTheFixedPhraseUnderThePrefix) {
  for (Fault fault : {Fault::MalformedHeader, Fault::BadStatusLine}) {
    FakeForge forge;
    const std::string root = "/api/v1/repos/owner/repo";
    // The compare succeeds with two commits, which lets the land go on to POST /pulls, where the
    // fault waits.
    forge.On("GET", root + "/compare/main...feat", Answer::JSON(200, R"({"total_commits":2})"));
    forge.On("POST", root + "/pulls", Answer::Fail(fault));
    auto r = MergeBranch(Context(), forge.ConfigFor("forgejo"), "main", "feat", "t", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "forgejo create pr: protocol error");
  }
  // Other transport failures keep the client's text, which names the call.
  const std::string url = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  // Filled by position: Project, Provider, ServerURL, Repo, Token. Reordering the fields of Config
  // would silently change what these tests send.
  Config cfg{"p", "forgejo", url, "owner/repo", "tok"};
  auto r = RepoIsPrivate(Context(), cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Get " + base::Quote(url + "/api/v1/repos/owner/repo") + ": connection refused");
}

// The excerpt is trimmed and cut at 400 bytes, with an ellipsis only when something was cut: 10240
// bytes give 400 and "…", exactly 400 give no ellipsis. A blank or empty body still leaves the
// bare "body: " label.
TEST(SlurpBody, ShowsAShortSuffix) {
  struct Case {
    std::string body;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {std::string(10 * 1024, 'e'), "\n\tbody: " + std::string(400, 'e') + "…"},
      {std::string(300, ' '), "\n\tbody: "},
      {"", "\n\tbody: "},
      {"  not found \n", "\n\tbody: not found"},
      {std::string(400, 'f'), "\n\tbody: " + std::string(400, 'f')},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("POST", "/api/v1/repos/owner/repo/issues", Answer::Text(500, c.body));
    auto r = CreateIssue(Context(), forge.ConfigFor("forgejo"), "t", "b", {});
    ASSERT_FALSE(r.has_value());
    // The body size serves as the case label on failure; the five sizes, 10240, 300, 0, 13 and
    // 400, are all different.
    EXPECT_EQ(r.error().Message(), "forgejo issue create: status 500" + c.want) << c.body.size();
    // The forge's own text still holds the typed refusal.
    const auto* refused = base::As<httpc::StatusError>(r.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Status(), 500);
  }
  // A body that broke before 512 bytes came gives no suffix at all.
  FakeForge forge;
  forge.On("POST", "/api/v1/repos/owner/repo/issues", Answer::Fail(Fault::CutBody).With("X", "y"));
  auto cut = CreateIssue(Context(), forge.ConfigFor("forgejo"), "t", "b", {});
  ASSERT_FALSE(cut.has_value());
  // The status line had already arrived, so the message can name 200. Unlike the empty body above,
  // a cut body leaves out even the "body: " label.
  EXPECT_EQ(cut.error().Message(), "forgejo issue create: status 200");
}

// The reason is the bare class of the failure; the phrase puts the lower-cased method before it. A
// missing method becomes "request", and an error that is no TransportError has no prefix, so its
// phrase equals its reason.
TEST(TransportReason, ClassesAndPhrases) {
  using httpc::Reason;
  // The URL is the same for each error built here and appears in no wanted text, so a phrase that
  // let it through would fail.
  auto te = [](std::string method, Reason why) {
    return base::MakeError<httpc::TransportError>(std::move(method), "http://f/x", why);
  };
  struct Case {
    Error err;
    std::string reason, phrase;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Error(), "other transport failure", "other transport failure"},
      {te("POST", Reason::ConnectionRefused), "connection refused", "post: connection refused"},
      {te("GET", Reason::Timeout), "timeout", "get: timeout"},
      {base::ErrDeadlineExceeded(), "timeout", "timeout"},
      {te("PUT", Reason::Canceled), "canceled", "put: canceled"},
      {base::Errorf("wrapped: %w", base::ErrCanceled()), "canceled", "canceled"},
      {te("PATCH", Reason::ConnectionClosed), "connection closed", "patch: connection closed"},
      {te("GET", Reason::DNS), "dns failure", "get: dns failure"},
      {te("GET", Reason::TLS), "tls failure", "get: tls failure"},
      {te("GET", Reason::UnknownAuthority), "tls failure", "get: tls failure"},
      {te("GET", Reason::Protocol), "protocol error", "get: protocol error"},
      {te("GET", Reason::InvalidRedirect), "invalid redirect from forge", "get: invalid redirect from forge"},
      {te("GET", Reason::TooManyRedirects), "too many redirects", "get: too many redirects"},
      {te("GET", Reason::InvalidHeader), "invalid token header", "get: invalid token header"},
      {base::MakeError<httpc::TransportError>("GET", "http://127.0.0.1/", Reason::AddressRefused,
                                              "refused to connect: 127.0.0.1 is a loopback address"),
       "refused to connect: 127.0.0.1 is a loopback address", "get: refused to connect: 127.0.0.1 is a loopback address"},
      {te("GET", Reason::Other), "other transport failure", "get: other transport failure"},
      {te("", Reason::Other), "other transport failure", "request: other transport failure"},
      {base::NewError("something else"), "other transport failure", "other transport failure"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(transportReason(c.err), c.reason) << c.err.Message();
    EXPECT_EQ(transportPhrase(c.err), c.phrase) << c.err.Message();
  }
  // Protocol and InvalidRedirect are the classes whose client text can quote what the forge sent.
  EXPECT_TRUE(leaksForgeBytes(te("GET", Reason::Protocol)));
  EXPECT_TRUE(leaksForgeBytes(te("GET", Reason::InvalidRedirect)));
  EXPECT_FALSE(leaksForgeBytes(te("GET", Reason::ConnectionClosed)));
  // The verdict comes from the typed reason, not the wording: a plain error that merely reads like
  // a header fault is not counted.
  EXPECT_FALSE(leaksForgeBytes(base::NewError("malformed MIME header")));
}

// A bad token or a broken transport is a verdict inside a successful Result, not an error, so each
// case asserts has_value. A redirect counts as "rejected", with the status and the redirect's kind
// joined by a comma.
TEST(CheckToken, ClassifiesTheProbe) {
  struct Case {
    std::string name;
    Answer answer;
    std::string status, reason;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"204", Answer::Text(204), "ok", ""},
      {"401", Answer::Text(401, "bad credentials"), "rejected", "401"},
      {"302 to login", Answer::Redirect(302, "/user/login"), "rejected", "302, redirect to the same host"},
      {"301 away", Answer::Redirect(301, "https://sso.example/"), "rejected", "301, redirect off-host"},
      {"malformed", Answer::Fail(Fault::MalformedHeader), "unreachable", "transport: get: protocol error"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", "/api/v1/user", c.answer);
    auto r = CheckToken(Context(), forge.ConfigFor("forgejo"));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Reason, c.reason) << c.name;
    EXPECT_EQ(forge.Requests().size(), 1u) << c.name;
  }
}

// Gitea shares Forgejo's endpoint and "token" scheme, GitHub uses "Bearer", and GitLab sends the
// bare token in a header of its own.
TEST(CheckToken, SendsOneHeaderPerProvider) {
  struct Case {
    std::string provider, target, header, value;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"gitea", "/api/v1/user", "Authorization", "token tok"},
      {"github", "/api/v3/user", "Authorization", "Bearer tok"},
      {"gitlab", "/api/v4/user", "PRIVATE-TOKEN", "tok"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", c.target, Answer::Text(200, "{}"));
    auto r = CheckToken(Context(), forge.ConfigFor(c.provider));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, "ok") << c.provider;
    auto got = forge.Requests();
    // Must be an ASSERT, because got[0] is indexed right after it.
    ASSERT_EQ(got.size(), 1u) << c.provider;
    EXPECT_EQ(got[0].Target, c.target);
    std::vector<std::string> want = {"Host", "User-Agent", c.header};
    // The match is exact apart from order, so adding any further header to the probe fails here.
    EXPECT_THAT(got[0].HeaderNames(), ::testing::UnorderedElementsAreArray(want)) << c.provider;
    EXPECT_EQ(got[0].Get(c.header), c.value);
  }
  // An empty ServerURL selects the public service, whose path has no /api/v3 prefix. Only the
  // endpoint is built; nothing is sent.
  Config hosted{"p", "github", "", "o/r", "tok"};
  EXPECT_EQ(checkEndpoint(hosted).URL, "https://api.github.com/user");
}

TEST(CheckToken, EmptyRefusedAndBrokenTokens) {
  FakeForge forge;
  // No token: nothing is asked, whatever the provider.
  for (std::string provider : {"forgejo", "bitbucket"}) {
    // The empty token is handled before the provider is looked up: "bitbucket" gives "none" here,
    // yet is an error below once a token is present.
    auto r = CheckToken(Context(), forge.ConfigFor(provider, "owner/repo", ""));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, "none");
    EXPECT_EQ(r->Reason, "no token configured");
  }
  auto unknown = CheckToken(Context(), forge.ConfigFor("BitBucket"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), R"(no identity endpoint for forge provider "BitBucket")");

  // The line break in the token would start a second header line, so the client refuses the value
  // before sending.
  auto broken = CheckToken(Context(), forge.ConfigFor("gitlab", "g/p", "tok\r\nX-Evil: 1"));
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->Status, "unreachable");
  EXPECT_EQ(broken->Reason, "transport: get: invalid token header");
  // Covers all four calls made so far in this test.
  EXPECT_TRUE(forge.Requests().empty());

  Config refused{"p", "forgejo", "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()), "o/r", "tok"};
  auto r = CheckToken(Context(), refused);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "unreachable");
  EXPECT_EQ(r->Reason, "transport: get: connection refused");

  // The blank in the host makes the URL unparseable, so the reason has no "transport: " prefix: no
  // request was tried.
  Config malformed{"p", "forgejo", "http://bad host", "o/r", "tok"};
  r = CheckToken(Context(), malformed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "unreachable");
  EXPECT_EQ(r->Reason, "malformed forge URL");
}

TEST(RepoPath, OnlyOwnerSlashNameGoesIntoAPath) {
  const std::vector<std::string> bad = {
      "",         "owner",   "owner/",      "/repo",         "a/b/c",         "../repo",
      "owner/..", "owner/.", "own er/repo", "owner/re%2Fpo", "owner/repo?x=1"};
  for (const auto& repo : bad) {
    // GitLab is left out because its Repo is a project path, not owner/name.
    for (std::string provider : {"forgejo", "github"}) {
      FakeForge forge;
      auto r = RepoIsPrivate(Context(), forge.ConfigFor(provider, repo));
      ASSERT_FALSE(r.has_value()) << repo;
      EXPECT_EQ(r.error().Message(),
                base::Sprintf("forge: repository %q is not an owner/name path; nothing was sent", repo));
      // The land has to apply the same check before its first request; the count below covers both
      // calls.
      auto m = MergeBranch(Context(), forge.ConfigFor(provider, repo), "main", "feat", "t", true);
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(forge.Requests().empty()) << provider << " " << repo;
    }
  }
  // Dots are fine inside a name; only the whole segments "." and ".." are refused above.
  EXPECT_TRUE(checkRepoPath("Owner-1/my_repo.git").has_value());
}

}  // namespace
}  // namespace zk::forge
