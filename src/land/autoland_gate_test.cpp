/*
 * Drives the automatic-land gate against a test store and a fake forge, comparing refusal texts,
 * log lines and forge requests, then checks the readers of the gate's `with` object on their own.
 * The fixture writes definitions and pipeline rows as SQL, registers canned forge answers, and
 * asks the gate with the facts it holds. Table cases share one fixture object, so each of them
 * tears it down and sets it up again before its own setup runs. The gate sees the store, the forge
 * config and the facts as they stand at the call, so a case must make its changes before asking.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "forge/fakeforge_test.h"
#include "land/autoland_internal.h"
#include "store/testutil_test.h"

namespace zk::land {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zk::forge::testing::Answer;
using zk::forge::testing::FakeForge;

const std::string kAutoRoot = "/api/v1/repos/owner/repo";
// Serves both as the approved commit and as the pull request's default head, so the two agree
// unless a case changes one of them. It holds hex letters, which lets a case vary only their case.
const std::string kAutoSHA = "0123456789abcdef0123456789abcdef01234567";
// Has no closing full stop: some refusals end here, while those with a logged cause go on with ";
// the underlying error is in the coordinator log".
const std::string kStays = "The change stays approved and awaiting-land";

config::WithMap withOf(const std::string& json) {
  auto v = base::json::Parse(json);
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. Text that does not parse fails the test and yields an empty map.
  EXPECT_TRUE(v.has_value()) << json;
  config::WithMap out;
  if (v) {
    for (const auto& m : v->Members) out[m.Key] = m.Value;
  }
  return out;
}

// fileEntry("docs/a.md", 3) gives an entry with status "changed", 3 additions and 0 deletions, the
// shape the forge's file list carries.
std::string fileEntry(const std::string& name, int adds, int dels = 0, const std::string& status = "changed") {
  return base::Sprintf(R"({"filename":%q,"status":%q,"additions":%d,"deletions":%d})", name, status, adds, dels);
}

class AutoLandGateTest : public zk::store::testing::StoreTest {
 protected:
  // Runs before every test and again by hand between table cases, so whatever a case may change
  // has to be reset here.
  void SetUp() override {
    StoreTest::SetUp();
    // Empties the capture left by the previous case; an old line could otherwise satisfy a
    // HasSubstr check or break the check that nothing was logged about b.go.
    log_.str("");
    base::SetLogOutput(&log_);
    base::SetLogTimestamps(false);
    forge_ = std::make_unique<FakeForge>();
    // Taken from the fake just made, so it has to be renewed whenever forge_ is.
    cfg_ = forge_->ConfigFor("forgejo");
    // Filled by position in the field order of autoLandFacts: task, passed stated, passed, branch,
    // base, force, approved commit. These values get past every check on the facts, so a case
    // spoils just the one it is about. Swapping two of the bool fields in the struct would still
    // compile here and change what the tests mean.
    facts_ = {"P", true, true, "feat", "main", false, kAutoSHA};
  }
  void TearDown() override {
    forge_.reset();
    // Logging holds a plain pointer to log_, a member of this fixture, so it must be detached
    // before the fixture goes away.
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    StoreTest::TearDown();
  }

  // A definition whose land stage carries the given gates.
  void Define(const std::string& name, const std::string& gates) {
    // The gates text is spliced in as it stands and must itself be a JSON array. The name goes
    // both into the row's key and into the definition, so the two agree.
    Exec("INSERT OR REPLACE INTO pipeline_config (name, definition, updated) VALUES (?, ?, 1)",
         {name, base::Sprintf(R"({"name":%q,"stages":[{"name":"execute"},{"name":"review"},)"
                              R"({"name":"land","gates":%s}],"parent_lands":true})",
                              name, gates)});
  }
  void DefineWith(const std::string& name, const std::string& with) {
    // A gate of another kind stands first, so each test built on this also shows that only
    // "auto-land" gates are counted and that the gate is found behind another. The with text must
    // be a complete JSON object.
    Define(name, R"([{"kind":"human-land"},{"kind":"auto-land","with":)" + with + "}]");
  }
  void Pipeline(const std::string& tmpl, const std::string& status = "approved") {
    // The row belongs to task P, the TaskID in facts_, which is how the gate comes to this
    // pipeline. Replacing lets a test set the row again.
    Exec("INSERT OR REPLACE INTO pipelines (parent_task, template, status, updated) VALUES ('P', ?, ?, 1)",
         {tmpl, status});
  }
  // The open pull request #4 of feat into main, with head, and its files.
  void PullRequest(const std::vector<std::string>& files, const std::string& head = kAutoSHA) {
    // Registers the two lookups that come before the file list; head is the commit compared with
    // the approved one.
    OpenPR(head);
    // No further page and a total equal to the number of entries: the single page presents itself
    // as the complete list.
    forge_->On("GET", kAutoRoot + "/pulls/4/files?limit=50",
               Answer::JSON(200, "[" + base::JoinStrings(files, ",") + "]")
                   .With("X-HasMore", "false")
                   .With("X-Total-Count", std::to_string(files.size())));
  }
  void OpenPR(const std::string& head = kAutoSHA) {
    // The list identifies the pull request by its two branch names and carries no commit.
    forge_->On("GET", kAutoRoot + "/pulls?state=open&limit=50&page=1",
               Answer::JSON(200, R"([{"number":4,"head":{"ref":"feat"},"base":{"ref":"main"}}])"));
    // The head commit is given only by the pull request's own route, so the gate needs this second
    // answer to compare commits.
    forge_->On("GET", kAutoRoot + "/pulls/4", Answer::JSON(200, R"({"head":{"sha":")" + head + R"("}})"));
  }
  // The route is pinned to the approved commit, so these sources answer a read at that commit and
  // not at the branch's tip.
  void Raw(const std::string& path, Answer a) { forge_->On("GET", kAutoRoot + "/raw/" + path + "?ref=" + kAutoSHA, a); }

  // Uses the built-in path rules; tests that need another table call autoLandGateWithRules
  // themselves.
  autoLandDecision Gate() { return autoLandGate(*store_, ctx_, cfg_, facts_); }

  base::Context ctx_;
  std::ostringstream log_;
  std::unique_ptr<FakeForge> forge_;
  zk::forge::Config cfg_;
  autoLandFacts facts_;
};

// Every check in its place: a change that passes everything before it is
// refused by it with its own text, and what is read from the gate's settings
// is settled before the forge is asked anything.
TEST_F(AutoLandGateTest, EachCheckRefusesInTurn) {
  // The keys in the fixed order the refusal prints them, which is not alphabetical.
  const std::string eight =
      "max_lines, max_files, docs_max_lines, docs_max_files, tests_max_lines, tests_max_files, extra_sensitive, "
      "exclude_categories";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;  // whole text, or a prefix ending in "— " with the ending kStays
    std::string log;
    // False for refusals settled from the facts, the store and the settings; true from the pull
    // request lookup onwards.
    bool forge_asked;
  };
  // Starting point of the later cases: an approved pipeline whose definition has one auto-land
  // gate, leaving a single fault for the case to add.
  auto code = [this](const std::string& with = "{}") {
    DefineWith("code", with);
    Pipeline("code");
  };
  // The order of the table is the order of the checks. Early cases leave later things unset:
  // "force" stores no pipeline, so a gate that read the pipeline first would answer with a
  // different text and fail the case.
  const std::vector<Case> cases = {
      {"force", [&] { facts_.Force = true; },
       "no automatic land: force is a human override and an automatic land cannot use it; the change stays approved "
       "and awaiting-land for the lead",
       "", false},
      {"no pipeline", [] {},
       "no automatic land: this change has no readable pipeline, so nothing recorded a review approving it. " + kStays,
       "auto-land P: pipeline unreadable: ", false},
      {"not approved", [&] { Pipeline("code", "active"); },
       "no automatic land: the pipeline is \"active\", not approved, so no review has consented to this change. " +
           kStays,
       "", false},
      {"two gates",
       [&] {
         // The two gates are identical and carry no settings, yet are refused: it is their number
         // that counts, not whether they disagree.
         Define("code", R"([{"kind":"auto-land"},{"kind":"auto-land"}])");
         Pipeline("code");
       },
       "no automatic land: the land stage of pipeline \"code\" declares more than one \"auto-land\" gate, so which "
       "bound an operator meant cannot be determined and a guess could land a change they excluded. Remove all but "
       "one gate. " +
           kStays,
       "", false},
      {"unreadable definition",
       [&] {
         // The stored definition is not JSON. The refusal stays general and the cause goes to the
         // log, which is why this case expects both.
         Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES ('code', 'x', 1)");
         Pipeline("code");
       },
       "no automatic land: the pipeline definition could not be read, so its land stage's gate is unknown — and not "
       "read is not permitted. " +
           kStays + "; the underlying error is in the coordinator log",
       "auto-land P: pipeline definition unreadable: ", false},
      {"no gate", [&] { Pipeline("execute-review"); },
       "no automatic land: the land stage of pipeline \"execute-review\" declares no \"auto-land\" gate, so this "
       "pipeline is not automatically landable. Add the gate to its definition to opt in. " +
           kStays,
       "", false},
      {"no template", [&] { Pipeline(""); },
       "no automatic land: the land stage of pipeline \"\" declares no \"auto-land\" gate, so this pipeline is not "
       "automatically landable. Add the gate to its definition to opt in. " +
           kStays,
       "", false},
      {"unknown with key", [&] { code(R"({"max_line":5,"max_lines":5})"); },
       "no automatic land: the \"auto-land\" gate carries 1 unrecognised `with` key(s) [max_line]; the keys it reads "
       "are [" +
           eight +
           "]. A key this gate does not read would be silently ignored, which would leave the compiled bound running "
           "while the operator believed theirs was. " +
           kStays,
       "", false},
      {"extra_sensitive unusable", [&] { code(R"({"extra_sensitive":"ci/"})"); },
       "no automatic land: the \"auto-land\" gate's \"extra_sensitive\" list is not usable: it is text (ci/), and "
       "this key must be a list of patterns. " +
           kStays,
       "", false},
      {"exclude_categories unusable", [&] { code(R"({"exclude_categories":["docs"]})"); },
       "no automatic land: the \"auto-land\" gate's \"exclude_categories\" list is not usable: entry 0 is \"docs\", "
       "which is not a change category; the categories are [base, docs-only, tests-only], and an entry this gate "
       "does not recognise would exclude nothing while reading as though it did. " +
           kStays,
       "", false},
      {"passed not stated",
       [&] {
         code();
         // Passed is still true here, which shows that an unstated result is refused whatever that
         // field says.
         facts_.PassedStated = false;
       },
       "no automatic land: the draft's result carries no `passed=` token, so whether the automatic checks are green "
       "was never stated — absent is not green. " +
           kStays,
       "", false},
      {"passed=false",
       [&] {
         code();
         // PassedStated stays true, so the refusal comes from the value and not from a missing
         // token.
         facts_.Passed = false;
       },
       "no automatic land: the draft's result says `passed=false`, so the automatic checks are not green. " + kStays,
       "", false},
      {"no path rule",
       [&] {
         // The definition is readable and opts in, but the built-in rule table has no entry under
         // this name.
         DefineWith("custom", "{}");
         Pipeline("custom");
       },
       "no automatic land: pipeline \"custom\" has no automatic-land path rule — design §5 defines one for code, "
       "code-light, docs only, and a pipeline without a rule is not automatically landable. " +
           kStays,
       "", false},
      {"blank branch",
       [&] {
         code();
         // Blanks alone count as no branch, and this is settled before any request is made.
         facts_.Branch = " \t";
       },
       "no automatic land: no branch is known for this pipeline, so there is nothing whose size could be measured. " +
           kStays,
       "", false},
      {"no approved commit",
       [&] {
         code();
         facts_.ApprovedSHA = " ";
       },
       "no automatic land: no reviewed commit is recorded for this change, so there is nothing to establish that "
       "what would be measured and merged is what a reviewer approved. " +
           kStays,
       "", false},
      {"lookup fails",
       [&] {
         code();
         // A failing lookup is told apart from one that finds nothing: this one logs its cause,
         // while the empty list in the next case is a valid answer with its own text.
         forge_->On("GET", kAutoRoot + "/pulls?state=open&limit=50&page=1", Answer::Text(500, "down"));
       },
       "no automatic land: the open pull request for branch \"feat\" into \"main\" could not be looked up, so this "
       "change set's size was not measured. " +
           kStays + "; the underlying error is in the coordinator log",
       "auto-land P: open pull request lookup failed (feat into main): forgejo open pull request", true},
      {"no open pull request",
       [&] {
         code();
         forge_->On("GET", kAutoRoot + "/pulls?state=open&limit=50&page=1", Answer::JSON(200, "[]"));
       },
       "no automatic land: no OPEN pull request has head \"feat\" and base \"main\", and slice B measures a change "
       "set's size from a pull request's file list, so its size cannot be measured. " +
           kStays,
       "", true},
      {"head in another letter case",
       [&] {
         code();
         // Differs from the approved commit only in the letters A to F of the first sixteen
         // digits. As hex the two are equal, but the comparison is exact, so the gate refuses.
         PullRequest({fileEntry("docs/a.md", 1)}, "0123456789ABCDEF0123456789abcdef01234567");
       },
       "no automatic land: pull request #4 has head 0123456789ABCDEF0123456789abcdef01234567, and the approved "
       "commit is " +
           kAutoSHA +
           " — the branch moved after its review, so the change set that would be measured is not the one that was "
           "approved. " +
           kStays,
       "", true},
      {"file list unreadable",
       [&] {
         code();
         OpenPR();
         // A redirect in place of the list counts as a failed read, not as an empty change.
         forge_->On("GET", kAutoRoot + "/pulls/4/files?limit=50", Answer::Redirect(301, "https://elsewhere.example/"));
       },
       "no automatic land: the file list of pull request #4 could not be read, so this change set's size was not "
       "measured. " +
           kStays + "; the underlying error is in the coordinator log",
       "auto-land P: pull request #4 file list unreadable: ", true},
      {"outside the bound the gate narrowed",
       [&] {
         // The file adds 3 lines and deletes none, one more than the 2 allowed for documentation,
         // so the operator's setting and not the built-in bound decides.
         code(R"({"docs_max_lines":2})");
         PullRequest({fileEntry("docs/a.md", 3)});
       },
       "no automatic land: pull request #4 is outside the size bound for pipeline \"code\" — ", "", true},
      {"path rule",
       [&] {
         code();
         // Three lines pass the size check, so the refusal comes from the path rule that follows
         // it.
         PullRequest({fileEntry("src/main.go", 3)});
       },
       "no automatic land: pull request #4 is not automatically landable under pipeline \"code\" — ", "", true},
      {"excluded category",
       [&] {
         // The entries are unsorted and one has a leading blank; the refusal prints them trimmed
         // and sorted. The change passes the size and path checks, so the exclusion is what stops
         // it.
         code(R"({"exclude_categories":["tests-only", " docs-only"]})");
         PullRequest({fileEntry("docs/a.md", 3)});
       },
       "no automatic land: pull request #4 is a \"docs-only\" change and pipeline \"code\"'s land stage excludes "
       "[docs-only, tests-only] from automatic landing, so an operator has asked for this category to be landed by "
       "hand. " +
           kStays,
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once and will run TearDown once more at the end. Tearing
    // down first keeps the pairs matched and gives every case a new forge, an empty log and fresh
    // facts.
    TearDown();
    SetUp();
    c.setup();
    autoLandDecision d = Gate();
    EXPECT_FALSE(d.Permitted);
    // For the size and path refusals the classifier's own reason stands in the middle and is left
    // open; the start and the closing sentence are still held exactly.
    if (c.want.ends_with("— ")) {
      EXPECT_THAT(d.Text, StartsWith(c.want));
      EXPECT_THAT(d.Text, EndsWith(". " + kStays));
    } else {
      EXPECT_EQ(d.Text, c.want);
    }
    // An empty log field makes no claim about the log.
    if (!c.log.empty()) {
      EXPECT_THAT(log_.str(), HasSubstr(c.log));
    }
    EXPECT_EQ(!forge_->Requests().empty(), c.forge_asked);
    // The gate only decides, so a refusal must not have changed anything on the forge.
    for (const auto& r : forge_->Requests()) EXPECT_EQ(r.Method, "GET");
  }
}

TEST_F(AutoLandGateTest, PermitsWhatPassesEveryCheck) {
  // Both lists are filled but neither touches a change to docs/guide.md, so configured settings
  // alone must not cause a refusal.
  DefineWith("code", R"({"exclude_categories":["tests-only"],"extra_sensitive":["secrets/"]})");
  Pipeline("code");
  PullRequest({fileEntry("docs/guide.md", 3, 1)});
  autoLandDecision d = Gate();
  EXPECT_TRUE(d.Permitted) << d.Text;
  EXPECT_THAT(d.Text, StartsWith("automatic land: pipeline \"code\", pull request #4, within the docs-only bound"));
  // A permit is held to the same rule: the gate itself merges nothing.
  for (const auto& r : forge_->Requests()) EXPECT_EQ(r.Method, "GET");
}

// The built-in code-light rule refuses a Go file before the scan, so the
// scan is reached under a rule that lets the paths through.
TEST_F(AutoLandGateTest, CodeLightScansTheGoSourcesItLeaves) {
  // A copy, since the built-in table is returned as a const reference; the changes below stay
  // within this test.
  autoLandPathRules rules = autoLandBuiltinPathRules();
  // Replaces only the verdict. The entry keeps its ScanSource setting, which is what makes the
  // gate go on to read the sources.
  rules["code-light"].Verdict = [](const std::vector<config::ChangedPath>&, const std::vector<std::string>&) {
    return config::CodeAutoLandVerdict{true, "", ""};
  };
  // Follows the quoted source line in both directive refusals. Its opening parenthesis is in each
  // case's own text.
  const std::string tail = "), which no path classifier can see and which steps outside Go's type and memory rules. ";
  struct Case {
    std::string name;
    std::string source;  // of b.go; a.go is deleted by the change
    int status;
    std::string want;  // "" to permit
    std::string log;
  };
  const std::string unmeasured_tail =
      ", so this change set was not scanned for the directives a path classifier cannot see (//go:linkname, an "
      "import of the unsafe package and a cgo import of \"C\", whose C code the source scan cannot read). " +
      kStays;
  // The linkname line is indented and has a trailing blank, and is quoted without either. The
  // unparsable source breaks off after its second line: "func f() {" fills columns 1 to 10 and the
  // newline is column 11, so the end of file is reported at 2:12. An empty body answered with 200
  // is refused too, but has no underlying error, hence neither the log line nor the sentence
  // pointing to it.
  const std::vector<Case> cases = {
      {"clean", "package b\n\nimport \"fmt\"\n", 200, "", ""},
      {"linkname", "package b\n\nimport _ \"embed\"\n\n\t//go:linkname f runtime.f \nfunc f()\n", 200,
       "no automatic land: pull request #4 leaves b.go containing a //go:linkname directive "
       "(\"//go:linkname f runtime.f\"" +
           tail + kStays,
       ""},
      {"cgo", "package b\n\nimport \"C\"\n", 200,
       "no automatic land: pull request #4 leaves b.go containing a cgo import of \"C\", whose C code the source "
       "scan cannot read (\"import \\\"C\\\"\"" +
           tail + kStays,
       ""},
      {"does not parse", "package b\nfunc f() {\n", 200,
       "no automatic land: b.go in pull request #4 could not be parsed as Go" + unmeasured_tail +
           "; the underlying error is in the coordinator log",
       "auto-land P: b.go at " + kAutoSHA + ": b.go:2:12: expected '}', found 'EOF'"},
      {"unreadable", "", 500,
       "no automatic land: b.go in pull request #4 could not be read" + unmeasured_tail +
           "; the underlying error is in the coordinator log",
       "auto-land P: b.go at " + kAutoSHA + ": forgejo raw file"},
      {"empty", "", 200, "no automatic land: b.go in pull request #4 is not available" + unmeasured_tail, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    DefineWith("code-light", "{}");
    Pipeline("code-light");
    // One file for each path through the scan: a deleted Go file, a file that is not Go, and the
    // one whose source varies by case.
    PullRequest({fileEntry("a.go", 0, 4, "deleted"), fileEntry("README.md", 1), fileEntry("b.go", 2)});
    // The forge has no such file at the approved commit. That must be skipped, not refused as
    // unreadable, or no change deleting a Go file could pass.
    Raw("a.go", Answer::Text(404));
    Raw("b.go", Answer::Text(c.status, c.source));
    autoLandDecision d = autoLandGateWithRules(*store_, ctx_, cfg_, facts_, rules);
    EXPECT_EQ(d.Permitted, c.want.empty()) << d.Text;
    if (!c.want.empty()) {
      EXPECT_EQ(d.Text, c.want);
    }
    if (!c.log.empty()) {
      EXPECT_THAT(log_.str(), HasSubstr(c.log));
    }
    if (c.log.empty()) {
      // Where no cause is expected, nothing may be logged about b.go at all, so a hit is not also
      // reported as an error.
      EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("auto-land P: b.go")));
    }
    // The deleted file is still asked for once, because the scan learns of the deletion from the
    // 404 and not from the list's status. README.md is filtered out before any read.
    EXPECT_EQ(forge_->Count("GET", kAutoRoot + "/raw/a.go?ref=" + kAutoSHA), 1);
    EXPECT_EQ(forge_->Count("GET", kAutoRoot + "/raw/README.md?ref=" + kAutoSHA), 0);
  }

  // The shipped rule stops the same change at the path check.
  TearDown();
  SetUp();
  DefineWith("code-light", "{}");
  Pipeline("code-light");
  PullRequest({fileEntry("b.go", 2)});
  autoLandDecision d = Gate();
  EXPECT_THAT(d.Text, StartsWith("no automatic land: pull request #4 is not automatically landable under pipeline "
                                 "\"code-light\" — "));

  // Under code the sources are never read.
  TearDown();
  SetUp();
  DefineWith("code", "{}");
  Pipeline("code");
  PullRequest({fileEntry("b.go", 2)});
  // This source would be refused if it were scanned, so the permit and the count of 0 below
  // together show that the scan is off for this template.
  Raw("b.go", Answer::Text(200, "package b\nimport \"unsafe\"\n"));
  // Reuses the verdict that lets everything through, since the built-in one could stop the Go file
  // before the question of scanning arises.
  rules["code"].Verdict = rules["code-light"].Verdict;
  d = autoLandGateWithRules(*store_, ctx_, cfg_, facts_, rules);
  EXPECT_TRUE(d.Permitted) << d.Text;
  EXPECT_EQ(forge_->Count("GET", kAutoRoot + "/raw/b.go?ref=" + kAutoSHA), 0);
}

TEST(AutoLandWith, ReadsTheListsOrSaysWhyNot) {
  // Each input goes through both readers, and each has its own expected error, so a fault in one
  // list must not show in the other. One bad entry fails its whole list, and entries are counted
  // from 0: in ["ci/",3] the fault is entry 1. Null is refused, while an absent key or an empty
  // list gives an empty result. " docs-only" and "docs-only" fall together once trimmed, leaving
  // two categories out of three entries.
  struct Case {
    std::string with;
    std::vector<std::string> sensitive;
    std::set<std::string> excluded;
    std::string sensitive_err, excluded_err;
  };
  const std::string cats = "[base, docs-only, tests-only]";
  // clang-format off
  const std::vector<Case> cases = {
      {"{}", {}, {}, "", ""},
      {R"({"extra_sensitive":[],"exclude_categories":[]})", {}, {}, "", ""},
      {R"({"extra_sensitive":["ci/"],"exclude_categories":[" docs-only","docs-only","tests-only"]})",
       {"ci/"}, {"docs-only", "tests-only"}, "", ""},
      {R"({"extra_sensitive":null,"exclude_categories":null})", {}, {},
       "it is null (<nil>), and this key must be a list of patterns",
       "it is null (<nil>), and this key must be a list of change categories " + cats},
      {R"({"extra_sensitive":["ci/",3],"exclude_categories":["base",true]})", {}, {},
       "entry 1 is number (3), and a pattern must be a string",
       "entry 1 is boolean (true), and a category must be one of the strings " + cats},
      {R"({"extra_sensitive":{"paths":["ci/"]},"exclude_categories":"docs-only"})", {}, {},
       "it is object (map[paths:[ci/]]), and this key must be a list of patterns",
       "it is text (docs-only), and this key must be a list of change categories " + cats},
      {R"({"exclude_categories":["Docs-Only"]})", {}, {}, "",
       "entry 0 is \"Docs-Only\", which is not a change category; the categories are " + cats +
       ", and an entry this gate does not recognise would exclude nothing while reading as though it did"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    config::WithMap with = withOf(c.with);
    auto s = autoLandExtraSensitive(with);
    // Success is compared as "", so this one line checks both whether the reader failed and with
    // which message.
    EXPECT_EQ(s ? "" : s.error().Message(), c.sensitive_err);
    if (s) {
      EXPECT_EQ(*s, c.sensitive);
    }
    auto e = autoLandExcludedCategories(with);
    EXPECT_EQ(e ? "" : e.error().Message(), c.excluded_err);
    if (e) {
      EXPECT_EQ(*e, c.excluded);
    }
  }
  // The configured patterns are held to the classifier's own rules.
  auto bad = autoLandExtraSensitive(withOf(R"({"extra_sensitive":["["]})"));
  // The classifier's own message is taken as the expected text, so the test need not change when
  // its wording does.
  auto direct = config::ValidateSensitivePatterns({"["});
  // Fatal, because error() may be read below only if both calls failed.
  ASSERT_FALSE(direct.has_value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), direct.error().Message());

  EXPECT_EQ(autoLandUnknownWithKeys(withOf("{}")), "");
  EXPECT_EQ(autoLandUnknownWithKeys(withOf(R"({"max_lines":1,"tests_max_files":2})")), "");
  // Only the two unknown keys are counted and they are listed in sorted order, although zeta is
  // written first; max_lines is known and left out.
  EXPECT_THAT(autoLandUnknownWithKeys(withOf(R"({"zeta":1,"max_lines":1,"alpha":2})")),
              StartsWith("the \"auto-land\" gate carries 2 unrecognised `with` key(s) [alpha, zeta]; "));
}

}  // namespace
}  // namespace zk::land
