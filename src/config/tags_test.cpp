/*
 * Checks how tags are canonicalised and validated, how the active vocabulary is swapped, and how
 * tags.json is chosen, read and reported. Most expectations compare whole messages, so a change of
 * wording in the implementation has to be repeated here. The tag tests run on the built-in or a
 * hand-built vocabulary, while the file tests write real files into a temporary directory. Two
 * things are shared by the whole process, the active vocabulary and ZELTO_TAGS_FILE, and tests
 * that change them must put them back. The built-in defaults are pinned at 51 values with an empty
 * project dimension, which many of the expected texts rely on.
 */
#include "config/tags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"

namespace zk::config {
namespace {

// The exact Source() of the built-in vocabulary. Refusals caused by an unconfigured dimension
// quote it, so the expected messages below are assembled from it.
const std::string kBuiltInSource =
    "built-in defaults (no tags.json loaded; the project dimension is EMPTY, so every project: tag will be refused)";

// Gives "" for a success, so comparing it with an expected message also fails when the tag was
// wrongly accepted.
std::string ErrorText(const base::Result<std::string>& r) { return r ? "" : r.error().Message(); }

// Blanks around either half are trimmed, but case is not folded: "language: go " passes while
// "Language:go" and "GO" are refused. A bare value owned by two dimensions is refused with both
// spellings, listed in dimension order. Unknown bare values mention project because it has no
// built-in values and might have been the one meant.
TEST(CanonicalTagTest, BuiltInVocabulary) {
  struct Case {
    std::string tag;
    std::string want;  // canonical form, or empty when an error is expected
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"go", "language:go", ""},
      {"language: go ", "language:go", ""},
      {" stage : land", "stage:land", ""},
      {"Language:go", "",
       "unknown tag dimension \"Language\" in \"Language:go\"; the dimensions are: project, pipeline, stage, "
       "language, risk, area"},
      {"review", "", "ambiguous tag \"review\": it is a value of 2 dimensions — write one of: stage:review, area:review"},
      {"docs", "", "ambiguous tag \"docs\": it is a value of 2 dimensions — write one of: pipeline:docs, area:docs"},
      {"a:b:c", "", "tag \"a:b:c\" has more than one \":\": a tag is either \"dimension:value\" or a bare value"},
      {"", "", "empty tag"},
      {"  ", "", "empty tag"},
      {"GO", "",
       "unknown tag \"GO\": it is not a value of any dimension this install defines values for, and it defines NO "
       "values at all for: project — write it as \"dimension:value\", or add those values to the install's tags.json "
       "(" + kBuiltInSource + ")"},
      {"risk:unknown", "",
       "unknown risk tag \"unknown\"; allowed risk values are: schema, auth, security, credentials, release, "
       "public-api, migration"},
      {"project:alpha", "",
       "unknown project tag \"alpha\": this install defines NO project values at all — add them to its tags.json (" +
           kBuiltInSource + ")"},
      {"zzz", "",
       "unknown tag \"zzz\": it is not a value of any dimension this install defines values for, and it defines NO "
       "values at all for: project — write it as \"dimension:value\", or add those values to the install's tags.json "
       "(" + kBuiltInSource + ")"},
  };
  // clang-format on
  auto v = Vocabulary::BuiltIn();
  for (const auto& c : cases) {
    auto got = v->CanonicalTag(c.tag);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.tag;
      EXPECT_EQ(ErrorText(got), c.err) << c.tag;
    } else {
      // The fallback carries the error text, so an unexpected refusal shows its reason in the test
      // output instead of an empty string.
      EXPECT_EQ(got.value_or("ERROR: " + ErrorText(got)), c.want) << c.tag;
    }
  }
}

