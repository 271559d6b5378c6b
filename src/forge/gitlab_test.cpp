/*
 * Drives the GitLab provider through the public forge calls against a fake server, and checks both
 * the results and the requests that reached it. Tests register answers by method and target, make
 * the call with a Config that points at the fake, then read the recorded requests for headers and
 * bodies. The land tests go through the whole chain of compare, lookup, create, merge and verify,
 * so a case has to supply an answer for each request on its path. One test leaves the server out
 * to show that there is no fallback.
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

// The answers are registered under the escaped path, so they fit only if the provider sends the
// project as one segment.
const std::string kProject = "/api/v4/projects/group%2Fsub%2Fproject";
const std::string kGitlabCompare = kProject + "/repository/compare?from=main&to=feature%2Fx";
// Follows the order in which findMR builds the query, with the branch filter after the page
// number.
const std::string kMerged = kProject + "/merge_requests?state=merged&per_page=50&page=1&source_branch=feature%2Fx";
// Names no branch, so an answer to it may list other branches and targets, which findOpenMR has to
// sort out.
const std::string kOpened = kProject + "/merge_requests?state=opened&per_page=50&page=1";
const std::string kMerge3 = kProject + "/merge_requests/3/merge";
const std::string kMR3 = kProject + "/merge_requests/3";

Config gitlab(const FakeForge& forge) { return forge.ConfigFor("gitlab", "group/sub/project"); }

// Serves as a list entry and as the answer for a single merge request, in both cases for feature/x
// into main. %q adds the quotes itself, so those placeholders have none around them. An empty
// squash_sha makes landedSHA fall back to merge_sha.
std::string mr(int iid, const std::string& state, const std::string& squash_sha, const std::string& merge_sha) {
  return base::Sprintf(
      R"({"iid":%d,"web_url":"https://gl/mr/%d","state":%q,"sha":"h","squash_commit_sha":%q,"merge_commit_sha":%q,"source_branch":"feature/x","target_branch":"main"})",
      iid, iid, state, squash_sha, merge_sha);
}

TEST(GitLabIssues, CreateAndStateEvents) {
  FakeForge forge;
  forge.On("POST", kProject + "/issues", Answer::JSON(201, R"({"web_url":"https://gl/issues/5"})"));
  // An empty object is enough, as SetIssueState looks at the status and not at the body.
  forge.On("PUT", kProject + "/issues/5", Answer::JSON(200, "{}"));
  const Config cfg = gitlab(forge);
  // The label is passed so that the body check further down can show it is left out.
  auto url = CreateIssue(Context(), cfg, "Crash", "details", {"bug"});
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(*url, "https://gl/issues/5");
  struct Case {
    std::string state, event;
  };
  // The comparison with "closed" is exact, so "Closed" with a capital asks for reopen.
  for (const Case& c : std::vector<Case>{{"closed", "close"}, {"open", "reopen"}, {"Closed", "reopen"}}) {
    ASSERT_TRUE(
        SetIssueState(Context(), cfg, "https://gl/group/sub/project/-/issues/5", c.state, "completed").has_value());
    // Each round sends one request, so back() is the PUT of this case.
    EXPECT_EQ(forge.Requests().back().Body, R"({"state_event":")" + c.event + R"("})") << c.state;
  }
  auto got = forge.Requests();
  EXPECT_EQ(got[0].Body, R"({"description":"details","title":"Crash"})");  // no labels
  // The POST and the three PUTs all have to declare a JSON body, unlike the merge PUT in the land
  // tests.
  for (const auto& req : got) {
    EXPECT_EQ(req.Get("PRIVATE-TOKEN"), "tok");
    EXPECT_EQ(req.Get("Content-Type"), "application/json");
    EXPECT_FALSE(req.Has("Authorization"));
  }
  FakeForge refusing;
  // 201 is a success in HTTP but not the 200 this call requires, so it has to fail. The answer has
  // no body, which is why nothing follows "body: " below.
  refusing.On("PUT", kProject + "/issues/5", Answer::Text(201));
  // A bare number in place of a link: with no slash in it, the whole text is the issue number.
  auto r = SetIssueState(Context(), gitlab(refusing), "5", "closed", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "gitlab set issue state: status 201\n\tbody: ");
}

TEST(GitLabVisibility, PrivateOnlyForPrivate) {
  struct Case {
    std::string body;
    bool want;
    // Empty when the call must succeed; want is compared only then.
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"visibility":"private"})", true, ""},
      {R"({"visibility":"internal"})", false, ""},
      {R"({"visibility":"public"})", false, ""},
      {R"({"name":"p"})", false, R"(gitlab repo visibility: response carried no "visibility" field)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A fresh fake per case, so that request 0 below belongs to this case and the one target can
    // answer differently each time.
    FakeForge forge;
    forge.On("GET", kProject, Answer::JSON(200, c.body));
    auto r = RepoIsPrivate(Context(), gitlab(forge));
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.body;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
    // The exact set shows that a read carries neither Content-Type nor Authorization, and it fails
    // on any header added later.
    EXPECT_THAT(forge.Requests().at(0).HeaderNames(), UnorderedElementsAre("Host", "User-Agent", "PRIVATE-TOKEN"));
  }
}

TEST(GitLabRoot, NoServerMeansNothingIsReached) {
  // With an empty server the URL begins at the path, so the missing scheme stops the request. A
  // built-in default would show up here as a different error or a real connection.
  Config cfg{"p", "gitlab", "", "group/project", "tok"};
  auto r = RepoIsPrivate(Context(), cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(Get "/api/v4/projects/group%2Fproject": unsupported protocol scheme "")");
  // CreateIssue puts its own prefix before the transport error, while RepoIsPrivate passes the
  // error on bare.
  auto issue = CreateIssue(Context(), cfg, "t", "b", {});
  ASSERT_FALSE(issue.has_value());
  EXPECT_EQ(issue.error().Message(),
            R"(gitlab issue create: Post "/api/v4/projects/group%2Fproject/issues": unsupported protocol scheme "")");
}

TEST(GitLabLand, Table) {
  // Has no branch names, since a 201 is used as it is and only its number and link are needed.
  const std::string created = R"({"iid":3,"web_url":"https://gl/mr/3"})";
  struct Step {
    std::string method, target;
    Answer answer;
  };
  struct Case {
    std::string name;
    bool squash;
    // Empty means unpinned. "ABC" in a row comes back as "abc" in merge_body.
    std::string pin;
    std::vector<std::string> landed;
    // Several answers for one target are used in turn, and the last one repeats. "unpinned plain
    // merge" lists the compare twice, first one commit and then none; "merge still ahead" lists it
    // once, so the check after the merge sees that one commit again and fails.
    std::vector<Step> script;
    std::string want, err;
    std::string merge_body;  // of the PUT, when one is sent
  };
  // One entry of any content gets a land past the "nothing to do" check.
  const Step ahead = {"GET", kGitlabCompare, Answer::JSON(200, R"({"commits":[{"id":"a"}]})")};
  const Step create = {"POST", kProject + "/merge_requests", Answer::JSON(201, created)};
  // No earlier squash, so a squash land goes on to the create. Plain merges do not ask for this
  // list.
  const Step none_merged = {"GET", kMerged, Answer::JSON(200, "[]")};
  // clang-format off
  const std::vector<Case> cases = {
      {"nothing ahead", false, "", {}, {{"GET", kGitlabCompare, Answer::JSON(200, R"({"commits":[]})")}},
       "already merged into main; nothing to do", "", ""},
      {"commits absent is no answer", false, "", {},
       {{"GET", kGitlabCompare, Answer::JSON(200, "{}")}, create, {"PUT", kMerge3, Answer::Text(200)}},
       "https://gl/mr/3", "", ""},
      {"unpinned plain merge sends no body", false, "", {},
       {ahead, create, {"PUT", kMerge3, Answer::Text(200)}, {"GET", kGitlabCompare, Answer::JSON(200, R"({"commits":[]})")}},
       "https://gl/mr/3", "", ""},
      {"pinned squash", true, "ABC", {},
       {ahead, none_merged, create, {"PUT", kMerge3, Answer::Text(200)}, {"GET", kMR3, Answer::JSON(200, mr(3, "merged", "S", "M"))}},
       "https://gl/mr/3 (squashed as S)", "", R"({"sha":"abc","should_squash":true})"},
      {"merge commit when no squash commit", true, "", {},
       {ahead, none_merged, create, {"PUT", kMerge3, Answer::Text(200)}, {"GET", kMR3, Answer::JSON(200, mr(3, "merged", "", "M"))}},
       "https://gl/mr/3 (squashed as M)", "", R"({"should_squash":true})"},
      {"squash did not take", true, "", {},
       {ahead, none_merged, create, {"PUT", kMerge3, Answer::Text(200)}, {"GET", kMR3, Answer::JSON(200, mr(3, "opened", "", ""))}},
       "", "gitlab merge: merge reported success but merge request !3 for feature/x into main is \"opened\", not merged; the squash did not take",
       R"({"should_squash":true})"},
      {"201 is not a merge", false, "abc", {},
       {ahead, create, {"PUT", kMerge3, Answer::Text(201, "accepted")}},
       "", "gitlab merge: status 201\n\tbody: accepted", R"({"sha":"abc"})"},
      {"409 reuses the open merge request", false, "", {},
       {ahead, {"POST", kProject + "/merge_requests", Answer::JSON(409, R"({"message":["exists"]})")},
        {"GET", kOpened, Answer::JSON(200, R"([{"iid":2,"web_url":"x","source_branch":"feature/x","target_branch":"dev"},{"iid":3,"web_url":"https://gl/mr/3","source_branch":"feature/x","target_branch":"main"}])")},
        {"PUT", kMerge3, Answer::Text(200)},
        {"GET", kGitlabCompare, Answer::Text(500)}},
       "https://gl/mr/3", "", ""},
      {"409 without an open one", false, "", {},
       {ahead, {"POST", kProject + "/merge_requests", Answer::JSON(409, R"({"message":["exists"]})")}, {"GET", kOpened, Answer::JSON(200, "[]")}},
       "", "gitlab create mr: status 409\n\tbody: {\"message\":[\"exists\"]}", ""},
      {"squash already landed", true, "h1", {"h1"},
       {ahead, {"GET", kMerged, Answer::JSON(200, "[" + mr(2, "closed", "", "") + "," + mr(3, "merged", "S", "M") + "]")}},
       "already landed as S (mr !3); nothing to do", "", ""},
      {"squash moved", true, "", {"h1"},
       {ahead, {"GET", kMerged, Answer::JSON(200, "[" + mr(3, "merged", "S", "M") + "]")},
        {"GET", kProject + "/repository/branches/feature%2Fx", Answer::JSON(200, R"({"commit":{"id":"tip"}})")}},
       "", "gitlab: refusing to land feature/x into main — branch moved since its land at h1 (mr !3; its tip is now tip), so it is NOT already landed, and this land carries no reviewed sha", ""},
      {"merge still ahead", false, "", {},
       {ahead, create, {"PUT", kMerge3, Answer::Text(200)}},
       "", "gitlab merge: merge reported success but feature/x is still 1 commits ahead of main; the merge did not take", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    for (const auto& s : c.script) forge.On(s.method, s.target, s.answer);
    auto r = MergeBranch(Context(), gitlab(forge), "main", "feature/x", "Land x", c.squash,
                         {ExpectedHead{c.pin}, LandedSHAs{c.landed}});
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Compared as a prefix, so a row may give just the start of a long message.
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.name << "\n" << r.error().Message();
    }
    for (const auto& req : forge.Requests()) {
      EXPECT_EQ(req.Get("PRIVATE-TOKEN"), "tok") << c.name;
      // Only the create is marked as JSON; the merge goes out as a PUT without a content type even
      // when it has a body.
      const bool write = req.Method == "POST";
      EXPECT_EQ(req.Has("Content-Type"), write) << c.name << " " << req.Method << " " << req.Target;
      if (req.Method == "PUT") {
        // For an unpinned plain merge this proves the body is empty. Rows that end before the
        // merge send no PUT and skip the check.
        EXPECT_EQ(req.Body, c.merge_body) << c.name;
      }
    }
  }
}

TEST(GitLabLand, CreateSendsSourceTargetAndTitle) {
  FakeForge forge;
  // The 500 leaves open how far ahead the branch is, and the land must go on to the create instead
  // of stopping.
  forge.On("GET", kGitlabCompare, Answer::Text(500));
  // Not a 409, so no search for an open merge request follows and the refusal is returned
  // directly.
  forge.On("POST", kProject + "/merge_requests", Answer::Text(403, "forbidden"));
  auto r = MergeBranch(Context(), gitlab(forge), "main", "feature/x", "Land x", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "gitlab create mr: status 403\n\tbody: forbidden");
  // Request 0 is the compare and request 1 the create.
  EXPECT_EQ(forge.Requests().at(1).Body, R"({"source_branch":"feature/x","target_branch":"main","title":"Land x"})");
}

TEST(GitLabLand, OpenMergeRequestsAreSearchedOverTwentyPages) {
  // Exactly 50 entries without a match make a full page; with 49 the walk would end on page 1 and
  // not reach the later ones.
  std::string full = "[";
  for (int i = 0; i < 50; ++i)
    full += std::string(i ? "," : "") + R"({"iid":1,"source_branch":"other","target_branch":"main"})";
  full += "]";
  const std::string match =
      R"([{"iid":3,"web_url":"https://gl/mr/3","source_branch":"feature/x","target_branch":"main"}])";
  // Page 2 lies within the limit and page 21 just past it. In the second round the match is there
  // to be served but is not asked for.
  for (int found_on : {2, 21}) {
    FakeForge forge;
    // When the match is found this answers twice, before the create and again after the merge, and
    // neither 500 fails the land.
    forge.On("GET", kGitlabCompare, Answer::Text(500));
    // A 409's body is only quoted in the error and not decoded, so it need not be valid JSON.
    forge.On("POST", kProject + "/merge_requests", Answer::JSON(409, "exists"));
    for (int page = 1; page <= 21; ++page) {
      forge.On("GET", kProject + base::Sprintf("/merge_requests?state=opened&per_page=50&page=%d", page),
               Answer::JSON(200, page == found_on ? match : full));
    }
    forge.On("PUT", kMerge3, Answer::Text(200));
    auto r = MergeBranch(Context(), gitlab(forge), "main", "feature/x", "Land x", false);
    if (found_on == 2) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, "https://gl/mr/3");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "gitlab create mr: status 409\n\tbody: exists");
      EXPECT_EQ(forge.Requests().size(), 22u);  // compare, create, 20 pages
    }
  }
}

}  // namespace
}  // namespace zk::forge
