/*
 * Checks the forgejo provider's work on issues, labels, repository visibility and branch
 * comparison. As with the reads, a fake forge is given answers by method and path, and the tests
 * look at both the result and the requests it recorded. Listing issues and finding a label walk
 * numbered pages but stop by different rules, a short page for the first and an empty page or a
 * match for the second. Answers that leave something essential unsaid, such as a missing "private"
 * field or a shortened commit list, must come back as errors.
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

// The visibility check asks for this path bare; the other requests add to it.
const std::string kForgejoRoot = "/api/v1/repos/owner/repo";

// n listed issues numbered from first, each labelled as given, as the
// members of a JSON list.
std::string issues(int first, int n, const std::string& label, bool pulls = false) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Commas go between members only and no brackets are added, so several calls can be joined
    // into one mixed page. The label is inserted unescaped and must need no JSON escaping.
    if (i > 0) out += ",";
    out += base::Sprintf(
        R"({"number":%d,"title":"t%d","body":"b","html_url":"https://f/i/%d","updated_at":"2024-05-01T10:00:00Z","labels":[{"name":"%s"}]%s})",
        first + i, first + i, first + i, label, pulls ? R"(,"pull_request":{"merged":false})" : "");
  }
  return out;
}

TEST(ForgejoIssues, CreateSendsTitleAndBodyOnly) {
  FakeForge forge;
  forge.On("POST", kForgejoRoot + "/issues",
           Answer::JSON(201, R"({"number":3,"html_url":"https://f/owner/repo/issues/3"})"));
  // Labels are passed in, yet the body compared below has none.
  auto url = CreateIssue(Context(), forge.ConfigFor("forgejo"), "Crash on <start>", "details", {"bug", "report"});
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(*url, "https://f/owner/repo/issues/3");
  auto got = forge.Requests().at(0);
  EXPECT_EQ(got.Body, R"({"body":"details","title":"Crash on \u003cstart\u003e"})");
  EXPECT_EQ(got.Get("Authorization"), "token tok");
  EXPECT_EQ(got.Get("Content-Type"), "application/json");

  // Creation counts as done only on the expected 201. A 200 is refused even though it carries an
  // html_url that could have been returned.
  FakeForge ok200;
  ok200.On("POST", kForgejoRoot + "/issues", Answer::JSON(200, R"({"html_url":"x"})"));
  auto refused = CreateIssue(Context(), ok200.ConfigFor("forgejo"), "t", "b", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "forgejo issue create: status 200\n\tbody: {\"html_url\":\"x\"}");
}

TEST(ForgejoIssues, SetStatePatchesTheIssueOfTheURLTail) {
  FakeForge forge;
  // A 201 is accepted for the state change.
  forge.On("PATCH", kForgejoRoot + "/issues/12", Answer::JSON(201, "{}"));
  auto r =
      SetIssueState(Context(), forge.ConfigFor("forgejo"), "https://f/owner/repo/issues/12", "closed", "not_planned");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto got = forge.Requests().at(0);
  EXPECT_EQ(got.Body, R"({"state":"closed"})");  // the reason never reaches the forge

  // One URL ends in a slash with no number, the other is a number with no slash before it. Both
  // must fail while the URL is parsed.
  for (std::string bad : {"https://f/owner/repo/issues/", "12"}) {
    auto e = SetIssueState(Context(), forge.ConfigFor("forgejo"), bad, "open", "reopened");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Message(), "bad issue url " + base::Quote(bad));
  }
  forge.On("PATCH", kForgejoRoot + "/issues/13", Answer::Text(404, "gone"));
  // Only the number is taken from the URL. This one names no owner or repo, yet the PATCH goes to
  // issue 13 of the configured repository.
  auto missing = SetIssueState(Context(), forge.ConfigFor("forgejo"), "https://f/i/13", "open", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "forgejo issue state: status 404\n\tbody: gone");
  // The two are the PATCH calls for 12 and 13; the bad URLs sent nothing.
  EXPECT_EQ(forge.Requests().size(), 2u);
}

// An absent or null field must be an error. Reading it as false would report a repository as
// public when the forge never said so.
TEST(ForgejoVisibility, NeedsThePrivateField) {
  struct Case {
    Answer answer;
    bool want;
    // A required start of the message, since decode errors go on with type details; empty means
    // the call must succeed and give want.
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Answer::JSON(200, R"({"private":true,"internal":false})"), true, ""},
      {Answer::JSON(200, R"({"private":false})"), false, ""},
      {Answer::JSON(200, R"({"name":"repo"})"), false, R"(forgejo repo visibility: response carried no "private" field)"},
      {Answer::JSON(200, R"({"private":null})"), false, R"(forgejo repo visibility: response carried no "private" field)"},
      {Answer::JSON(200, R"({"private":"yes"})"), false, "forgejo repo visibility: decode: json: cannot unmarshal string"},
      {Answer::Text(403, "forbidden"), false, "forgejo repo visibility: status 403\n\tbody: forbidden"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", kForgejoRoot, c.answer);
    auto r = RepoIsPrivate(Context(), forge.ConfigFor("forgejo"));
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
    }
  }
}

TEST(ForgejoIssues, ListByLabelSkipsPullsAndOtherCase) {
  FakeForge forge;
  const std::string page = kForgejoRoot + "/issues?state=open&labels=needs-brief&limit=50&page=";
  // Page 1 is full, so page 2 is asked for; page 2 is short and ends the walk.
  const std::string first = "[" + issues(1, 48, "needs-brief") + "," + issues(49, 1, "needs-brief", true) + "," +
                            issues(50, 1, "Needs-Brief") + "]";
  forge.On("GET", page + "1", Answer::JSON(200, first));
  forge.On("GET", page + "2", Answer::JSON(200, "[" + issues(51, 1, "needs-brief") + "]"));
  // Listing is an optional interface of a provider; the pointer cast gives null when it is not
  // implemented.
  auto api = dynamic_cast<const IssueLister*>(*Get("forgejo"));
  ASSERT_NE(api, nullptr);
  // From here on this variable hides the issues() helper, so page bodies have to be built above
  // it.
  auto issues = api->ListIssuesByLabel(Context(), forge.ConfigFor("forgejo"), "needs-brief");
  ASSERT_TRUE(issues.has_value()) << issues.error().Message();
  // 48 from the first page and 1 from the second.
  ASSERT_EQ(issues->size(), 49u);
  EXPECT_EQ(issues->front().Number, 1);
  EXPECT_EQ(issues->front().URL, "https://f/i/1");
  EXPECT_EQ(issues->front().Updated, "2024-05-01T10:00:00Z");
  EXPECT_EQ(issues->back().Number, 51);
  EXPECT_EQ(forge.Requests().size(), 2u);

  FakeForge broken;
  // The space in the label is sent as "+" in the query. The body is HTML under a 200, so the
  // status passes and decoding has to catch it.
  broken.On("GET", kForgejoRoot + "/issues?state=open&labels=a+b&limit=50&page=1", Answer::Text(200, "<html>"));
  auto bad = api->ListIssuesByLabel(Context(), broken.ConfigFor("forgejo"), "a b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("forgejo list issues: decode: invalid character '<'"))
      << bad.error().Message();
}

// The DELETE path takes a label's numeric id, so the name is first looked up in the repository's
// label pages.
TEST(ForgejoLabels, RemoveResolvesTheIdUntilAnEmptyPage) {
  auto remover = dynamic_cast<const LabelRemover*>(*Get("forgejo"));
  ASSERT_NE(remover, nullptr);
  {
    FakeForge forge;
    // A short page does not end the search; only an empty one does.
    forge.On("GET", kForgejoRoot + "/labels?limit=50&page=1", Answer::JSON(200, R"([{"id":1,"name":"Needs-Brief"}])"));
    // The label on page 1 differs only in case. A loose match would pick id 1 and delete the wrong
    // label.
    forge.On("GET", kForgejoRoot + "/labels?limit=50&page=2", Answer::JSON(200, R"([{"id":7,"name":"needs-brief"}])"));
    forge.On("DELETE", kForgejoRoot + "/issues/5/labels/7", Answer::Text(204));
    auto r = remover->RemoveIssueLabel(Context(), forge.ConfigFor("forgejo"), 5, "needs-brief");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(forge.Count("DELETE", kForgejoRoot + "/issues/5/labels/7"), 1);
  }
  {
    FakeForge forge;
    forge.On("GET", kForgejoRoot + "/labels?limit=50&page=1", Answer::JSON(200, R"([{"id":1,"name":"bug"}])"));
    forge.On("GET", kForgejoRoot + "/labels?limit=50&page=2", Answer::JSON(200, "[]"));
    auto r = remover->RemoveIssueLabel(Context(), forge.ConfigFor("forgejo"), 5, "needs-brief");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), R"(forgejo: label "needs-brief" not found in repository)");
    EXPECT_EQ(forge.Requests().size(), 2u);  // no DELETE
  }
  {
    FakeForge forge;
    forge.On("GET", kForgejoRoot + "/labels?limit=50&page=1", Answer::JSON(200, R"([{"id":7,"name":"needs-brief"}])"));
    // A 404 on the DELETE is reported as a failure, not taken to mean the label was already gone.
    forge.On("DELETE", kForgejoRoot + "/issues/5/labels/7", Answer::Text(404, "no such issue"));
    auto r = remover->RemoveIssueLabel(Context(), forge.ConfigFor("forgejo"), 5, "needs-brief");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "forgejo remove label: status 404\n\tbody: no such issue");
  }
}

// Commits c0 to c(n-1). Author and committer differ on purpose, so a mix-up of the two would show.
std::string commitsJSON(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += base::Sprintf(
        R"({"sha":"c%d","commit":{"author":{"name":"Ada","email":"ada@l.dev"},"committer":{"name":"Bot","email":"bot@l.dev"}}})",
        i);
  }
  return out + "]";
}

// The total is compared with the number of commits returned. A total that is missing or null
// cannot be compared, and the list is then accepted as it came; 300 against 250 is refused, with
// no partial list given back.
TEST(ForgejoCommits, ListRefusesATruncatedCompare) {
  // The branch name sits inside a path segment, so its slash must be sent as %2F.
  const std::string compare = kForgejoRoot + "/compare/main...feature%2Fx";
  struct Case {
    std::string body;
    size_t want;
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"total_commits":2,"commits":)" + commitsJSON(2) + "}", 2, ""},
      {R"({"commits":)" + commitsJSON(3) + "}", 3, ""},
      {R"({"total_commits":null,"commits":)" + commitsJSON(1) + "}", 1, ""},
      {R"({"total_commits":300,"commits":)" + commitsJSON(250) + "}", 0,
       "forgejo compare: the commit list is TRUNCATED — 300 commits in the range, 250 returned; this forge caps a "
       "compare response, so the rest cannot be inspected"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", compare, Answer::JSON(200, c.body));
    auto commits = ListCommits(Context(), forge.ConfigFor("forgejo"), "main", "feature/x");
    if (!c.err.empty()) {
      ASSERT_FALSE(commits.has_value());
      EXPECT_EQ(commits.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(commits.has_value()) << commits.error().Message();
    ASSERT_EQ(commits->size(), c.want);
    // front() relies on each successful case holding at least one commit; a case expecting 0 would
    // need to skip these checks.
    const Commit& first = commits->front();
    EXPECT_EQ(first.SHA, "c0");
    EXPECT_EQ(first.AuthorName, "Ada");
    EXPECT_EQ(first.AuthorEmail, "ada@l.dev");
    EXPECT_EQ(first.CommitterName, "Bot");
    EXPECT_EQ(first.CommitterEmail, "bot@l.dev");
  }
}

// Branches with nothing between them give a plain 0, which must stay distinct from a failed
// comparison.
TEST(ForgejoCommits, CountZeroAhead) {
  FakeForge forge;
  forge.On("GET", kForgejoRoot + "/compare/main...feat", Answer::JSON(200, R"({"total_commits":0,"commits":[]})"));
  auto n = CompareTotalCommits(Context(), forge.ConfigFor("forgejo"), "main", "feat");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(forge.Requests().at(0).Get("Authorization"), "token tok");
}

}  // namespace
}  // namespace zk::forge