// The refusal must keep its type, not just its text, so that callers can pick it out with As. A
// "dimension:value" tag fills Dimension; a bare value leaves that empty and fills Candidates.
TEST(CanonicalTagTest, UnconfiguredDimensionIsTyped) {
  auto v = Vocabulary::BuiltIn();
  auto dim = v->CanonicalTag("project:alpha");
  ASSERT_FALSE(dim);
  const auto* e = base::As<UnconfiguredDimensionError>(dim.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Dimension, "project");
  EXPECT_EQ(e->Value, "alpha");
  EXPECT_EQ(e->Source, kBuiltInSource);

  // The surrounding blanks are there to show that Value holds the trimmed form, "zzz".
  auto bare = v->CanonicalTag(" zzz ");
  ASSERT_FALSE(bare);
  e = base::As<UnconfiguredDimensionError>(bare.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Dimension, "");
  EXPECT_EQ(e->Candidates, std::vector<std::string>{"project"});
  EXPECT_EQ(e->Value, "zzz");

  // The risk dimension has values, so a wrong one is an ordinary refusal and must not be reported
  // as missing configuration.
  EXPECT_EQ(base::As<UnconfiguredDimensionError>(v->CanonicalTag("risk:unknown").error()), nullptr);
}

// One value in each dimension leaves none empty, so an unknown bare value can no longer be put
// down to missing configuration and the message points to the list of allowed values instead.
TEST(CanonicalTagTest, EveryDimensionFilledGivesTheListHint) {
  auto values = std::map<TagDimension, std::vector<std::string>>{{"project", {"alpha"}}, {"pipeline", {"code"}},
                                                                 {"stage", {"land"}},    {"language", {"go"}},
                                                                 {"risk", {"auth"}},     {"area", {"api"}}};
  Vocabulary v(values, "/x/tags.json", "loaded from /x/tags.json");
  EXPECT_EQ(ErrorText(v.CanonicalTag("zzz")),
            "unknown tag \"zzz\"; it is not a value of any dimension (project, pipeline, stage, language, risk, area) "
            "— write it as \"dimension:value\" and see `zelto tags list` for the allowed values");
  EXPECT_EQ(v.CanonicalTag("alpha").value_or(""), "project:alpha");
}

