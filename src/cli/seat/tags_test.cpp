/*
 * Exercises the seat's task tags from path patterns up to the printed vocabulary. The PathTags
 * tests are pure: they pass paths to the pattern, derivation and reference functions and compare
 * the tags that come back. The SeatVocabulary tests depend on two pieces of process-wide state,
 * the environment variables that choose a tags.json and the outcome remembered from the first
 * load. A test that changes the source after a load must therefore reset that outcome before its
 * change takes effect.
 */
#include "cli/seat/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/seat/tags_internal.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

using ::testing::HasSubstr;
using TagList = std::vector<std::string>;

TEST(PathTags, EveryAreaRow) {
  // One path per row, in table order; each must land on its own row, so a
  // reordered or shadowed row shows up here.
  const std::pair<std::string, std::string> cases[] = {
      {"internal/api/server.go", "api"},
      {"internal/cli/main.go", "cli"},
      {"cmd/zelto/main.go", "cli"},
      {"internal/config/tags.go", "config"},
      {"internal/coord/loop.go", "coordinator"},
      {"cmd/zelto-coordinator/main.go", "coordinator"},
      {"internal/executor/run.go", "executor"},
      {"internal/forge/gh.go", "forge"},
      {"internal/llm/client.go", "llm"},
      {"internal/notify/slack.go", "notify"},
      {"internal/presence/p.go", "presence"},
      {"internal/review/r.go", "review"},
      {"internal/runner/r.go", "runner"},
      {"cmd/zelto-runner/main.go", "runner"},
      {"cmd/zelto-work/main.go", "runner"},
      {"internal/selfupdate/u.go", "selfupdate"},
      {"internal/store/db.go", "store"},
      {"internal/tracker/t.go", "tracker"},
      {"internal/jira/j.go", "tracker"},
      {"internal/watch/w.go", "watch"},
      {"internal/wakeconverge/c.go", "wake"},
      {"tooling/role-wake/x.sh", "wake"},
      {"tooling/session-start/hook.sh", "wake"},
      {"tooling/lint/run.sh", "tooling"},
      {"benchmark/b.go", "benchmark"},
      {"docs/guide.txt", "docs"},
      {"notes/README.md", "docs"},
      {"deploy/unit.service", "deploy"},
      {"scripts/build.sh", "deploy"},
  };
  // The cases are paired with the table by index, so an added area row needs a case at the same
  // position. The check is fatal because the comparisons below mean nothing once the two lists
  // differ in length.
  ASSERT_EQ(std::size(cases), areaRows().size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [path, area] = cases[i];
    // The table size stands for "no row matched". It also keeps the inner loop going, which stops
    // as soon as a real index replaces it.
    size_t first = areaRows().size();
    for (size_t r = 0; r < areaRows().size() && first == areaRows().size(); ++r) {
      if (matchPathPattern(areaRows()[r].Pattern, path)) first = r;
    }
    EXPECT_EQ(first, i) << path;
    EXPECT_THAT(DeriveTags({path}), ::testing::Contains("area:" + area)) << path;
  }
  // Neither the directory nor the .cpp extension is known to the tables, so a path can end up with
  // no tags at all.
  EXPECT_THAT(DeriveTags({"src/main.cpp"}), ::testing::IsEmpty());
}

// Patterns look at names, not contents, so lib/tokenizer.py counts as credentials. The two
// release.sh cases show that the directory matters: under scripts/ it is a release risk, under
// tools/ it is not.
TEST(PathTags, EveryRiskRow) {
  const std::pair<std::string, TagList> cases[] = {
      {"internal/store/schema.sql", {"schema", "migration"}},
      {"db/0003_migrations.txt", {"schema", "migration"}},
      {"src/authz.go", {"credentials"}},
      {"lib/tokenizer.py", {"credentials"}},
      {"x/credentials.json", {"credentials"}},
      {"internal/selfupdate/apply.go", {"release"}},
      {"scripts/release.sh", {"release"}},
      {"docs/oauth/notes.txt", {}},  // only the last element is matched
      {"tools/release.sh", {}},
      {"internal/selfupdate", {"release"}},
  };
  // The comparison includes order. RisksForPath answers schema before migration, as its table
  // does, while DeriveTags sorts the same two the other way round.
  for (const auto& [path, want] : cases) EXPECT_EQ(RisksForPath(path), want) << path;
}

