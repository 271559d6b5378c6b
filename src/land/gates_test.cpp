/*
 * Runs the gates against a test store and a scripted fake forge, mostly from tables whose rows
 * give the setup, the expected status and a part of the refusal text. Each row that needs a forge
 * builds its own, so answers and recorded requests do not carry over. Store contents are set once
 * per test, except in the reviewed-commit table, which clears and refills them for each row. A row
 * passes only if status and text both match, and the forge-backed rows also check that nothing but
 * GET requests was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "forge/fakeforge_test.h"
#include "land/gates_internal.h"
#include "store/land/land.h"
#include "store/projects/projects.h"
#include "store/testutil_test.h"

namespace zk::land {
namespace {

using forge::testing::Answer;
using forge::testing::FakeForge;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The fake forge is scripted by full request path, so this prefix has to match the repository in
// the config it hands out.
const std::string kRoot = "/api/v1/repos/owner/repo";
// Hashes made of one repeated character or pair are easy to spot once cut to twelve: this one
// shows as cccccccccccc in the expected texts.
const std::string kHead = "cccccccccccccccccccccccccccccccccccccccc";
// Made of a letter so that the tests can spell it in upper case and exercise the case-blind
// comparisons.
const std::string kReviewed = "dddddddddddddddddddddddddddddddddddddddd";
const std::string kQuarRoot = "1111111111111111111111111111111111111111";
const std::string kC1 = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string kC2 = "a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2";
// Spelled out again on purpose instead of shared with the gates, so that a change to the wording
// there fails here.
const std::string kHint =
    "\n\u21d2 `zelto land <id> --squash` writes ONE new commit under your own identity and is always allowed; it is "
    "the way through, not a workaround.";

// An aggregate whose defaults form an acceptable identity, so a row states only what it is about:
// {kC1} sets the hash alone, and {kC2, "Test User"} also replaces the author's name. The order of
// the fields matters for that.
struct commitSpec {
  std::string sha;
  std::string author = "Ada Lovelace";
  std::string email = "ada@lovelace.dev";
  std::string committer = "Ada Lovelace";
  std::string committer_email = "ada@lovelace.dev";
};

// A Forgejo compare answer listing the commits.
Answer Compare(const std::vector<commitSpec>& commits) {
  std::string list;
  for (const commitSpec& c : commits) {
    if (!list.empty()) list += ",";
    // %q writes the quotes itself, which is why the template has none around the values.
    list += base::Sprintf(R"({"sha":%q,"commit":{"author":{"name":%q,"email":%q},"committer":{"name":%q,"email":%q}}})",
                          c.sha, c.author, c.email, c.committer, c.committer_email);
  }
  // The count always equals the number of listed commits. A row that needs the two to disagree
  // scripts its answers by hand.
  return Answer::JSON(200, base::Sprintf(R"({"total_commits":%d,"commits":[%s]})", commits.size(), list));
}

// A compare answer that only counts.
Answer Total(int n) { return Answer::JSON(200, base::Sprintf(R"({"total_commits":%d})", n)); }

// What one table row scripts on its own fake forge: compare "base...head"
// or "repo" to an answer; a target scripted twice answers in turn, the last
// answer repeating.
using Script = std::vector<std::pair<std::string, Answer>>;

// The forge must be declared before cfg: members are initialised in that order, and cfg is
// obtained from the forge.
struct forgeRun {
  std::unique_ptr<FakeForge> forge = std::make_unique<FakeForge>();
  forge::Config cfg;

  forgeRun(const std::string& provider, const Script& script) : cfg(forge->ConfigFor(provider)) {
    for (const auto& [what, answer] : script) {
      // Answers are registered in script order, which is what makes a target scripted twice answer
      // in turn.
      forge->On("GET", what == "repo" ? kRoot : kRoot + "/compare/" + what, answer);
    }
  }
  // Gates only read.
  bool Wrote() const {
    // Looks at the recorded requests, so it has to be called after the gate has run.
    for (const auto& r : forge->Requests()) {
      if (r.Method != "GET") return true;
    }
    return false;
  }
};

class LandGatesTest : public zk::store::testing::StoreTest {
 protected:
  zk::store::Store& St() { return *store_; }
};

// ---- reviewed commit ----

TEST_F(LandGatesTest, ReviewedCommitGate) {
  struct row {
    std::string name;
    // Left empty, the cutover is not armed and no completion is recorded.
    std::vector<std::string> setup;  // SQL run on empty settings and events tables
    std::string review, landing, head_sha;
    bool force;
    int status;
    std::string text;  // a part of the refusal
    bool legacy_warning = false;
    // The two work together in the mismatch rows. With pushed set to the stated head the branch
    // counts as moved and the text starts "land blocked"; with reviewed set to that head as well,
    // it is an older head and the text starts "land refused".
    std::string pushed = "", reviewed = "";  // the draft's head; the reviewed commit a condition head moved
  };
  // The rows around this value test both sides of the limit: 101 is refused, 100 passes as legacy.
  const std::string cutover = "INSERT INTO settings (key, value) VALUES ('reviewed_sha_cutover', '100')";
  // Left open at the end so that a row can add its own time: completed + "101)" makes the
  // statement whole.
  const std::string completed = "INSERT INTO events (kind, task_id, ts) VALUES ('task.completed', 'R', ";
  // kReviewed in upper case; the two must stay the same hash.
  const std::string upper = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
  // clang-format off
  const std::vector<row> rows = {
      {"no review", {}, "", "", kHead, false, 0, ""},
      {"landing commit, no head stated", {}, "R", kReviewed, "", false, 0, ""},
      {"head equal in other case", {}, "R", kReviewed, upper, false, 0, ""},
      {"a head nothing knows of", {}, "R", kReviewed, kHead, false, 409,
       "land refused: --head-sha " + kHead + " is not the head of feat on the origin that review R approved, " +
           kReviewed + ". Nothing was merged and the pipeline is left approved: land that head, --head-sha " +
           kReviewed + "."},
      {"the head the draft pushed after the review", {}, "R", kReviewed, kHead, false, 409,
       "land blocked: review R approved commit " + kReviewed + ", but the head being landed is " + kHead +
           ". The branch moved after it was reviewed", false, kHead},
      {"the reviewed commit a condition head replaced", {}, "R", kReviewed, kHead, false, 409,
       "land refused: --head-sha " + kHead + " is not the head of feat", false, kHead, kHead},
      {"head moved, forced", {}, "R", kReviewed, kHead, true, 0, "", false, kHead},
      {"no commit, cutover not armed", {}, "R", "", kHead, false, 0, ""},
      {"no commit, cutover unreadable", {"INSERT INTO settings (key, value) VALUES ('reviewed_sha_cutover', 'soon')"},
       "R", "", "", false, 409, "the cutover marker is unreadable"},
      {"no commit, completed after the cutover", {cutover, completed + "101)"}, "R", "", "", false, 409,
       "land blocked: review R completed at 101, after this coordinator began recording reviewed commits (cutover 100)"},
      {"after the cutover, forced", {cutover, completed + "101)"}, "R", "", kHead, true, 409,
       "--force does not bypass this one"},
      {"completed at the cutover", {cutover, completed + "100)"}, "R", "", "", false, 0, "", true},
      {"completion unknown", {cutover}, "R", "", "", false, 0, "", true},
  };
  // clang-format on
  for (const row& c : rows) {
    // Settings and events are emptied for each row, since a cutover or completion left by an
    // earlier one would change which path the gate takes.
    Exec("DELETE FROM settings");
    Exec("DELETE FROM events");
    for (const std::string& statement : c.setup) Exec(statement);
    // LandHeads holds views, which point into the row and so stay valid for the whole call.
    auto got = reviewedSHAGate(
        St(), ctx_, "P", c.review,
        {.Landing = c.landing, .Reviewed = c.reviewed, .Pushed = c.pushed, .Branch = "feat", .Head = c.head_sha},
        c.force);
    EXPECT_EQ(got.Status, c.status) << c.name << ": " << got.Text;
    // A passing row has an empty text, which is a part of any string, so for those rows the status
    // check carries the weight.
    EXPECT_THAT(got.Text, HasSubstr(c.text)) << c.name;
    if (c.status != 0) {
      EXPECT_THAT(got.Text, HasSubstr("Nothing was merged")) << c.name;
    }
    if (c.legacy_warning) {
      EXPECT_EQ(got.Warning,
                "LEGACY: review R completed before this coordinator began recording reviewed commits, so it named no "
                "commit and the reviewed-sha gate was skipped. Landed anyway (grandfathered). This set only shrinks; "
                "a review recorded from now on must carry its head.")
          << c.name;
    } else {
      // Covers refusals as well as the other ways to pass, including the forced land and the
      // cutover that is not armed: only the legacy path may warn.
      EXPECT_EQ(got.Warning, "") << c.name;
    }
  }
}

TEST_F(LandGatesTest, ReviewedCommitGateLogsWhatItLetThrough) {
  // Declared before the redirect and outliving it, because the logger is given its address.
  std::ostringstream log;
  base::SetLogOutput(&log);
  // Needs no cutover in the store: a review with a landing commit is settled before the cutover is
  // read.
  EXPECT_FALSE(reviewedSHAGate(St(), ctx_, "P", "R", {.Landing = kReviewed, .Head = kHead}, true).Refused());
  // Arms the cutover without recording a completion for R, so the next call takes the legacy path
  // with an unknown time, logged as 0.
  Exec("INSERT INTO settings (key, value) VALUES ('reviewed_sha_cutover', '100')");
  EXPECT_FALSE(reviewedSHAGate(St(), ctx_, "P", "R", {}, false).Refused());
  // Ends the redirect before the stream goes out of scope. The checks above are EXPECT and not
  // ASSERT, so a failure there still reaches this line.
  base::SetLogOutput(nullptr);
  EXPECT_THAT(log.str(),
              HasSubstr("land P: reviewed sha " + kReviewed + " does not match the stated tip " + kHead + "; forced"));
  EXPECT_THAT(log.str(), HasSubstr("LEGACY land P: review R completed 0, before the reviewed-sha cutover 100 "
                                   "(completion instant known=false)"));
}

// ---- quarantine ----

TEST_F(LandGatesTest, QuarantineGate) {
  ASSERT_TRUE(zk::store::CreateProject(St(), ctx_, "quar-proj").has_value());
  // The base ref is given in its long form while the scripts below use plain "trunk", so the rows
  // that compare against the trunk also show that the gate reduces the name.
  ASSERT_TRUE(zk::store::SetProjectConfig(St(), ctx_, "quar-proj", "", "refs/heads/trunk", "").has_value());
  ASSERT_TRUE(zk::store::SetProjectQuarantine(St(), ctx_, "quar-proj", "quar", kQuarRoot).has_value());
  // A project that exists but has no quarantine, to tell that case from the unknown "ghost"; both
  // pass without a scripted forge answer.
  ASSERT_TRUE(zk::store::CreateProject(St(), ctx_, "plain").has_value());
  // Keys are written base...head, in the argument order of the gate's comparisons. The same key
  // serves both the count and the listing.
  const std::string into_quar = "quar..." + kHead;
  const std::string c2_on_trunk = "trunk..." + kC2;
  struct row {
    std::string name;
    std::string provider, project, base;
    bool squash;
    // The short-listing row scripts one target twice, a count of 3 and then an empty listing. It
    // relies on guard A asking for the count first.
    Script script;
    int status;
    std::string text;  // a part of the refusal
  };
  // The first commit descends from the root, as its comparison gives 0. The second gives 1, so its
  // fate depends on the trunk, which is left unscripted: rows add that answer when they need one,
  // and the row for an unknown trunk uses the failure that its absence causes.
  const Script two_commits = {
      {into_quar, Compare({{kC1}, {kC2}})}, {kC1 + "..." + kQuarRoot, Total(0)}, {kC2 + "..." + kQuarRoot, Total(1)}};
  // Removes every entry for the target before adding the new one. Merely appending would queue the
  // new answer behind the old, and the gate would see the old one first.
  auto with = [](Script s, const std::string& what, Answer a) {
    std::erase_if(s, [&](const auto& entry) { return entry.first == what; });
    s.emplace_back(what, std::move(a));
    return s;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"no project", "forgejo", "", "quar", false, {}, 0, ""},
      {"project not quarantined", "forgejo", "plain", "quar", false, {}, 0, ""},
      {"unknown project", "forgejo", "ghost", "quar", false, {}, 0, ""},
      {"provider that cannot count", "gitlab", "quar-proj", "trunk", false, {}, 409,
       "land blocked: project \"quar-proj\" is quarantined (branch \"quar\", root 111111111111) and the compare count "
       "is unavailable for this forge (provider \"gitlab\")"},
      {"base differing only in case", "forgejo", "quar-proj", "refs/heads/Quar", false, {}, 409,
       "land blocked: base \"refs/heads/Quar\" differs from project \"quar-proj\"'s quarantined branch \"quar\" only "
       "in case"},
      {"A: squash", "forgejo", "quar-proj", "quar", true, two_commits, 409,
       "land blocked: --squash onto \"quar\" is refused"},
      {"A: every commit from the root or on the trunk", "forgejo", "quar-proj", "refs/heads/quar", false,
       with(two_commits, c2_on_trunk, Total(0)), 0, ""},
      {"A: a commit from neither", "forgejo", "quar-proj", "quar", false, with(two_commits, c2_on_trunk, Total(2)), 409,
       "land blocked: commit a2a2a2a2a2a2 neither descends from the quarantine root 111111111111 nor is on \"trunk\". "
       "Nothing was merged.\n\u21d2 Base the row on origin/quar."},
      {"A: count unknown", "forgejo", "quar-proj", "quar", false,
       with(two_commits, into_quar, Answer::Text(500, "down")), 409,
       "land blocked: could not establish how many commits \"" + kHead + "\" brings into \"quar\" (compare: status 500"},
      {"A: listing short of the count", "forgejo", "quar-proj", "quar", false,
       {{into_quar, Total(3)}, {into_quar, Answer::JSON(200, R"({"commits":[]})")}}, 409,
       "could not establish the full list of commits \"" + kHead + "\" brings into \"quar\" (the listing holds 0 of 3 "
       "commits), so the quarantine of \"quar\" cannot be kept. Nothing was merged."},
      {"A: descent unknown", "forgejo", "quar-proj", "quar", false,
       with(two_commits, kC1 + "..." + kQuarRoot, Answer::Text(500)), 409,
       "could not establish whether commit a1a1a1a1a1a1 descends from 111111111111"},
      {"A: trunk unknown", "forgejo", "quar-proj", "quar", false, two_commits, 409,
       "could not establish whether commit a2a2a2a2a2a2 is on \"trunk\""},
      {"B: head without the root", "forgejo", "quar-proj", "trunk", false, {{kHead + "..." + kQuarRoot, Total(4)}}, 0,
       ""},
      {"B: head carrying the root", "forgejo", "quar-proj", "trunk", true, {{kHead + "..." + kQuarRoot, Total(0)}},
       409,
       "land blocked: \"" + kHead + "\" has the quarantine root 111111111111 as an ancestor, so it carries commits of "
       "\"quar\", which never merge into \"trunk\""},
      {"B: unknown", "forgejo", "quar-proj", "trunk", false, {{kHead + "..." + kQuarRoot, Answer::Text(502)}}, 409,
       "An unknown answer is not a clean one."},
  };
  // clang-format on
  for (const row& c : rows) {
    // Built inside the loop so that a repeated target starts again at its first answer and Wrote
    // sees only this row's requests.
    forgeRun f(c.provider, c.script);
    GateRefusal got = landQuarantineGate(St(), ctx_, f.cfg, c.squash, c.project, c.base, kHead);
    EXPECT_EQ(got.Status, c.status) << c.name << ": " << got.Text;
    EXPECT_THAT(got.Text, HasSubstr(c.text)) << c.name;
    EXPECT_FALSE(f.Wrote()) << c.name;
  }
}

// ---- commit identity ----

TEST_F(LandGatesTest, IdentityGate) {
  // Only "denying" gets a deny-list entry. Rows using "proj" therefore go on to the visibility
  // check once their commits have passed.
  ASSERT_TRUE(zk::store::AddDeniedIdentity(St(), ctx_, "denying", "leak@corp.dev").has_value());
  const std::string listing = "main..." + kHead;
  struct row {
    std::string name;
    // The pin is the reviewed commit behind a condition head; left empty, the descent check is
    // skipped.
    std::string provider, project, pin;
    // Rows that should be settled before the visibility check leave "repo" unscripted, while the
    // three without a deny-list that reach it script its answer.
    Script script;
    int status;
    std::string text;  // a part of the refusal
  };
  // clang-format off
  const std::vector<row> rows = {
      {"listing fails", "forgejo", "proj", "", {{listing, Answer::Text(500, "down")}}, 409,
       "land blocked: a merge would bring this branch's own commits into \"main\" with the author and committer "
       "identities they carry, and those commits could not be listed (forgejo compare: status 500"},
      {"listing fails with a pin", "forgejo", "proj", kReviewed, {{listing, Answer::Text(500)}}, 409,
       "). Nor can it be checked that the condition head cccccccccccc descends from the reviewed commit dddddddddddd, "
       "which a land of a condition head requires. Nothing was merged."},
      {"provider that cannot list", "gitlab", "proj", "", {}, 409,
       "could not be listed (provider \"gitlab\" cannot list commits)"},
      {"pin not among the commits", "forgejo", "proj", kReviewed, {{listing, Compare({{kC1}})}}, 409,
       "land refused: the condition head cccccccccccc does not descend from the reviewed commit dddddddddddd"},
      {"placeholder author", "forgejo", "proj", "", {{listing, Compare({{kC1}, {kC2, "Test User"}})}}, 409,
       "land blocked: commit a2a2a2a2a2a2 has a placeholder author identity \"Test User\" <ada@lovelace.dev> \u2014 "},
      {"placeholder committer", "forgejo", "proj", kReviewed,
       {{listing, Compare({{kReviewed}, {kC1, "Ada", "ada@lovelace.dev", "Bot", "bot@example.com"}})}}, 409,
       "has a placeholder committer identity \"Bot\" <bot@example.com>"},
      {"denied author in other case", "forgejo", "denying", "",
       {{listing, Compare({{kC1, "Leak", "Leak@Corp.dev"}})}}, 409,
       "land blocked: commit a1a1a1a1a1a1 has a author address on project \"denying\"'s deny-list (<Leak@Corp.dev>). "
       "Merging would write it into \"main\" permanently. Nothing was merged."},
      {"denied committer", "forgejo", "denying", "",
       {{listing, Compare({{kC1, "Ada", "ada@lovelace.dev", "Leak", "leak@corp.dev"}})}}, 409,
       "has a committer address on project \"denying\"'s deny-list"},
      {"deny-list clear", "forgejo", "denying", "", {{listing, Compare({{kC1}})}}, 0, ""},
      {"no deny-list, private", "forgejo", "proj", "",
       {{listing, Compare({{kC1}})}, {"repo", Answer::JSON(200, R"({"private":true})")}}, 0, ""},
      {"no deny-list, public", "forgejo", "proj", "",
       {{listing, Compare({{kC1}})}, {"repo", Answer::JSON(200, R"({"private":false})")}}, 409,
       "land blocked: repository \"owner/repo\" is public and project \"proj\" has NO commit-identity deny-list "
       "configured, so a merge could publish an address that can never be withdrawn. Nothing was merged.\n\u21d2 "
       "Configure it first: `zelto land deny-identity add --project proj <address>`."},
      {"no deny-list, visibility unknown", "forgejo", "proj", "",
       {{listing, Compare({{kC1}})}, {"repo", Answer::JSON(200, "{}")}}, 409,
       "is could not be determined, so it is treated as public (forgejo repo visibility: response carried no "
       "\"private\" field) and project"},
  };
  // clang-format on
  for (const row& c : rows) {
    forgeRun f(c.provider, c.script);
    // The gate takes the project from the config and not from an argument, so it has to be set
    // before the call.
    f.cfg.Project = c.project;
    GateRefusal got = landIdentityGate(St(), ctx_, f.cfg, "main", kHead, c.pin);
    EXPECT_EQ(got.Status, c.status) << c.name << ": " << got.Text;
    EXPECT_THAT(got.Text, HasSubstr(c.text)) << c.name;
    // Every identity refusal ends with the way through, literally.
    if (got.Refused() && c.name != "pin not among the commits") {
      // The row left out is refused by the descent check, whose text ends without the hint because
      // a squash is no way around it in that wording.
      EXPECT_THAT(got.Text, EndsWith(kHint)) << c.name;
    }
    EXPECT_FALSE(f.Wrote()) << c.name;
  }
}

// ---- condition-head descent ----

TEST_F(LandGatesTest, ConditionDescentGate) {
  const std::string listing = "main..." + kHead;
  struct row {
    std::string name;
    // One answer is enough, as this gate decides from a single listing.
    Answer answer;
    int status;
    std::string text;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"reviewed listed in other case", Compare({{kC1}, {"DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"}, {kHead}}), 0, ""},
      {"reviewed not listed", Compare({{kC1}, {kHead}}), 409,
       "land refused: the condition head cccccccccccc does not descend from the reviewed commit dddddddddddd: the "
       "forge lists 2 commit(s) in main...cccccccccccc and dddddddddddd is not among them. A head recorded as meeting "
       "the condition must build on the commit that was reviewed; a rewritten branch needs a fresh review. Nothing was "
       "merged."},
      {"listing refused", Answer::Text(404, "no such ref"), 409,
       "land refused: the condition head cccccccccccc is landed only if it descends from the reviewed commit "
       "dddddddddddd, and the forge could not list the commits main...cccccccccccc to check it (forgejo compare: "
       "status 404"},
  };
  // clang-format on
  for (const row& c : rows) {
    forgeRun f("forgejo", {{listing, c.answer}});
    // The base and both hashes are fixed; the rows differ only in what the forge answers.
    GateRefusal got = conditionDescentGate(ctx_, f.cfg, "main", kHead, kReviewed);
    EXPECT_EQ(got.Status, c.status) << c.name << ": " << got.Text;
    // This text is built wholly from known values and can be compared in full. The failed listing
    // ends in the forge's own words, so only its beginning is checked.
    if (c.status == 409 && c.name == "reviewed not listed") {
      EXPECT_EQ(got.Text, c.text);
    } else {
      EXPECT_THAT(got.Text, HasSubstr(c.text)) << c.name;
    }
    EXPECT_FALSE(f.Wrote()) << c.name;
  }
  // Both hashes are cut to twelve characters, with the landing commit named first although it is
  // the last argument.
  EXPECT_EQ(conditionHeadPinNote("P", kReviewed, kHead),
            "land P: pinned to condition head cccccccccccc (the verdict is about dddddddddddd)");
}

}  // namespace
}  // namespace zk::land