TEST(ValidateTagsTest, Cases) {
  auto v = Vocabulary::BuiltIn();
  // The blank entry is dropped without an error, although CanonicalTag refuses a blank tag on its
  // own. "go" and "language:go" share one canonical form, so four inputs give two tags.
  auto ok = v->ValidateTags({"go", "language:go", " ", "stage:review"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"language:go", "stage:review"}));

  // The order is that of the canonical text, not of the dimensions: area comes first here although
  // it is the last dimension.
  auto sorted = v->ValidateTags({"stage:land", "api", "go"});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<std::string>{"area:api", "language:go", "stage:land"}));

  auto none = v->ValidateTags({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // One bad tag refuses the whole list, and the valid "go" is not returned. The count covers the
  // invalid tags alone, and their messages follow the input order.
  auto bad = v->ValidateTags({"x", "go", "risk:nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "2 invalid tag(s):\n  " + ErrorText(v->CanonicalTag("x")) + "\n  " +
                                       ErrorText(v->CanonicalTag("risk:nope")));
}

// These free functions read the active vocabulary, so the expected lists hold only while the
// built-in defaults are in force. The values come in their defined order, not sorted, and clearing
// the returned vector must not reach the vocabulary.
TEST(AllowedValuesTest, CopiesAndUnknownDimension) {
  auto stages = AllowedValues("stage");
  EXPECT_EQ(stages, (std::vector<std::string>{"scope", "brief", "execute", "review", "land"}));
  stages.clear();
  EXPECT_EQ(AllowedValues("stage").size(), 5u);
  // A name that is not a dimension gives an empty list rather than an error, just like a dimension
  // without values.
  EXPECT_TRUE(AllowedValues("areas").empty());
}

TEST(ActiveVocabularyTest, SwapKeepsOldReferenceUsable) {
  // Holding this reference keeps the old vocabulary alive through the swap, and it is also what
  // the test puts back at the end.
  auto before = ActiveVocabulary();
  // Only project is given; the other five dimensions count as empty, which is why "go" is refused
  // once this is active.
  Vocabulary custom({{"project", {"alpha"}}}, "p", "loaded from p");
  auto replacement = std::make_shared<const Vocabulary>(custom);
  SetActiveVocabulary(replacement);
  SetActiveVocabulary(nullptr);  // ignored
  EXPECT_EQ(ActiveVocabulary(), replacement);
  EXPECT_EQ(CanonicalTag("alpha").value_or(""), "project:alpha");
  EXPECT_FALSE(CanonicalTag("go"));  // dimension language now empty
  EXPECT_EQ(before->CanonicalTag("go").value_or(""), "language:go");
  // Later tests in the same process read the active vocabulary, so it has to be restored. The
  // checks above use EXPECT, which carries on after a failure and still reaches this line.
  SetActiveVocabulary(before);
  EXPECT_EQ(CanonicalTag("go").value_or(""), "language:go");
}

// FromFile keeps its default of false, which selects the built-in wording, and Slots is set by
// hand because no load takes place. For the defaults the two texts differ; for a loaded file they
// are the same.
TEST(LoadReportTest, BuiltInTexts) {
  LoadReport r;
  r.Slots = 51;
  EXPECT_EQ(r.String(),
            "tag vocabulary: BUILT-IN DEFAULTS, no tags.json found — 51 value slots, and the project dimension is "
            "EMPTY, so every project: tag will be REFUSED (write a tags.json to define this install's projects)");
  EXPECT_EQ(r.StartupLine(),
            "tag vocabulary: built-in defaults, no tags.json found — 51 value slots in force. The project dimension "
            "is unset, so project:<name> tags are not accepted yet; this does not affect creating projects or adding "
            "tasks. To use project tags, write a tags.json naming this install's projects.");
}

// A temporary directory, removed at the end of the test.
class TagsFileTest : public ::testing::Test {
 protected:
  // Clearing the variable keeps a value inherited from the calling environment from steering the
  // choice of file.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/tags_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("ZELTO_TAGS_FILE");
  }
  // The resolution test sets the variable and leaves the clearing to this step.
  void TearDown() override {
    ::unsetenv("ZELTO_TAGS_FILE");
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream closes at the end of its statement, so the content is on disk before the
  // path is returned. An existing file of the same name is replaced, and binary mode keeps the
  // bytes as given, which the expected columns depend on.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// Decoding errors stand alone, while problems of content are counted and listed together. The
// position of a type or syntax error lies just past the offending token: the 14 bytes
// {"version":"1" put the error at column 15.
TEST_F(TagsFileTest, Refusals) {
  struct Case {
    std::string content;
    std::string err;  // after "tag vocabulary P"
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"dimensions":{}})", ": 1 problem(s):\n  no \"version\" field; this binary reads version 1"},
      {R"({"version":null,"dimensions":null})",
       ": 2 problem(s):\n  no \"version\" field; this binary reads version 1\n  no \"dimensions\" object; it is the "
       "one required field (write \"dimensions\": {} to deliberately set nothing)"},
      {"{}",
       ": 2 problem(s):\n  no \"version\" field; this binary reads version 1\n  no \"dimensions\" object; it is the "
       "one required field (write \"dimensions\": {} to deliberately set nothing)"},
      {R"({"version":2,"dimensions":{}})", ": 1 problem(s):\n  version 2, but this binary reads version 1 only"},
      {R"({"version":1,"dimensions":{"project":["Alpha"," beta","a b","x:y","","alpha","alpha"]}})",
       ": 6 problem(s):\n"
       "  project[0] \"Alpha\" is not lower case; matching is EXACT, so a capitalised value would be a second tag for "
       "the same concept\n"
       "  project[1] \" beta\" has leading or trailing whitespace\n"
       "  project[2] \"a b\" contains whitespace\n"
       "  project[3] \"x:y\" contains \":\"; a value is the bare half of a \"dimension:value\" tag\n"
       "  project[4] is empty\n"
       "  project[6] \"alpha\" duplicates project[5]"},
      {R"({"version":3,"dimensions":{"zone":[],"areas":["x"],"stage":["a","a"]}})",
       ": 4 problem(s):\n  version 3, but this binary reads version 1 only\n"
       "  unknown dimension \"areas\"; the dimensions are: project, pipeline, stage, language, risk, area\n"
       "  unknown dimension \"zone\"; the dimensions are: project, pipeline, stage, language, risk, area\n"
       "  stage[1] \"a\" duplicates stage[0]"},
      {R"({"version":1,"dimensions":{},"notes":"x"})", ": json: unknown field \"notes\""},
      {"{\"version\":1,", ": the file ends mid-value after 1 line(s); a bracket or brace is unclosed"},
      {"{\n\"version\":1,\n", ": the file ends mid-value after 3 line(s); a bracket or brace is unclosed"},
      {"", ": EOF"},
      {"{\"version\":1,\"dimensions\":{}}\n\n  }\n",
       ": trailing content after the top-level object at line 3, column 3 — the file holds more than one JSON value, "
       "which usually means a brace or bracket was closed too early (everything after that point would be IGNORED "
       "and its dimensions would silently take the built-in defaults)"},
      {"{\"version\":1,\"dimensions\":{}}\n{\"a\":1}  \n",
       ": trailing content after the top-level object at line 3, column 1 — the file holds more than one JSON value, "
       "which usually means a brace or bracket was closed too early (everything after that point would be IGNORED "
       "and its dimensions would silently take the built-in defaults)"},
      {R"({"version":"1","dimensions":{}})",
       ": line 1, column 15: field \"version\" is a string in the file but must be int"},
      {"[1]", ": line 1, column 2: a array in the file must be config.vocabularyFile"},
      {"{\"version\":1,\n\"dimensions\":{\"area\":[\"api\",2]}}",
       ": line 2, column 30: field \"dimensions\" is a number in the file but must be string"},
      {"{\n  \"version\": 1 \"dimensions\": {}}",
       ": malformed JSON at line 2, column 17: invalid character '\"' after object key:value pair"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string path = Write("tags.json", c.content);
    auto got = LoadVocabularyFile(path);
    // Must stop the test here, because a successful load has no error for the next line to read.
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().Message(), "tag vocabulary " + path + c.err) << c.content;
  }
}