TEST(PathTags, Derived) {
  const std::pair<TagList, TagList> cases[] = {
      {{"internal/store/schema.sql"}, {"area:store", "language:sql", "risk:migration", "risk:schema"}},
      {{"tooling/role-wake/x.sh"}, {"area:wake", "language:shell"}},
      // The extension is looked up in any case; patterns are case-sensitive.
      {{"README.MD"}, {"language:markdown"}},
      {{"main.GO", "  ", ""}, {"language:go"}},
      {{"internal/api/a.go", "internal/api/b.yml"}, {"area:api", "language:go", "language:yaml"}},
      {{"Makefile", "dir.d/file"}, {}},
  };
  // The failure message reads paths.front(), so a case needs at least one path even when it
  // expects no tags.
  for (const auto& [paths, want] : cases) EXPECT_EQ(DeriveTags(paths), want) << paths.front();
  EXPECT_EQ(LanguageForPath("a/b.TS"), "typescript");
  // The only dot is in the directory part, so it must not be taken for an extension.
  EXPECT_EQ(LanguageForPath("a.b/c"), "");
}

TEST(PathTags, Patterns) {
  const struct {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"internal/api/**", "internal/api", true},
      {"internal/api/**", "./internal/api/x.go", true},
      {"internal/api/**", "internal\\api\\x.go", true},
      {"internal/api/**", "internal/apix/x.go", false},
      {"internal/api/**", "internal//api/../api/x.go", true},
      {"**/*auth*", "docs/oauth/notes.txt", false},
      {"**/*auth*", "src/authz.go", true},
      {"*.md", "deep/dir/notes.md", true},
      {"*.md", "NOTES.MD", false},
      {"scripts/release.sh", "scripts/release.sh", true},
      {"scripts/release.sh", "x/scripts/release.sh", false},
      // A prefix with a wildcard matches below the directory only.
      {"internal/*/**", "internal/api", false},
      {"internal/*/**", "internal/api/x.go", true},
      {"internal/*/**", "cmd/api/x.go", false},
      // A malformed pattern matches nothing.
      {"[a-", "[a-", false},
      {"**/[", "x/[", false},
      {"a/[*/**", "a/[x/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPathPattern(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

TEST(PathTags, PathsFromRefs) {
  // A colon alone does not make a "kind:" reference. task:abc is dropped, but src/a.go:12 and
  // a.b:c stay because of what precedes the colon, and :lead stays because nothing does. Blank
  // entries vanish and the rest keep their input order.
  EXPECT_EQ(pathsFromRefs({"https://example.com/x.go", "task:abc", "src/a.go:12", "./a/../b.go", "  ", "a.b:c",
                           "dir//x/", ":lead"}),
            (TagList{"src/a.go:12", "b.go", "a.b:c", "dir/x", ":lead"}));
  EXPECT_EQ(DeriveTags(pathsFromRefs({"internal/api/a.go", "internal/api/b.go"})),
            (TagList{"area:api", "language:go"}));
}

// Gives each test a seat with no ZELTO_TAGS_FILE and no remembered load, then puts the caller's
// variable back. The reset is needed on both sides because the active vocabulary belongs to the
// process and would otherwise leak between tests.
class SeatVocabulary : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // Copied into a string at once, because the pointer from getenv may not survive the unsetenv
    // that follows.
    if (const char* v = getenv("ZELTO_TAGS_FILE")) saved_tags_ = v;
    unsetenv("ZELTO_TAGS_FILE");
    resetCLIVocabularyForTest();
  }
  void TearDown() override {
    if (saved_tags_) {
      setenv("ZELTO_TAGS_FILE", saved_tags_->c_str(), 1);
    } else {
      unsetenv("ZELTO_TAGS_FILE");
    }
    resetCLIVocabularyForTest();
    EnvTest::TearDown();
  }
  // Runs the verb and returns what it wrote to standard output, even when it failed, so a caller
  // can check that a failure printed nothing. Warnings sent to the error stream are dropped. The
  // client points at a loopback port where no coordinator is expected, so the listing has to come
  // from local state.
  std::string tagsList(const std::vector<std::string>& args, base::Error* err = nullptr) {
    Client c("http://127.0.0.1:1", "");
    std::istringstream in;
    std::ostringstream out, errs;
    auto r = CmdTagsList(base::Context(), c, args, Streams{in, out, errs});
    // Written on success as well, so a caller that reuses one err variable does not see the error
    // of an earlier call.
    if (err != nullptr) *err = r ? base::Error() : r.error();
    return out.str();
  }

  // Empty means the variable was unset, which TearDown restores differently from a variable set to
  // an empty string.
  std::optional<std::string> saved_tags_;
};

