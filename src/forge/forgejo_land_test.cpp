/*
 * Drives MergeBranch for a forgejo configuration against a scripted FakeForge and checks the
 * result or error text and the requests sent. A land runs as a compare, for a squash the list of
 * closed pull requests, then the creation, the merge and a check that the merge took. Answers
 * scripted for the same method and target are served in the order they were added and the last one
 * repeats, so the opening must be scripted before later answers. ShortConfirm, where used, must be
 * in place before land is called.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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
using testing::ShortConfirm;

const std::string kRoot = "/api/v1/repos/owner/repo";
const std::string kCompare = kRoot + "/compare/main...feat";
const std::string kOpen = kRoot + "/pulls?state=open&limit=50&page=1";
const std::string kClosed = kRoot + "/pulls?state=closed&limit=50&page=1";
const std::string kPR4 = kRoot + "/pulls/4";
const std::string kMerge4 = kRoot + "/pulls/4/merge";

// Builds one pull request into main as the forge reports it. An empty head_sha or merge_sha plays
// a forge that gives no such commit.
std::string forgejoPull(int number, const std::string& head_sha, bool merged, const std::string& merge_sha,
                        const std::string& title = "Land feat", const std::string& head = "feat") {
  return base::Sprintf(
      R"({"number":%d,"html_url":"https://f/pulls/%d","title":%q,"merged":%t,"merge_commit_sha":%q,"head":{"ref":%q,"sha":%q},"base":{"ref":"main"}})",
      number, number, title, merged, merge_sha, head, head_sha);
}

// A forge on which feat is 2 commits ahead and creating pull request 4 works.
void scriptOpening(FakeForge& forge) {
  // This answers the compare before the land. A test that also verifies a merge commit adds a
  // second compare answer, or this 2 is served again and reads as a merge that did not take.
  forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":2})"));
  forge.On("POST", kRoot + "/pulls", Answer::JSON(201, R"({"number":4,"html_url":"https://f/pulls/4"})"));
}

// An empty pin means the land carries no reviewed sha; landed is the record of heads at which this
// branch landed before.
Result<std::string> land(const FakeForge& forge, bool squash, const std::string& pin = "",
                         std::vector<std::string> landed = {}, const Context& ctx = Context()) {
  return MergeBranch(ctx, forge.ConfigFor("forgejo"), "main", "feat", "Land feat", squash,
                     {ExpectedHead{pin}, LandedSHAs{std::move(landed)}});
}

// With total_commits 0 the land ends after one request: even a pinned squash neither looks up
// closed pull requests nor opens one.
TEST(ForgejoLand, NothingAheadIsAlreadyMerged) {
  FakeForge forge;
  forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":0})"));
  auto r = land(forge, true, "abc");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "already merged into main; nothing to do");
  EXPECT_EQ(forge.Requests().size(), 1u);
}

// A compare that fails says nothing about how far feat is ahead, so the land goes on, and the
// error reported is that of the creation, not of the compare.
TEST(ForgejoLand, AnUnreadableCompareDoesNotStopTheLand) {
  FakeForge forge;
  forge.On("GET", kCompare, Answer::Text(404, "no such branch"));
  forge.On("POST", kRoot + "/pulls", Answer::Text(404, "head branch missing"));
  auto r = land(forge, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "forgejo create pr: status 404\n\tbody: head branch missing");
}

// Follows a whole pinned squash. The pin ABCDEF is sent as abcdef, and the commit m44 in the
// result comes from reading the pull request again after the merge, since the merge answer scripts
// no body.
TEST(ForgejoLand, OpensAndMergesPinnedInLowerCase) {
  FakeForge forge;
  scriptOpening(forge);
  forge.On("GET", kClosed, Answer::JSON(200, "[]"));
  forge.On("POST", kMerge4, Answer::Text(200));
  forge.On("GET", kPR4, Answer::JSON(200, forgejoPull(4, "abcdef", true, "m44")));
  auto r = land(forge, true, "ABCDEF");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "https://f/pulls/4 (squashed as m44)");
  auto got = forge.Requests();
  // The closed list has to come before the creation: a squash that landed earlier must be found
  // before another pull request is opened.
  ASSERT_EQ(got.size(), 5u);  // compare, closed list, create, merge, read
  EXPECT_EQ(got[1].Target, kClosed);
  EXPECT_EQ(got[2].Body, R"({"base":"main","head":"feat","title":"Land feat"})");
  EXPECT_EQ(got[2].Get("Content-Type"), "application/json");
  EXPECT_EQ(got[3].Body, R"({"Do":"squash","head_commit_id":"abcdef"})");
  for (const auto& req : got) EXPECT_EQ(req.Get("Authorization"), "token tok") << req.Target;
  EXPECT_FALSE(got[0].Has("Content-Type"));
}

// After a squash the branch's own commits are not on main, so the compare still reports 1 ahead.
// The tip, which is the pin or else the branch head, is therefore matched against the landed list.
TEST(ForgejoLand, ASquashAlreadyLandedIsJudgedByTheRecordedHeads) {
  // Only #7 counts as the prior squash: #6 is from feat but not merged, and #9 is merged but from
  // another branch. Its head live-tip matches no pin or record, so it cannot decide a case by
  // accident.
  const std::string closed = "[" + forgejoPull(6, "x", false, "", "old", "feat") + "," +
                             forgejoPull(9, "y", true, "s9", "t", "other") + "," +
                             forgejoPull(7, "live-tip", true, "s7") + "]";
  struct Case {
    std::string name, pin;
    std::vector<std::string> landed;
    std::string want, err;
  };
  const std::string moved =
      "forgejo: refusing to land feat into main — branch moved since its land at h1 (pr #7; its tip is now ";
  // clang-format off
  const std::vector<Case> cases = {
      {"pinned, landed", "H1", {"h0", "h1"}, "already landed as s7 (pr #7); nothing to do", ""},
      {"pinned, moved", "h2", {"h1"}, "", moved + "h2), so it is NOT already landed, and a second squash"},
      {"pinned, no record", "h2", {}, "", "forgejo: refusing to land feat into main — a squash of this branch already landed (pr #7) and zelto holds NO RECORD"},
      {"unpinned, moved", "", {"h1"}, "",
       moved + "branch-tip), so it is NOT already landed, and this land carries no reviewed sha, so merging would land commits that were never reviewed; "},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":1})"));
    forge.On("GET", kClosed, Answer::JSON(200, closed));
    forge.On("GET", kRoot + "/branches/feat", Answer::JSON(200, R"({"commit":{"id":"branch-tip"}})"));
    // In the first case pin H1 equals the recorded h1 apart from letter case, so the result names
    // s7. In the second, h2 is not in the record and the land is refused.
    auto r = land(forge, true, c.pin, c.landed);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.name << ": " << r.error().Message();
    }
    EXPECT_EQ(forge.Count("POST", kRoot + "/pulls"), 0) << c.name;
    // The branch head is read just when there is no pin; with one, the pin itself is the tip to
    // judge.
    EXPECT_EQ(forge.Count("GET", kRoot + "/branches/feat"), c.pin.empty() ? 1 : 0) << c.name;
  }
}

// When the question whether a squash already landed cannot be answered, the land is refused,
// because a wrong guess could squash twice.
TEST(ForgejoLand, APriorSquashThatCannotBeLookedUpRefuses) {
  {
    FakeForge forge;
    forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":1})"));
    forge.On("GET", kClosed, Answer::Text(500, "db down"));
    auto r = land(forge, true, "h1", {"h1"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "forgejo: refusing to land feat into main — the prior-squash lookup failed, so whether this squash "
              "already landed cannot be answered, and guessing risks a second merge: forgejo list closed prs: status "
              "500\n\tbody: db down");
  }
  {
    FakeForge forge;
    forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":1})"));
    forge.On("GET", kClosed, Answer::JSON(200, "[" + forgejoPull(7, "t", true, "s7") + "]"));
    forge.On("GET", kRoot + "/branches/feat", Answer::JSON(200, R"({"commit":{"id":""}})"));
    auto r = land(forge, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "forgejo: refusing to land feat into main — a squash of this branch already landed and its current "
              "head could not be resolved, so whether THIS tip is that squash cannot be answered: forgejo branch "
              "feat: the response carries no commit id");
  }
}

// On a 409 the land looks for the open pull request of feat into main and merges that one. A title
// other than the required one stops it before the merge; an empty title on either side is no
// mismatch.
TEST(ForgejoLand, AConflictReusesTheOpenPullRequestOnlyUnderTheRequiredTitle) {
  struct Case {
    std::string name, required, open_title;
    bool merged;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"same title", "Land feat", "Land feat", true},
      {"no required title", "", "Something else", true},
      {"untitled pull request", "Land feat", "", true},
      {"other title", "Land feat", "WIP: feat", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":1})"));
    forge.On("POST", kRoot + "/pulls", Answer::JSON(409, R"({"message":"pull request already exists"})"));
    forge.On("GET", kOpen,
             Answer::JSON(200, "[" + forgejoPull(3, "a", false, "", "x", "other") + "," +
                                   forgejoPull(4, "a", false, "", c.open_title) + "]"));
    forge.On("POST", kMerge4, Answer::Text(201));
    // Served second, after the merge: 0 commits ahead confirms that it took.
    forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":0})"));
    auto r = MergeBranch(Context(), forge.ConfigFor("forgejo"), "main", "feat", c.required, false);
    if (c.merged) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, "https://f/pulls/4") << c.name;
      EXPECT_EQ(forge.Count("POST", kMerge4), 1) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(),
                "forgejo create pr: an open pull request already exists for feat into main and its title is not the "
                "one required: pr #4 is titled \"WIP: feat\", the required merge title is \"Land feat\". Nothing was "
                "merged. The merge commit would take the PR's own title, so landing it would publish that title "
                "instead. Close or retitle pr #4, or land a branch with no open pull request");
      EXPECT_EQ(forge.Count("POST", kMerge4), 0);
    }
  }
}

// The pages are full and hold no entry for feat, so the search runs to its limit of 20 pages. The
// land then reports the original 409 rather than a lookup error.
TEST(ForgejoLand, AConflictWithoutAnOpenPullRequestReportsTheStatus) {
  FakeForge forge;
  forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":1})"));
  forge.On("POST", kRoot + "/pulls", Answer::JSON(409, R"({"message":"exists"})"));
  std::string full = "[";
  for (int i = 0; i < 50; ++i) full += (i ? "," : "") + forgejoPull(100 + i, "a", false, "", "t", "other");
  full += "]";
  for (int page = 1; page <= 20; ++page) {
    forge.On("GET", kRoot + base::Sprintf("/pulls?state=open&limit=50&page=%d", page), Answer::JSON(200, full));
  }
  auto r = land(forge, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "forgejo create pr: status 409\n\tbody: {\"message\":\"exists\"}");
  EXPECT_EQ(forge.Requests().size(), 22u);  // compare, create, 20 pages and no more
}

// A 405 and a redirect are both answers from the forge, so they are reported at once; re-reading
// is kept for a merge whose POST got no answer.
TEST(ForgejoLand, MergeFailuresThatNeedNoReRead) {
  struct Case {
    Answer answer;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Answer::Text(405, "not mergeable"), "forgejo merge: status 405\n\tbody: not mergeable"},
      {Answer::Redirect(302, "https://login.example/"), "forgejo merge: forge answered 302: redirect off-host"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    scriptOpening(forge);
    forge.On("POST", kMerge4, c.answer);
    auto r = land(forge, false, "abc");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(forge.Count("GET", kPR4), 0);
  }
}

// After a merge that reported success, only a clear sign that it did not take fails the land. A
// check that is broken or incomplete leaves the success standing, without a squash commit in the
// text.
TEST(ForgejoLand, VerificationAfterASuccessfulMerge) {
  struct Case {
    std::string name;
    bool squash;
    Answer check;  // the compare (merge) or the pull request (squash) afterwards
    std::string want, err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"merge, still ahead", false, Answer::JSON(200, R"({"total_commits":3})"), "",
       "forgejo merge: merge reported success but feat is still 3 commits ahead of main; the merge did not take"},
      {"merge, compare broken", false, Answer::Text(500), "https://f/pulls/4", ""},
      {"merge, count absent", false, Answer::JSON(200, "{}"), "https://f/pulls/4", ""},
      {"squash, not merged", true, Answer::JSON(200, forgejoPull(4, "abc", false, "")), "",
       "forgejo merge: merge reported success but pull request #4 for feat into main is not merged; the squash did "
       "not take"},
      {"squash, unreadable", true, Answer::Text(500), "https://f/pulls/4", ""},
      {"squash, no merge commit", true, Answer::JSON(200, forgejoPull(4, "abc", true, "")), "https://f/pulls/4", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    scriptOpening(forge);
    forge.On("GET", kClosed, Answer::JSON(200, "[]"));
    forge.On("POST", kMerge4, Answer::Text(200));
    // For a merge this queues behind the opening compare, which has already used up the 2; for a
    // squash the pull request is read instead, since the compare would still show feat ahead.
    forge.On("GET", c.squash ? kPR4 : kCompare, c.check);
    auto r = land(forge, c.squash, "abc");
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

// The text every failure of a merge lost in transport begins with.
std::string lostMerge(const FakeForge& forge) {
  return "forgejo merge: the merge POST for feat into main failed in transport, so its outcome was unknown: Post " +
         base::Quote(forge.URL() + kMerge4) + ": connection closed; ";
}

// A POST that dies without an answer may still have merged, so the land reads the pull request
// until it shows a merge, and then checks that merge's head against the pin.
TEST(ForgejoLand, AMergeLostInTransportIsConfirmedByReReading) {
  ShortConfirm timings(10s, 100ms);  // ends at the confirming read
  {
    // Confirmed at the pinned head (in another letter case); the squash
    // verification still adds the squash commit.
    FakeForge forge;
    scriptOpening(forge);
    forge.On("GET", kClosed, Answer::JSON(200, "[]"));
    forge.On("POST", kMerge4, Answer::Fail(Fault::CloseUnanswered));
    forge.On("GET", kPR4, Answer::JSON(200, forgejoPull(4, "ABC", false, "")));
    forge.On("GET", kPR4, Answer::JSON(200, forgejoPull(4, "ABC", true, "m4")));
    auto r = land(forge, true, "abc");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, "https://f/pulls/4 (squashed as m4)");
    EXPECT_EQ(forge.Count("GET", kPR4), 3);  // open, merged, then the verification
  }
  {
    // Merged at another commit: fails at the first such read.
    FakeForge forge;
    scriptOpening(forge);
    forge.On("POST", kMerge4, Answer::Fail(Fault::CloseUnanswered));
    // One read is enough: a merge at def cannot turn into one at abc, so waiting longer would not
    // help.
    forge.On("GET", kPR4, Answer::JSON(200, forgejoPull(4, "def", true, "m4")));
    auto r = land(forge, false, "abc");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              lostMerge(forge) +
                  "re-reading pull request #4 shows it MERGED at a DIFFERENT commit: this land pinned the reviewed "
                  "commit abc, the pull request's head is def, and the merge commit is m4. Nothing is reported as "
                  "landed, because what landed is not what was reviewed");
    EXPECT_EQ(forge.Count("GET", kPR4), 1);
  }
  {
    // Unpinned: any merge confirms.
    FakeForge forge;
    scriptOpening(forge);
    forge.On("POST", kMerge4, Answer::Fail(Fault::CloseUnanswered));
    forge.On("GET", kPR4, Answer::JSON(200, forgejoPull(4, "def", true, "m4")));
    // The verification of a merge asks the compare again; without this second answer it would see
    // the opening 2 and fail.
    forge.On("GET", kCompare, Answer::JSON(200, R"({"total_commits":0})"));
    auto r = land(forge, false);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, "https://f/pulls/4");
  }
}

// Each case keeps giving a reading that confirms nothing, so the land reads until the window
// closes. A merged state without a head is not enough because the land is pinned to abc.
TEST(ForgejoLand, AMergeThatStaysUnconfirmedFailsAfterTheWindow) {
  // Re-reads at 0 and 600 ms; the second has 400 ms of the window left, so a
  // loaded machine does not cut it short.
  ShortConfirm timings(1000ms, 600ms);
  struct Case {
    std::string name;
    Answer read;
    std::string note;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"open", Answer::JSON(200, forgejoPull(4, "abc", false, "")), "pull request #4 reads OPEN (not merged)"},
      {"no head", Answer::JSON(200, forgejoPull(4, "", true, "m4")),
       "pull request #4 reads MERGED but the forge reports no head commit for it, so the merge cannot be shown to be "
       "the reviewed one"},
      {"unreadable", Answer::Text(502), "the forge did not return a readable state for pull request #4"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    scriptOpening(forge);
    forge.On("POST", kMerge4, Answer::Fail(Fault::CloseUnanswered));
    forge.On("GET", kPR4, c.read);
    const auto started = std::chrono::steady_clock::now();
    auto r = land(forge, false, "abc");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value()) << c.name;
    // On a loaded machine the window's end may cut the last re-read short;
    // the note is then the one of the last read that finished.
    const int sent = forge.Count("GET", kPR4);
    ASSERT_GE(sent, 1) << c.name;
    const auto expected = [&](int rereads) {
      return lostMerge(forge) +
             base::Sprintf("after %d re-read(s) over 1s, %s. Nothing is reported as landed", rereads, c.note);
    };
    const auto& got = r.error().Message();
    // With sent at 2, counts of 2 and 1 are both accepted; a lone read must be counted as 1.
    EXPECT_TRUE(got == expected(sent) || (sent > 1 && got == expected(sent - 1))) << c.name << ": " << got;
    EXPECT_LT(took, 3s) << c.name;
  }
}

// The first read says OPEN; the next starts about 300 ms later and is still waiting when the
// window ends at 1000 ms. A read that was cut off neither counts nor replaces what was learned,
// hence the count of 1.
TEST(ForgejoLand, AReReadTheWindowCutsShortKeepsTheLastAnswer) {
  ShortConfirm timings(1000ms, 300ms);
  FakeForge forge;
  scriptOpening(forge);
  forge.On("POST", kMerge4, Answer::Fail(Fault::CloseUnanswered));
  forge.On("GET", kPR4, Answer::JSON(200, forgejoPull(4, "abc", false, "")));
  forge.On("GET", kPR4, Answer::Fail(Fault::Slow, 10s));
  auto r = land(forge, false, "abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), lostMerge(forge) +
                                     "after 1 re-read(s) over 1s, pull request #4 reads OPEN (not merged). Nothing is "
                                     "reported as landed");
}

// Ending the caller's context breaks the pending merge POST, but the merge may have happened, so
// the confirming reads must not depend on that context. Here the first one finds #4 merged at abc.
TEST(ForgejoLand, ReReadsGoOnAfterTheCallerGaveUp) {
  ShortConfirm timings(2s, 100ms);
  FakeForge forge;
  scriptOpening(forge);
  forge.On("POST", kMerge4, Answer::Fail(Fault::Slow, 10s));
  forge.On("GET", kPR4, Answer::JSON(200, forgejoPull(4, "abc", true, "m4")));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread caller([&forge, c = cancel] {
    // Waiting for the third request puts the cancel after the merge was sent; earlier it would
    // stop the land at the compare or the creation.
    forge.WaitForRequests(3);  // compare, create, merge
    c();
  });
  auto r = land(forge, false, "abc", {}, ctx);
  // The join comes before the asserts because a failing ASSERT returns at once, and destroying a
  // std::thread that is still joinable ends the program.
  caller.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "https://f/pulls/4");
  EXPECT_EQ(forge.Count("GET", kPR4), 1);
  // The merge verification ran on the ended context and so read nothing.
  EXPECT_EQ(forge.Count("GET", kCompare), 1);
}

}  // namespace
}  // namespace zk::forge