TEST_F(TagsFileTest, Loads) {
  // An empty "dimensions" object is a valid file that sets nothing, so all 51 built-in values
  // stay; "note" is accepted with any text.
  const std::string empty = Write("empty.json", R"({"version":1,"dimensions":{},"note":"anything"})");
  auto loaded = LoadVocabularyFile(empty);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Report.String(),
            "tag vocabulary: loaded " + empty +
                " — 0 of 6 dimensions set by the file (NONE), 51 value slots in force, 0 project value(s) ⛔ ZERO "
                "PROJECT VALUES: every project: tag will be REFUSED");
  EXPECT_EQ(loaded->Report.StartupLine(), loaded->Report.String());
  EXPECT_EQ(loaded->Vocabulary->AllowedValues("area"), Vocabulary::BuiltIn()->AllowedValues("area"));

  // A null dimension counts as set and empties it, unlike one left out, so the file sets 2 of 6.
  // Area stands first in the file, yet SetDimensions follows the fixed order with project ahead of
  // it.
  const std::string set = Write("set.json", R"({"version":1,"dimensions":{"area":null,"project":["alpha","beta"]}})");
  loaded = LoadVocabularyFile(set);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const LoadReport& r = loaded->Report;
  EXPECT_EQ(r.Path, set);
  EXPECT_TRUE(r.FromFile);
  EXPECT_EQ(r.SetDimensions, (std::vector<std::string>{"project", "area"}));
  // The built-in 51 lose the 21 area values and gain 2 project values: 51 - 21 + 2 = 32.
  EXPECT_EQ(r.Slots, 32);
  EXPECT_EQ(r.ProjectValues, 2);
  EXPECT_EQ(r.String(), "tag vocabulary: loaded " + set +
                            " — 2 of 6 dimensions set by the file (project,area), 32 value slots in force, 2 project "
                            "value(s)");
  const Vocabulary& v = *loaded->Vocabulary;
  EXPECT_EQ(v.Path(), set);
  EXPECT_EQ(v.Source(), "loaded from " + set);
  EXPECT_EQ(v.CanonicalTag("project:beta").value_or(""), "project:beta");
  EXPECT_EQ(v.CanonicalTag("alpha").value_or(""), "project:alpha");
  EXPECT_EQ(v.CanonicalTag("docs").value_or(""), "pipeline:docs");  // area no longer owns it
  // The refusal names the file as the source, since it was the file that emptied area.
  EXPECT_EQ(ErrorText(v.CanonicalTag("area:api")),
            "unknown area tag \"api\": this install defines NO area values at all — add them to its tags.json "
            "(loaded from " +
                set + ")");
}