const std::filesystem::perms kFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Climbs from the weakest source to the strongest and leaves the earlier files in place, so each
// step proves that the new source wins over those below it.
TEST_F(SeatVocabulary, SourcePrecedence) {
  EXPECT_EQ(cliVocabularySource().Path, "");
  EXPECT_EQ(cliVocabularySource().Description, "no tags.json named or discovered for this seat");

  const std::string found = Write(".zelto/tags.json", "{}", kFileMode);
  auto src = cliVocabularySource();
  EXPECT_EQ(src.Path, found);
  EXPECT_FALSE(src.Named);
  EXPECT_EQ(src.Description, "discovered in this seat's config dir");

  setenv("ZELTO_CONFIG_DIR", (home_ + "/seat").c_str(), 1);
  const std::string in_env_dir = Write("seat/tags.json", "{}", kFileMode);
  EXPECT_EQ(cliVocabularySource().Path, in_env_dir);

  // The named file does not exist, yet it is still reported as the source. Choosing a source and
  // loading it are separate steps, and a bad name only fails at the load.
  setenv("ZELTO_TAGS_FILE", "/nowhere/tags.json", 1);
  src = cliVocabularySource();
  EXPECT_EQ(src.Path, "/nowhere/tags.json");
  EXPECT_TRUE(src.Named);
  EXPECT_EQ(src.Description, "ZELTO_TAGS_FILE");
}

TEST_F(SeatVocabulary, LoadedOncePerProcess) {
  const std::string file = Write("t/tags.json", R"({"version":1,"dimensions":{"project":["alpha"]}})", kFileMode);
  setenv("ZELTO_TAGS_FILE", file.c_str(), 1);
  auto first = installCLIVocabulary();
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_TRUE(first.Report.FromFile);
  EXPECT_EQ(first.Report.ProjectValues, 1);
  // The bare value resolves through the config module, which shows that loading also made the
  // file's vocabulary the active one.
  EXPECT_EQ(config::CanonicalTag("alpha").value_or(""), "project:alpha");

  // A later call answers the first outcome, whatever changed since.
  setenv("ZELTO_TAGS_FILE", "/nowhere/tags.json", 1);
  auto again = installCLIVocabulary();
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(again.Report.Path, file);

  resetCLIVocabularyForTest();
  auto named = installCLIVocabulary();
  ASSERT_TRUE(named.Err);
  EXPECT_THAT(named.Err.Message(),
              ::testing::StartsWith("ZELTO_TAGS_FILE names /nowhere/tags.json and it could not be used: tag "
                                    "vocabulary /nowhere/tags.json"));
  EXPECT_FALSE(config::CanonicalTag("alpha"));  // the built-in vocabulary stays

  // A discovered file's failure is the load error itself.
  unsetenv("ZELTO_TAGS_FILE");
  // Truncated JSON. A discovered file that cannot be read is an error and does not fall back to
  // the built-in vocabulary; only the absence of a file does that.
  Write(".zelto/tags.json", "{", kFileMode);
  resetCLIVocabularyForTest();
  auto discovered = installCLIVocabulary();
  ASSERT_TRUE(discovered.Err);
  EXPECT_THAT(discovered.Err.Message(), ::testing::StartsWith("tag vocabulary " + home_ + "/.zelto/tags.json"));

  std::filesystem::remove(home_ + "/.zelto/tags.json");
  resetCLIVocabularyForTest();
  auto none = installCLIVocabulary();
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(none.Report.FromFile);
  EXPECT_EQ(none.Report.Path, config::Vocabulary::BuiltIn()->Source());
  // The built-in slots add up as 0 project, 8 pipeline, 5 stage, 10 language, 7 risk and 21 area
  // values, 51 in all. Changing a built-in list means changing this number and the listing in
  // ListBuiltIn.
  EXPECT_EQ(none.Report.Slots, 51);
  EXPECT_EQ(none.Report.ProjectValues, 0);
}

