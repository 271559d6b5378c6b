/*
 * Runs the GitHub provider through the public forge functions against a FakeForge, which answers
 * scripted requests and records what was sent. The tests then check both the returned value or
 * error text and the recorded requests: their count, headers and bodies. Most of the weight is on
 * landing a branch, where a table scripts the server's answers step by step and counts the merge
 * calls. The URL constants and the two helpers fix one repository, one base and one branch, so
 * scripts and expected paths have to agree with them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "forge/fakeforge_test.h"
#include "forge/forge.h"
#include "forge/forge_internal.h"

namespace zk::forge {
namespace {

using testing::Answer;
using testing::FakeForge;
using ::testing::UnorderedElementsAre;

// The fake counts as a self-hosted server, hence the /api/v3 prefix.
const std::string kRepo = "/api/v3/repos/owner/repo";
// Pins the escaping of the branch: its slash must arrive as %2F, or the scripted target does not
// match the request.
const std::string kGithubCompare = kRepo + "/compare/main...feature%2Fx";
// The query is matched as text, so the order of the parameters and the page size of 50 are part of
// the expectation.
const std::string kGithubClosed = kRepo + "/pulls?state=closed&per_page=50&page=1&head=owner%3Afeature%2Fx";
const std::string kGithubOpen = kRepo + "/pulls?state=open&per_page=50&page=1";

// Builds one pull request as the server would list it. An empty merged_at becomes JSON null, the
// mark of one that was closed unmerged; the base is fixed to main, while the head can be changed.
std::string githubPull(int number, bool merged, const std::string& merged_at, const std::string& merge_sha,
                       const std::string& head = "feature/x") {
  return base::Sprintf(
      R"({"number":%d,"html_url":"https://gh/pull/%d","merged":%t,"merged_at":%s,"merge_commit_sha":%q,"head":{"ref":%q,"sha":"h"},"base":{"ref":"main"}})",
      number, number, merged, merged_at.empty() ? "null" : base::Quote(merged_at), merge_sha, head);
}

// Lands feature/x into main with the title "Land x". An empty pin means the caller expects no
// particular head, and landed lists the commits the caller knows to have landed before.
Result<std::string> githubLand(const FakeForge& forge, bool squash, const std::string& pin = "",
                               std::vector<std::string> landed = {}) {
  return MergeBranch(Context(), forge.ConfigFor("github"), "main", "feature/x", "Land x", squash,
                     {ExpectedHead{pin}, LandedSHAs{std::move(landed)}});
}

TEST(GitHubRoot, FromTheServerURL) {
  // A token with a line break is refused before anything is sent, which shows
  // the URL the call was built for.
  struct Case {
    // The server setting as a user would write it, and the full URL it must lead to.
    std::string server, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", "https://api.github.com/repos/o/r"},
      {"https://ghe.example//", "https://ghe.example/api/v3/repos/o/r"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The line break sits in the token, so the Authorization header is what gets refused.
    Config cfg{"p", "github", c.server, "o/r", "t\n"};
    auto r = RepoIsPrivate(Context(), cfg);
    ASSERT_FALSE(r.has_value());
    // The error quotes the URL, which makes it the proof of the root: no prefix for an empty
    // server, and /api/v3 after the trailing slashes are dropped.
    EXPECT_EQ(r.error().Message(), "Get " + base::Quote(c.want) + ": invalid header field value for \"Authorization\"");
  }
}

TEST(GitHubIssues, CreateAndStateCarryLabelsAndReasons) {
  FakeForge forge;
  forge.On("POST", kRepo + "/issues", Answer::JSON(201, R"({"html_url":"https://gh/issues/9"})"));
  forge.On("PATCH", kRepo + "/issues/12", Answer::JSON(200, "{}"));
  const Config cfg = forge.ConfigFor("github");
  auto url = CreateIssue(Context(), cfg, "Crash", "details", {"bug"});
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(*url, "https://gh/issues/9");
  // The same issue is closed with and without a reason, to show below that state_reason disappears
  // from the body when it is empty.
  ASSERT_TRUE(SetIssueState(Context(), cfg, "https://gh/owner/repo/issues/12", "closed", "not_planned").has_value());
  ASSERT_TRUE(SetIssueState(Context(), cfg, "https://gh/owner/repo/issues/12", "closed", "").has_value());
  // Ends in a slash, so there is no issue number to take from it.
  auto bad = SetIssueState(Context(), cfg, "https://gh/owner/repo/issues/", "open", "reopened");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(bad issue url "https://gh/owner/repo/issues/")");

  auto got = forge.Requests();
  // One create and two state changes. The bad URL adds no fourth request, as it is refused before
  // sending.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Body, R"({"body":"details","labels":["bug"],"title":"Crash"})");
  EXPECT_EQ(got[1].Body, R"({"state":"closed","state_reason":"not_planned"})");
  EXPECT_EQ(got[2].Body, R"({"state":"closed"})");
  // Issue calls are writes and carry all four headers.
  for (const auto& req : got) {
    EXPECT_EQ(req.Get("Authorization"), "Bearer tok");
    EXPECT_EQ(req.Get("Accept"), "application/vnd.github+json");
    EXPECT_EQ(req.Get("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(req.Get("Content-Type"), "application/json");
  }
}

// Covers the rows where the two fields disagree, then the fallback to private when visibility is
// missing or empty, and last a body with neither field, which must be an error.
TEST(GitHubVisibility, VisibilityWinsOverPrivate) {
  struct Case {
    std::string body;
    bool want;
    // Empty when the call is expected to succeed; otherwise the exact message, and want is
    // ignored.
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"private": false, "visibility": "private"})", true, ""},
      {R"({"private": true, "visibility": "internal"})", false, ""},
      {R"({"private": true})", true, ""},
      {R"({"private": false, "visibility": ""})", false, ""},
      {R"({"name": "repo"})", false, R"(github repo visibility: response carried no "private" or "visibility" field)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A fresh fake for each row, so that the first recorded request below belongs to this row.
    FakeForge forge;
    forge.On("GET", kRepo, Answer::JSON(200, c.body));
    auto r = RepoIsPrivate(Context(), forge.ConfigFor("github"));
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.body;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
    // Reads carry the first two headers only.
    EXPECT_THAT(forge.Requests().at(0).HeaderNames(),
                UnorderedElementsAre("Host", "User-Agent", "Authorization", "Accept"));
  }
}

TEST(GitHubCommits, ListAndCount) {
  FakeForge forge;
  // The second commit has only a sha. It must still be listed, which keeps the length equal to
  // total_commits.
  const std::string two =
      R"({"total_commits":2,"commits":[{"sha":"a","commit":{"author":{"name":"A","email":"a@x.dev"},"committer":{"name":"C","email":"c@x.dev"}}},{"sha":"b"}]})";
  forge.On("GET", kGithubCompare, Answer::JSON(200, two));
  auto commits = ListCommits(Context(), forge.ConfigFor("github"), "main", "feature/x");
  ASSERT_TRUE(commits.has_value()) << commits.error().Message();
  ASSERT_EQ(commits->size(), 2u);
  // Checks a value from the deepest nesting, commit.committer.email, and that it does not land in
  // the author's place.
  EXPECT_EQ((*commits)[0].CommitterEmail, "c@x.dev");
  // Uses the same scripted compare answer again, this time for its total alone.
  auto n = CompareTotalCommits(Context(), forge.ConfigFor("github"), "main", "feature/x");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto got = forge.Requests();
  EXPECT_FALSE(got[0].Has("X-GitHub-Api-Version"));  // the list sends two headers
  EXPECT_TRUE(got[1].Has("X-GitHub-Api-Version"));   // the count all four

  FakeForge capped;
  std::string many = R"({"total_commits":300,"commits":[)";
  // Appends 250 commits, with a comma before each one but the first, under a stated total of 300.
  // The mismatch has to turn the list into an error.
  for (int i = 0; i < 250; ++i) many += std::string(i ? "," : "") + R"({"sha":"s"})";
  capped.On("GET", kGithubCompare, Answer::JSON(200, many + "]}"));
  auto truncated = ListCommits(Context(), capped.ConfigFor("github"), "main", "feature/x");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().Message(),
            "github compare: the commit list is TRUNCATED — 300 commits in the range, 250 returned; this forge caps a "
            "compare response, so the rest cannot be inspected");
}

// Each row scripts the answers for one land and states its outcome. Together they go through each
// point where a land can stop: nothing ahead, an earlier squash, no pull request, a refused merge,
// and a merge that did not take. Rows with unreadable answers show where the land goes on
// regardless.
TEST(GitHubLand, Table) {
  // Has no merge fields, as the pull request is new; number 4 is what leads to the merge and check
  // paths below.
  const std::string created = R"({"number":4,"html_url":"https://gh/pull/4"})";
  const std::string merge4 = kRepo + "/pulls/4/merge";
  const std::string pr4 = kRepo + "/pulls/4";
  // One scripted answer. A target may appear twice in a script, as the compare does before and
  // after a merge, with ahead_by 2 first and then 0 or 1.
  struct Step {
    std::string method, target;
    Answer answer;
  };
  struct Case {
    std::string name;
    bool squash;
    // Given in different cases on purpose: "h1" has to match a landed "H1".
    std::string pin;
    // Commits the caller says were landed earlier. They matter only for a squash that finds a
    // merged pull request.
    std::vector<std::string> landed;
    std::vector<Step> script;
    // Exactly one of the two is filled: want for a land that succeeds, err for one that is
    // refused.
    std::string want, err;
    // Zero shows that a refusal came before the merge call. A row can fail and still expect 1,
    // when the merge was sent and then refused or found not to have taken.
    int merges;  // PUT requests expected
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"nothing ahead", true, "abc", {}, {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":0})")}},
       "already merged into main; nothing to do", "", 0},
      {"merged, compare missing", false, "ABC", {},
       {{"GET", kGithubCompare, Answer::Text(404)},
        {"POST", kRepo + "/pulls", Answer::JSON(201, created)},
        {"PUT", merge4, Answer::Text(201)}},
       "https://gh/pull/4", "", 1},
      {"squash already landed", true, "h1", {"H1"},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"GET", kGithubClosed, Answer::JSON(200, "[" + githubPull(6, false, "", "") + "," + githubPull(7, false, "2024-01-01T00:00:00Z", "c7") + "]")}},
       "already landed as c7 (pr #7); nothing to do", "", 0},
      {"squash moved", true, "h2", {"h1"},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"GET", kGithubClosed, Answer::JSON(200, "[" + githubPull(7, true, "2024-01-01T00:00:00Z", "c7") + "]")}},
       "", "github: refusing to land feature/x into main — branch moved since its land at h1 (pr #7; its tip is now h2)", 0},
      {"squash head unresolved", true, "", {"h1"},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"GET", kGithubClosed, Answer::JSON(200, "[" + githubPull(7, true, "2024-01-01T00:00:00Z", "c7") + "]")},
        {"GET", kRepo + "/branches/feature%2Fx", Answer::Text(404, "no branch")}},
       "", "github: refusing to land feature/x into main — a squash of this branch already landed and its current head could not be resolved: github branch feature/x: status 404\n\tbody: no branch", 0},
      {"422 reuses an open pull request whatever its title", false, "", {},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"POST", kRepo + "/pulls", Answer::JSON(422, R"({"message":"A pull request already exists"})")},
        {"GET", kGithubOpen, Answer::JSON(200, R"([{"number":4,"html_url":"https://gh/pull/4","title":"WIP","head":{"ref":"feature/x"},"base":{"ref":"main"}}])")},
        {"PUT", merge4, Answer::Text(200)},
        {"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":0})")}},
       "https://gh/pull/4", "", 1},
      {"422 without an open pull request", false, "", {},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"POST", kRepo + "/pulls", Answer::JSON(422, R"({"message":"Validation Failed"})")},
        {"GET", kGithubOpen, Answer::JSON(200, "[]")}},
       "", "github create pr: status 422\n\tbody: {\"message\":\"Validation Failed\"}", 0},
      {"merge refused", false, "", {},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"POST", kRepo + "/pulls", Answer::JSON(201, created)},
        {"PUT", merge4, Answer::Text(405, "not mergeable")}},
       "", "github merge: status 405\n\tbody: not mergeable", 1},
      {"squash did not take", true, "", {},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"GET", kGithubClosed, Answer::JSON(200, "[]")},
        {"POST", kRepo + "/pulls", Answer::JSON(201, created)},
        {"PUT", merge4, Answer::Text(200)},
        {"GET", pr4, Answer::JSON(200, githubPull(4, false, "", ""))}},
       "", "github merge: merge reported success but pull request #4 for feature/x into main is not merged; the squash did not take", 1},
      {"squash unreadable afterwards", true, "", {},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"GET", kGithubClosed, Answer::JSON(200, "[]")},
        {"POST", kRepo + "/pulls", Answer::JSON(201, created)},
        {"PUT", merge4, Answer::Text(200)},
        {"GET", pr4, Answer::Text(500)}},
       "https://gh/pull/4", "", 1},
      {"squash merged", true, "", {},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"GET", kGithubClosed, Answer::JSON(200, "[]")},
        {"POST", kRepo + "/pulls", Answer::JSON(201, created)},
        {"PUT", merge4, Answer::Text(200)},
        {"GET", pr4, Answer::JSON(200, githubPull(4, false, "2024-01-01T00:00:00Z", "sq4"))}},
       "https://gh/pull/4 (squashed as sq4)", "", 1},
      {"merge still ahead", false, "", {},
       {{"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":2})")},
        {"POST", kRepo + "/pulls", Answer::JSON(201, created)},
        {"PUT", merge4, Answer::Text(200)},
        {"GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":1})")}},
       "", "github merge: merge reported success but feature/x is still 1 commits ahead of main; the merge did not take", 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    // Registered in the order of the script, which the rows with two compare answers depend on.
    for (const auto& s : c.script) forge.On(s.method, s.target, s.answer);
    auto r = githubLand(forge, c.squash, c.pin, c.landed);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Compares only the beginning of the message, so a row need not spell out whatever follows
      // it.
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.name << "\n" << r.error().Message();
    }
    // The check that matters most for a repeated land: a second merge would show up here even if
    // the returned text looked right.
    EXPECT_EQ(forge.Count("PUT", merge4), c.merges) << c.name;
    // Landing sends the four headers on its reads as well, unlike the visibility and commit list
    // calls.
    for (const auto& req : forge.Requests()) {
      EXPECT_EQ(req.Get("X-GitHub-Api-Version"), "2022-11-28") << c.name << " " << req.Target;
    }
  }
}

// Follows one pinned squash from start to end and checks the bodies it sends.
TEST(GitHubLand, MergeBodyAndBranchInPaths) {
  FakeForge forge;
  forge.On("GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":1})"));
  forge.On("GET", kGithubClosed, Answer::JSON(200, "[]"));
  forge.On("POST", kRepo + "/pulls", Answer::JSON(201, R"({"number":4,"html_url":"https://gh/pull/4"})"));
  forge.On("PUT", kRepo + "/pulls/4/merge", Answer::Text(200));
  // Marked as merged but with an empty merge_commit_sha, so the result is the plain address
  // without a "squashed as" note.
  forge.On("GET", kRepo + "/pulls/4", Answer::JSON(200, githubPull(4, true, "", "")));
  auto r = githubLand(forge, true, "ABCDEF");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "https://gh/pull/4");
  auto got = forge.Requests();
  // Compare, closed list, create, merge and the final check, in that order; the indexes below rely
  // on it.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].Body, R"({"base":"main","head":"feature/x","title":"Land x"})");
  // The pin went in as "ABCDEF" and must be sent in lower case.
  EXPECT_EQ(got[3].Body, R"({"merge_method":"squash","sha":"abcdef"})");
}

// Shows the limit of the search for an open pull request, and which error is left when it is
// reached.
TEST(GitHubLand, AnOpenPullRequestPastTwentyPagesIsNotFound) {
  FakeForge forge;
  forge.On("GET", kGithubCompare, Answer::JSON(200, R"({"ahead_by":1})"));
  forge.On("POST", kRepo + "/pulls", Answer::JSON(422, "exists"));
  std::string full = "[";
  // Exactly 50 entries, none of them for feature/x. One fewer would end the search on the first
  // page and the limit would never be met.
  for (int i = 0; i < 50; ++i)
    full += std::string(i ? "," : "") + R"({"number":1,"head":{"ref":"other"},"base":{"ref":"main"}})";
  full += "]";
  // Twenty full pages, then the matching pull request on page 21, where only a search that went
  // too far would find it.
  for (int page = 1; page <= 21; ++page) {
    forge.On(
        "GET", kRepo + base::Sprintf("/pulls?state=open&per_page=50&page=%d", page),
        Answer::JSON(200, page == 21 ? R"([{"number":4,"head":{"ref":"feature/x"},"base":{"ref":"main"}}])" : full));
  }
  auto r = githubLand(forge, false);
  ASSERT_FALSE(r.has_value());
  // The caller sees the 422 from the create call, since the search itself did not fail but came
  // back empty.
  EXPECT_EQ(r.error().Message(), "github create pr: status 422\n\tbody: exists");
  // Proves that the search stopped at page 20 rather than reading the next page and missing the
  // match.
  EXPECT_EQ(forge.Count("GET", kRepo + "/pulls?state=open&per_page=50&page=21"), 0);
}

}  // namespace
}  // namespace zk::forge