// A path handed to the loader must be readable; there is no fall back to the built-in defaults at
// this level. The path appears twice, once from the loader's prefix and once from the read error.
TEST_F(TagsFileTest, MissingFile) {
  const std::string path = dir_ + "/nope.json";
  auto got = LoadVocabularyFile(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "tag vocabulary " + path + ": open " + path + ": no such file or directory");
}

// Each stage adds a source of higher priority and leaves the earlier ones in place: nothing, then
// a file beside the database, then the environment, then the flag. The order of the steps
// therefore matters.
TEST_F(TagsFileTest, Resolution) {
  // The database file is never created; its path serves to locate the directory searched for
  // tags.json.
  const std::string db = dir_ + "/zelto.db";
  EXPECT_EQ(ResolveVocabularyFile("", db).Source, "no tags.json named or discovered");
  EXPECT_EQ(ResolveVocabularyFile("", "").Path, "");

  auto builtin = LoadVocabulary("", db);
  ASSERT_TRUE(builtin) << builtin.error().Message();
  EXPECT_EQ(builtin->Vocabulary->Path(), "");
  EXPECT_EQ(builtin->Vocabulary->Source(), kBuiltInSource);
  EXPECT_FALSE(builtin->Report.FromFile);
  EXPECT_EQ(builtin->Report.Slots, 51);
  EXPECT_EQ(builtin->Report.ProjectValues, 0);
  EXPECT_TRUE(builtin->Report.SetDimensions.empty());

  // The stray closing brace makes the discovered file invalid, to show that a broken file stops
  // the load instead of giving way to the defaults.
  const std::string beside = Write("tags.json", "{\"version\":1,\"dimensions\":{}} }");
  auto choice = ResolveVocabularyFile("", db);
  EXPECT_EQ(choice.Path, beside);
  EXPECT_FALSE(choice.Named);
  EXPECT_EQ(choice.Source, "discovered beside the database");
  auto broken = LoadVocabulary("", db);
  ASSERT_FALSE(broken);
  // A discovered file was not named by anyone, so its error arrives without the "names ... and it
  // could not be used" prefix.
  EXPECT_EQ(broken.error().Message(), LoadVocabularyFile(beside).error().Message());

  ::setenv("ZELTO_TAGS_FILE", (dir_ + "/env.json").c_str(), 1);
  // The named file does not exist, yet it is still chosen over the one beside the database; the
  // failure comes later, from the load.
  choice = ResolveVocabularyFile("", db);
  EXPECT_EQ(choice.Path, dir_ + "/env.json");
  EXPECT_TRUE(choice.Named);
  EXPECT_EQ(choice.Source, "ZELTO_TAGS_FILE");
  auto missing = LoadVocabulary("", db);
  ASSERT_FALSE(missing);
  const std::string p = dir_ + "/env.json";
  EXPECT_EQ(missing.error().Message(), "ZELTO_TAGS_FILE names " + p + " and it could not be used: tag vocabulary " + p +
                                           ": open " + p + ": no such file or directory");

  const std::string flag = Write("flag.json", R"({"version":1,"dimensions":{"project":["alpha"]}})");
  // The variable is still set at this point, so this shows the flag winning over it.
  choice = ResolveVocabularyFile(flag, db);
  EXPECT_EQ(choice.Path, flag);
  EXPECT_TRUE(choice.Named);
  EXPECT_EQ(choice.Source, "--tags-file");
  auto fromFlag = LoadVocabulary(flag, db);
  ASSERT_TRUE(fromFlag) << fromFlag.error().Message();
  EXPECT_EQ(fromFlag->Report.ProjectValues, 1);
  // Reuses the broken file through the flag: the same content now gets the prefix, because the
  // flag named it.
  auto badFlag = LoadVocabulary(beside, db);
  ASSERT_FALSE(badFlag);
  EXPECT_TRUE(badFlag.error().Message().starts_with("--tags-file names " + beside + " and it could not be used: "));
}

}  // namespace
}  // namespace zk::config