TEST_F(SeatVocabulary, WrittenTags) {
  std::ostringstream err;
  // Under the built-in vocabulary "review" is both a stage and an area.
  auto ambiguous = validateWrittenTags({"review", " ", "risk:schema"}, err);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Message(),
            "ambiguous tag \"review\": it is a value of 2 dimensions — write one of: stage:review, area:review");
  EXPECT_EQ(err.str(), "");

  // Both bad tags are reported in one error. The "land" in the second check is the last allowed
  // stage value, which ends the first complaint.
  auto two = validateWrittenTags({"stage:nap", "area:nowhere"}, err);
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().Message(), ::testing::StartsWith("unknown stage tag \"nap\""));
  EXPECT_THAT(two.error().Message(), HasSubstr("land\n  unknown area tag \"nowhere\""));

  // Four written tags become three: the spaces around project:alpha are trimmed, and bare schema
  // resolves to risk:schema, which is already there. Only project:alpha goes unchecked, because
  // the built-in project dimension has no values.
  auto unchecked = validateWrittenTags({"risk:schema", " project:alpha ", "schema", "stage:land"}, err);
  ASSERT_TRUE(unchecked) << unchecked.error().Message();
  EXPECT_EQ(*unchecked, (TagList{"project:alpha", "risk:schema", "stage:land"}));
  // The stream is shared by the whole test, so this exact match also shows that the two refused
  // lists wrote no warning.
  EXPECT_EQ(err.str(),
            "⚠ 1 tag(s) not checked locally (project:alpha): this seat's vocabulary defines no values for that "
            "dimension.\n  They go to the coordinator, which decides. Provision tags.json for this seat to check "
            "them here.\n");
}

TEST_F(SeatVocabulary, TaskTags) {
  std::ostringstream err;
  // The written tags, the references and the pipeline are merged. schema.sql brings area:store,
  // language:sql and both risks, main.go repeats the written language:go, and the task: reference
  // and the URL bring nothing.
  auto tags = resolveTaskTags("stage:review, ,language:go", "alpha", "code",
                              {"internal/store/schema.sql", "task:abc", "https://x/y.go", "main.go"}, err);
  ASSERT_TRUE(tags) << tags.error().Message();
  // No project tag: the built-in project dimension is empty.
  EXPECT_EQ(*tags, (TagList{"area:store", "language:go", "language:sql", "pipeline:code", "risk:migration",
                            "risk:schema", "stage:review"}));

  auto bad = resolveTaskTags("stage:nap", "", "", {}, err);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("--tags: unknown stage tag \"nap\""));

  const std::string file = Write("t/tags.json", R"({"version":1,"dimensions":{"project":["alpha"]}})", kFileMode);
  setenv("ZELTO_TAGS_FILE", file.c_str(), 1);
  resetCLIVocabularyForTest();
  // An unknown pipeline name is left out quietly, unlike an unknown written tag, which is an
  // error.
  tags = resolveTaskTags("", "alpha", "no-such-pipeline", {}, err);
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_EQ(*tags, (TagList{"project:alpha"}));

  setenv("ZELTO_TAGS_FILE", "/nowhere/tags.json", 1);
  resetCLIVocabularyForTest();
  // No tags were written here, yet a vocabulary that failed to load still stops the task's tags
  // from being resolved.
  auto blocked = resolveTaskTags("", "alpha", "code", {}, err);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(),
              ::testing::StartsWith("tag vocabulary: ZELTO_TAGS_FILE names /nowhere/tags.json and it could not be "
                                    "used: "));
}

