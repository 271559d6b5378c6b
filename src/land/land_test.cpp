/*
 * Runs Land against a test store and a scripted forge, then checks three things: the answer
 * returned, the rows left in the store and the requests the forge received. A test first plants
 * the rows of one pipeline, then scripts what the forge will answer, then lands. The fixture's
 * forge is shared by the cases of a table-driven test, so those tests compare request counts
 * before and after a land or match on text that only one case produces.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "forge/fakeforge_test.h"
#include "land/land.h"
#include "land/land_internal.h"
#include "land/landseed_test.h"
#include "store/testutil_test.h"

namespace zk::land {
namespace {

using namespace std::chrono_literals;
using forge::testing::Answer;
using forge::testing::FakeForge;
using forge::testing::Fault;
using ::testing::EndsWith;
using testing::kLandRoot;
using testing::kLandSHA;
using testing::kOtherSHA;
using testing::Seed;
using ::testing::StartsWith;

// The test framework builds a new fixture for each test, so forge_ and its request counts start
// afresh in each one.
class LandTest : public zk::store::testing::StoreTest {
 protected:
  void TearDown() override {
    // The deadlines are process-wide, so a shortened one would leak into the next test. A default
    // landDeadlines holds the constants again.
    setLandDeadlinesForTest({});
    StoreTest::TearDown();
  }

  // Reads the first column of the first row. When there is no row it returns a marker text that no
  // test expects, so a missing row shows up as a failed comparison.
  std::string Text(const std::string& sql, const zk::store::Params& params = {}) {
    auto row = db().QueryRow(sql, params);
    return row ? row->Text(0) : "<none>";
  }
  // The planted forge configuration points at forge_. With forge set to false in the seed no such
  // row is written and the URL goes unused.
  void Plant(const Seed& s) { testing::PlantSeed(db(), s, forge_.URL()); }
  void ScriptForge(const std::string& base = "main", Answer merge = Answer::Text(200), bool unpinned = false) {
    testing::ScriptLandForge(forge_, base, std::move(merge), unpinned);
  }

  // A land of parent by an unauthenticated caller.
  LandResult LandOf(const std::string& parent, LandRequest req = {}) {
    // The parent passed in replaces any TaskID of the request, so the cases below leave that field
    // out.
    req.TaskID = parent;
    return Land(*store_, ctx_, req);
  }
  // Pull request 4 is the number the scripted forge hands out when one is opened.
  int Merges() const { return forge_.Count("POST", kLandRoot + "/pulls/4/merge"); }
  int Opens() const { return forge_.Count("POST", kLandRoot + "/pulls"); }

  FakeForge forge_;
};

// Shows both the order of the sources and how a stored base is shortened. The request wins over
// the definition (p1), the definition over the project (p2), and with none set the base is main
// (p5). A request's base is kept as given, but the project's is stripped: refs/heads/origin/next
// loses refs/heads/ and then origin/, leaving next, while origin/refs/heads/x loses only origin/,
// leaving refs/heads/x.
TEST_F(LandTest, TheBaseComesFromTheRequestTheDefinitionOrTheProject) {
  struct Case {
    std::string parent, request_base, tmpl, project_base, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"p1", "refs/heads/origin/rel", "execute-review", "dev", "refs/heads/origin/rel"},  // as given
      {"p2", "", "bench", "dev", "bench/main"},                                          // the definition's
      {"p3", "", "execute-review", "refs/heads/origin/next", "next"},
      {"p4", "", "execute-review", "origin/refs/heads/x", "refs/heads/x"},               // in that order only
      {"p5", "", "execute-review", "", "main"},
  };
  // clang-format on
  for (const Case& c : cases) {
    Seed s;
    s.parent = c.parent;
    // Each case needs its own project, because the seed inserts projects with INSERT OR IGNORE:
    // under a shared name the first case's base_ref would stay in force for the rest.
    s.project = "proj-" + c.parent;
    s.tmpl = c.tmpl;
    s.base_ref = c.project_base;
    Plant(s);
    ScriptForge(c.want);
    LandResult r = LandOf(c.parent, {.Base = c.request_base});
    ASSERT_EQ(r.Status, 200) << c.parent << ": " << r.Text;
    // The land's last request compares the base with the branch. The base is path-escaped in that
    // target, while the pull request body checked below carries it unescaped.
    EXPECT_EQ(forge_.Requests().back().Target, kLandRoot + "/compare/" + base::PathEscape(c.want) + "...feat")
        << c.parent;
    bool opened = false;
    // The title holds the parent's id, so a matching body can only come from this case's land,
    // even though the cases share one forge.
    for (const auto& req : forge_.Requests()) {
      opened = opened || req.Body == R"({"base":")" + c.want + R"(","head":"feat","title":"Land )" + c.parent + "\"}";
    }
    EXPECT_TRUE(opened) << c.parent;
  }
}

// Each case spoils one thing in a land that would otherwise go through. All are answered with 409
// except the policy case, which gets 403, and none may open or merge a pull request.
TEST_F(LandTest, EveryRefusalMergesNothing) {
  ScriptForge();
  // The same token twice makes a ref that the land refuses to store, although both values agree.
  const std::string twice = "branch=feat passed=true passed=true";
  struct Case {
    std::string name;
    Seed seed;
    LandRequest req;
    int status;
    std::string text;  // the whole refusal, or its start when it ends in "…"
  };
  // The ids of the draft and review tasks are built from the parent (np gives np-d and np-r), so a
  // parent of its own keeps each case's rows apart in the shared store.
  auto seed = [](std::string parent) {
    Seed s;
    s.parent = std::move(parent);
    return s;
  };
  std::vector<Case> cases;
  {
    Seed s = seed("np");
    s.pipeline = false;
    cases.push_back({"no pipeline",
                     s,
                     {},
                     409,
                     "land refused: \"np\" has no pipeline, so nothing approved it; nothing was merged"});
  }
  {
    Seed s = seed("act");
    s.status = "active";
    cases.push_back({"active",
                     s,
                     {},
                     409,
                     "land refused: pipeline for \"act\" is \"active\", not approved; nothing "
                     "was merged"});
  }
  {
    // The pipeline row is still planted and approved here; only the task it belongs to is absent.
    Seed s = seed("gone");
    s.parent_task = false;
    cases.push_back({"no parent",
                     s,
                     {},
                     409,
                     "land refused: task \"gone\" does not exist, so there is nothing to land; nothing was merged"});
  }
  {
    Seed s = seed("norev");
    s.review_task = false;
    cases.push_back({"recorded review missing",
                     s,
                     {},
                     409,
                     "land refused: the pipeline of \"norev\" records review norev-r, which does not exist…"});
  }
  {
    // The same draft ref lands in ForceLandsAFailedDraftUnpinned, where the request sets Force.
    Seed s = seed("pf");
    s.draft_ref = "branch=feat committed=true passed=false";
    cases.push_back({"passed=false",
                     s,
                     {},
                     409,
                     "land blocked: execute reported passed=false for branch feat; re-run the tests or land with "
                     "force"});
  }
  {
    // Force is set in this case to show that it does not get past a ref that cannot be recorded,
    // though it does get past passed=false.
    Seed s = seed("two");
    s.draft_ref = twice;
    cases.push_back({"two passed tokens",
                     s,
                     {.Force = true},
                     409,
                     "land refused: draft two-d holds a result ref this land cannot record: refusing to store…"});
  }
  {
    // A branch can be known from the draft's ref or from the review's refs, and the default seed
    // names feat in both, so both have to be cleared.
    Seed s = seed("nob");
    s.draft_ref = "committed=true passed=true";
    s.review_refs = "[]";
    cases.push_back({"no branch",
                     s,
                     {},
                     409,
                     "land refused: no branch is known for \"nob\" (the draft's result names none and the request "
                     "gave none), so nothing can be merged. Nothing was merged and the pipeline is left approved and "
                     "retryable. ⇒ Land with the branch that holds the reviewed change, or cancel the pipeline."});
  }
  cases.push_back({"request names another branch",
                   seed("swap"),
                   {.Branch = "unreviewed"},
                   409,
                   "land refused: --branch unreviewed is not the branch review swap-r approved; that is feat. Nothing "
                   "was merged and the pipeline is left approved: land with --branch feat."});
  {
    // The review's refs still name feat while the draft now names other, so the reviewed branch
    // and the branch to merge differ.
    Seed s = seed("repl");
    s.draft_ref = "branch=other committed=true passed=true";
    cases.push_back({"draft replaced after review",
                     s,
                     {},
                     409,
                     "land blocked: the reviewed branch feat is not the branch that would be merged other; the "
                     "draft was replaced after review. Land with force, or cancel the pipeline (`zelto task cancel "
                     "<parent-id>`) and re-file; no verb re-opens a review."});
  }
  cases.push_back({"a head that is not the reviewed one",
                   seed("typo"),
                   {.HeadSHA = kOtherSHA},
                   409,
                   "land refused: --head-sha " + kOtherSHA +
                       " is not the head of feat on the origin that review "
                       "typo-r approved, " +
                       kLandSHA +
                       ". Nothing was merged and the pipeline is left approved: land "
                       "that head, --head-sha " +
                       kLandSHA + "."});
  {
    // Here the draft's own ref records the requested head, so request and draft agree and only the
    // review stands against them. That gives a different refusal from the typo case, where nothing
    // but the request names the other commit.
    Seed s = seed("moved");
    s.draft_ref = "branch=feat committed=true passed=true head=" + kOtherSHA + " base=" + kLandSHA;
    cases.push_back({"head moved after review",
                     s,
                     {.HeadSHA = kOtherSHA},
                     409,
                     "land blocked: review moved-r approved commit " + kLandSHA + ", but the head being landed is " +
                         kOtherSHA + "…"});
  }
  {
    // The earlier cases have already planted a forge configuration for the default project, so
    // clearing the forge flag has an effect only under a new project name.
    Seed s = seed("nf");
    s.project = "noforge";
    s.forge = false;
    cases.push_back({"no forge",
                     s,
                     {},
                     409,
                     "land refused: project \"noforge\" has no forge configured, so nothing can be merged, and its "
                     "land effect is not \"manual\"…"});
  }
  {
    // A head made only of blanks counts as no head given, and a manual land cannot be recorded
    // without one.
    Seed s = seed("mh");
    s.project = "byhand";
    s.forge = false;
    s.effect = "manual";
    cases.push_back({"manual without head",
                     s,
                     {.HeadSHA = "  "},
                     409,
                     "land refused: project \"byhand\" lands with effect \"manual\", so land records an EXTERNAL "
                     "merge rather than performing one…"});
  }
  {
    // No approval rows are planted, so the policy gate counts 0 against the 2 required. The
    // separate project keeps this policy away from the other cases.
    Seed s = seed("pol");
    s.project = "strict";
    s.min_approvers = 2;
    cases.push_back({"policy",
                     s,
                     {},
                     403,
                     "land blocked by policy: needs 2 approver(s), has 0\n⇒ an admin can approve the commit this "
                     "land will merge: zelto approve pol --sha " +
                         kLandSHA});
  }
  for (Case& c : cases) {
    Plant(c.seed);
    // The forge serves all the cases, so the counts are taken before each land and only a
    // difference would belong to it.
    const int opens = Opens(), merges = Merges();
    LandResult r = LandOf(c.seed.parent, c.req);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Text;
    if (c.text.ends_with("…")) {
      // The ellipsis takes more than one byte in UTF-8, so its whole encoded size is cut off, not
      // a single character.
      EXPECT_THAT(r.Text, StartsWith(c.text.substr(0, c.text.size() - std::string("…").size()))) << c.name;
    } else {
      EXPECT_EQ(r.Text, c.text) << c.name;
    }
    EXPECT_EQ(Opens(), opens) << c.name;
    EXPECT_EQ(Merges(), merges) << c.name;
    // Left out are the case with no pipeline row to read and the one planted as active. In the
    // others a refusal must leave the pipeline approved, so that it can be landed again.
    if (c.seed.pipeline && c.seed.status == "approved") {
      EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = ?", {c.seed.parent}), "approved") << c.name;
    }
  }
}

// The default title is "Land " plus the parent's id, which would show an internal id to readers of
// the repository. A public repository and one whose visibility cannot be read are refused alike:
// only a proven private one passes.
TEST_F(LandTest, AnUnprovenRepositoryRefusesAnIdInTheTitle) {
  struct Case {
    std::string name;
    Answer repo;
    std::string visibility;
  };
  const std::vector<Case> cases = {
      {"public", Answer::JSON(200, R"({"private":false})"), "public"},
      {"unknown", Answer::Text(500, "down"), "could not be determined: forgejo repo visibility: status 500"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A forge for each case keeps the two repository answers apart and lets the final check count
    // this land's requests alone.
    FakeForge forge;
    forge.On("GET", kLandRoot, c.repo);
    Seed s;
    s.parent = "t" + std::to_string(++n);
    s.project = "vis" + s.parent;
    // The seed would point the configuration at forge_, so it is switched off and the row is
    // written by hand with this case's forge. That insert leaves generic_merge_title at the
    // column's default.
    s.forge = false;
    Plant(s);
    Exec(
        "INSERT INTO forge_config (project, provider, server_url, repo, token) VALUES (?, 'forgejo', ?, 'owner/repo', "
        "'tok')",
        {s.project, forge.URL()});
    LandResult r = LandOf(s.parent);
    EXPECT_EQ(r.Status, 409) << c.name;
    EXPECT_THAT(r.Text, StartsWith(base::Sprintf("land blocked: the merge title would be %q, which publishes the "
                                                 "internal row id, and this repository \"owner/repo\" is not proven "
                                                 "private (visibility %s",
                                                 "Land " + s.parent, c.visibility)))
        << c.name;
    EXPECT_EQ(forge.Requests().size(), 1u) << c.name;  // only the visibility read
  }
}

// With effect manual and no forge, the land notes a merge made elsewhere: the pipeline becomes
// done and the parent's result names the branch and head, but landed_shas stays empty and the
// forge hears nothing.
TEST_F(LandTest, AHandMergeIsRecordedNotPerformed) {
  Seed s;
  s.project = "byhand";
  s.forge = false;
  s.effect = "manual";
  Plant(s);
  // The blanks around the head must not reach the record; the expected line below has the bare
  // SHA.
  LandResult r = LandOf("par", {.HeadSHA = " " + kLandSHA + " "});
  ASSERT_EQ(r.Status, 200) << r.Text;
  EXPECT_EQ(r.Merged, "");
  EXPECT_EQ(r.Branch, "feat");
  EXPECT_EQ(r.Warning, "");
  const std::string line =
      "merged externally by an unauthenticated caller external-branch=feat external-head=" + kLandSHA;
  // The draft's result ends in two newlines and only one is left before the added line. The
  // landed-branch token comes last.
  EXPECT_THAT(r.Result, EndsWith("all green\n" + line + "\nlanded-branch=feat"));
  EXPECT_THAT(Text("SELECT result_ref FROM tasks WHERE id = 'par'"), ::testing::HasSubstr("\n" + line));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM landed_shas"), "0");
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'par'"), "done");
  EXPECT_TRUE(forge_.Requests().empty());
}

// Force takes a draft with passed=false through to a merge. Such a land is not pinned to a commit:
// the merge body names no head and no row is written to landed_shas.
TEST_F(LandTest, ForceLandsAFailedDraftUnpinned) {
  Seed s;
  s.draft_ref = "branch=feat committed=true passed=false";
  Plant(s);
  // The last argument scripts one more answer for the branch's compare, which an unpinned land
  // requests once more than a pinned one.
  ScriptForge("main", Answer::Text(200), true);
  LandResult r = LandOf("par", {.Force = true});
  ASSERT_EQ(r.Status, 200) << r.Text;
  // Asserted first, because the loop below would check nothing and still pass if no merge had been
  // sent.
  ASSERT_EQ(Merges(), 1);
  for (const auto& req : forge_.Requests()) {
    if (req.Target == kLandRoot + "/pulls/4/merge") {
      EXPECT_EQ(req.Body, R"({"Do":"merge"})");
    }
  }
  EXPECT_EQ(Text("SELECT COUNT(*) FROM landed_shas"), "0");
}

// The wording of the note is checked first by calling MergeDeadlineNote directly, then a real land
// is made to run out of time. A merge cut off this way may or may not have happened, so the
// pipeline has to stay approved.
TEST_F(LandTest, AMergePastItsOwnDeadlineSaysTheOutcomeIsUnknown) {
  EXPECT_EQ(MergeDeadlineNote(5min, base::ErrDeadlineExceeded()),
            "\nnote: this land's own 5m0s deadline expired (context deadline exceeded). Whether the merge reached the "
            "forge is UNKNOWN — check the branch before retrying: the pipeline is left approved and retryable, and a "
            "retry sends a SECOND merge request.");
  Plant(Seed{});
  ScriptForge("main", Answer::Fail(Fault::Slow, 3s));
  forge::testing::ShortConfirm confirm(50ms, 10ms);
  // Only Merge is shortened, and Records keeps its constant through the default initializer. The
  // merge answer is scripted with a 3s delay, ten times this limit.
  setLandDeadlinesForTest({.Merge = 300ms});
  LandResult r = LandOf("par");
  EXPECT_EQ(r.Status, 409) << r.Text;
  EXPECT_THAT(r.Text, StartsWith("merge failed for branch \"feat\": "));
  EXPECT_THAT(r.Text,
              ::testing::HasSubstr("\nnote: this land's own 300ms deadline expired (context deadline exceeded)."));
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'par'"), "approved");
}

// The slow merge answer holds the first land open on its own thread while the second is tried from
// this one.
TEST_F(LandTest, ASecondLandOfTheSameParentIsRefusedWhileTheFirstRuns) {
  Plant(Seed{});
  ScriptForge("main", Answer::Fail(Fault::Slow, 4s));
  LandResult first;
  std::thread t([&] { first = LandOf("par"); });
  // Waits up to 10s (1000 rounds of 10ms) for the merge request to arrive, which proves that the
  // first land is under way before the second starts.
  for (int i = 0; i < 1000 && Merges() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Merges(), 1);
  LandResult second = LandOf("par");
  // After the join the first land has finished, so the merge count below is final and a value of 1
  // shows that the second land sent none.
  t.join();
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.Text, "land refused: a land of \"par\" is already running; nothing was merged");
  EXPECT_EQ(Merges(), 1);
}

}  // namespace
}  // namespace zk::land