TEST_F(SeatVocabulary, ListBuiltIn) {
  base::Error err;
  // Words after "list" are accepted and change nothing; a different first word, as in "show"
  // below, gets the usage error.
  const std::string out = tagsList({"list", "extra"}, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out,
            "DIMENSION  N   ALLOWED VALUES\n"
            "project    0   (none defined by this install)\n"
            "pipeline   8   code code-light docs research execute-review draft-review plan-execute "
            "plan-execute-shared\n"
            "stage      5   scope brief execute review land\n"
            "language   10  go rust sql python shell markdown json yaml javascript typescript\n"
            "risk       7   schema auth security credentials release public-api migration\n"
            "area       21  api cli config coordinator executor forge llm notify presence review runner selfupdate "
            "store tracker watch wake tooling mail benchmark docs deploy\n"
            "\n"
            "vocabulary: tag vocabulary: BUILT-IN DEFAULTS, no tags.json found — 51 value slots, and the project "
            "dimension is EMPTY, so every project: tag will be REFUSED (write a tags.json to define this install's "
            "projects)\n"
            "⚠ BUILT-IN DEFAULTS — this seat loaded no tags.json. The coordinator decides what is\n"
            "  accepted on write, and it may have a different vocabulary than the one above.\n"
            "\n"
            "51 value slots across 6 dimensions, 49 distinct values. A tag is written\n"
            "\"dimension:value\"; a bare value is accepted only when it belongs to ONE dimension —\n"
            "on this install \"docs\" is a area and a pipeline; \"review\" is a area and a stage, so they must be "
            "written in full.\n");
  EXPECT_EQ(tagsList({}), out);
  tagsList({"show"}, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "usage: zelto tags list");
}

TEST_F(SeatVocabulary, ListFromFile) {
  // A null dimension is emptied, a listed one is replaced, and the others keep their built-in
  // values: 51 - 21 area + 2 project gives 32 slots. "code" is now both a project and a pipeline,
  // hence 31 distinct values, while docs and review stop being ambiguous once area is empty.
  const std::string one =
      Write("one/tags.json", R"({"version":1,"dimensions":{"area":null,"project":["alpha","code"]}})", kFileMode);
  setenv("ZELTO_TAGS_FILE", one.c_str(), 1);
  base::Error err;
  std::string out = tagsList({"list"}, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, ::testing::StartsWith("DIMENSION  N   ALLOWED VALUES\nproject    2   alpha code\n"));
  EXPECT_THAT(out, HasSubstr("\narea       0   (none defined by this install)\n"));
  EXPECT_THAT(out, ::testing::EndsWith(
                       "\nvocabulary: tag vocabulary: loaded " + one +
                       " — 2 of 6 dimensions set by the file (project,area), 32 value slots in force, 2 project "
                       "value(s)\n\n32 value slots across 6 dimensions, 31 distinct values. A tag is written\n"
                       "\"dimension:value\"; a bare value is accepted only when it belongs to ONE dimension —\n"
                       "on this install \"code\" is a pipeline and a project, so it must be written in full.\n"));

  // With only alpha as a project the count is 51 - 21 + 1 = 31 and no value repeats, so the
  // closing text switches to the form that accepts bare values.
  const std::string distinct =
      Write("two/tags.json", R"({"version":1,"dimensions":{"area":null,"project":["alpha"]}})", kFileMode);
  setenv("ZELTO_TAGS_FILE", distinct.c_str(), 1);
  resetCLIVocabularyForTest();
  out = tagsList({}, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, ::testing::EndsWith(
                       "project value(s)\n\n31 value slots across 6 dimensions (all distinct). A tag is written "
                       "\"dimension:value\"; a bare value is\naccepted because on this install every value belongs "
                       "to exactly one dimension.\n"));

  setenv("ZELTO_TAGS_FILE", (home_ + "/missing.json").c_str(), 1);
  resetCLIVocabularyForTest();
  out = tagsList({}, &err);
  // A vocabulary that cannot be loaded prints nothing, not even the table header.
  EXPECT_EQ(out, "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("tag vocabulary: ZELTO_TAGS_FILE names " + home_ +
                                                   "/missing.json and it could not be used: "));
}

}  // namespace
}  // namespace zk::cli
