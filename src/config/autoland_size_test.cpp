/*
 * Pins down when a change is small enough to land by itself, and the wording given either way.
 * Small builders turn literals into change sets and override maps, tables feed them to
 * CheckLandSize, and the loops compare the verdict, whose reason text carries totals, bounds and
 * clamps. The pipeline name, a bad override, a doubtful listing or an uncountable file can each
 * refuse a change whatever its size, so each gets a test of its own. The last table covers the two
 * path predicates.
 */
#include "config/autoland_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zk::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fills both counts and leaves Binary false, so a case with an absent count or a binary file
// builds ChangedFile itself. The values are positional and must follow the member order of
// ChangedFile.
ChangedFile F(std::string path, int64_t add, int64_t del, std::string prev = "") {
  return {std::move(path), std::move(prev), add, del, false};
}

// Marks the listing complete, since CheckLandSize refuses one that is not, whatever its size.
MeasuredDiff Diff(std::vector<ChangedFile> files) { return {std::move(files), true, ""}; }

// Values are raw JSON text, so a bare 3 is a number and a JSON string must bring its own quotes. A
// repeated key keeps its last value.
LandSizeWith With(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  LandSizeWith w;
  for (const auto& [k, v] : kv) w[k] = base::json::RawMessage{v};
  return w;
}

// Bounds are inclusive and a file costs additions plus deletions: 60 + 40 = 100 passes a bound of
// 100, 61 + 40 = 101 does not. A larger class needs the whole change to qualify, so one line in
// notes.txt beside 900 lines of documentation makes it base, and 901 fails. Both names of a rename
// count, so docs/a.md coming from src/a.go is base.
TEST(CheckLandSize, BoundsAndClasses) {
  struct Case {
    const char* name;
    const char* pipeline;
    MeasuredDiff diff;
    bool within;
    std::string cls;
    std::string reason;  // exact when it ends with '$', else a prefix
  };
  // clang-format off
  std::vector<Case> cases = {
      {"at the line bound", "code", Diff({F("src/a.cpp", 60, 40)}), true, "base",
       "within the base bound for pipeline \"code\": 100 of 100 lines, 1 of 3 files$"},
      {"one line over", "code", Diff({F("src/a.cpp", 61, 40)}), false, "base",
       "too many lines: 101 lines across 1 files exceeds the base bound of 100 lines$"},
      {"at the file bound", "code", Diff({F("a.cpp", 10, 0), F("b.cpp", 10, 0), F("c.cpp", 10, 0)}), true, "base",
       "within the base bound for pipeline \"code\": 30 of 100 lines, 3 of 3 files$"},
      {"one file over", "code", Diff({F("a.cpp", 10, 0), F("b.cpp", 10, 0), F("c.cpp", 10, 0), F("d.cpp", 10, 0)}),
       false, "base", "too many files: 4 files exceeds the base bound of 3 files$"},
      {"code-light base", "code-light", Diff({F("a.cpp", 300, 0)}), true, "base",
       "within the base bound for pipeline \"code-light\": 300 of 300 lines, 1 of 10 files$"},
      {"docs only", "code", Diff({F("README.md", 400, 0), F("docs/guide.rst", 500, 0)}), true, "docs-only",
       "within the docs-only bound for pipeline \"code\": 900 of 1000 lines, 2 of 20 files$"},
      {"a top-level .txt is not documentation", "code",
       Diff({F("README.md", 400, 0), F("docs/guide.rst", 500, 0), F("notes.txt", 1, 0)}), false, "base",
       "too many lines: 901 lines across 3 files exceeds the base bound of 100 lines$"},
      {"tests only", "code", Diff({F("pkg/x_test.go", 150, 0), F("internal/testdata/a.json", 150, 0)}), true,
       "tests-only", "within the tests-only bound for pipeline \"code\": 300 of 300 lines, 2 of 10 files$"},
      {"testdata prose is test material", "code", Diff({F("testdata/x.md", 301, 0)}), false, "tests-only",
       "too many lines: 301 lines across 1 files exceeds the tests-only bound of 300 lines$"},
      {"a rename between docs stays docs", "code", Diff({F("docs/b.md", 500, 0, "docs/a.md")}), true, "docs-only", ""},
      {"a rename out of docs into src keeps prose", "code", Diff({F("src/a.md", 1, 0, "docs/a.md")}), true,
       "docs-only", ""},
      {"a rename into source is base", "code", Diff({F("src/a.go", 1, 0, "docs/a.md")}), true, "base", ""},
      {"a source rename out of docs is base", "code", Diff({F("docs/a.md", 200, 0, "src/a.go")}), false, "base",
       "too many lines: 200 lines across 1 files exceeds the base bound of 100 lines$"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LandSizeVerdict v = CheckLandSize(c.pipeline, c.diff, {});
    EXPECT_EQ(v.Within, c.within) << v.Reason;
    EXPECT_EQ(v.Class, c.cls);
    EXPECT_EQ(v.Pipeline, c.pipeline);
    std::string want = c.reason;
    // back() needs a non-empty string, so the emptiness check comes first.
    if (!want.empty() && want.back() == '$') {
      want.pop_back();
      EXPECT_EQ(v.Reason, want);
    } else {
      // An empty reason is a prefix of any text, so rename cases that leave it blank check class
      // and outcome but not wording.
      EXPECT_THAT(v.Reason, StartsWith(want));
    }
  }
}

// A one-line documentation change would fit the bounds, so these refusals come from the pipeline
// name alone.
TEST(CheckLandSize, PipelinesWithoutABound) {
  LandSizeVerdict research = CheckLandSize("research", Diff({F("a.md", 1, 0)}), {});
  EXPECT_FALSE(research.Within);
  EXPECT_EQ(research.Reason,
            "pipeline has no automatic land: \"research\" does not land automatically — a research row produces "
            "findings, not a diff, so there is nothing to size");
  // Zero means that no bound was applied, not a limit of zero lines.
  EXPECT_EQ(research.MaxLines, 0);

  LandSizeVerdict shared = CheckLandSize("plan-execute-shared", Diff({F("a.md", 1, 0)}), {});
  EXPECT_THAT(shared.Reason, HasSubstr("a multi-stage pipeline lands through its execute stage's own pipeline tag"));

  // Pipeline names are case-sensitive: "Code" is unknown although "code" has a bound.
  LandSizeVerdict upper = CheckLandSize("Code", Diff({F("a.md", 1, 0)}), {});
  EXPECT_FALSE(upper.Within);
  EXPECT_EQ(upper.Reason,
            "unknown pipeline: \"Code\" is not a pipeline this check has a size bound for; the bounds are code, "
            "code-light");
}

TEST(CheckLandSize, WithOverrides) {
  struct Case {
    const char* name;
    // Unknown keys are ignored whatever they hold, and a key in another case, such as Max_Lines,
    // is unknown.
    LandSizeWith with;
    MeasuredDiff diff;
    bool within;
    std::string reason;  // exact
  };
  // clang-format off
  std::vector<Case> cases = {
      {"clamped to the ceiling", With({{"max_lines", "5000"}}), Diff({F("a.cpp", 2001, 0)}), false,
       "too many lines: 2001 lines across 1 files exceeds the base bound of 2000 lines (clamped to the compiled "
       "ceiling: max_lines 5000->2000)"},
      {"clamp note on success too", With({{"max_lines", "5000"}}), Diff({F("a.cpp", 2000, 0)}), true,
       "within the base bound for pipeline \"code\": 2000 of 2000 lines, 1 of 3 files (clamped to the compiled "
       "ceiling: max_lines 5000->2000)"},
      {"several clamps in key order", With({{"tests_max_files", "99"}, {"max_files", "51"}}),
       Diff({F("a.cpp", 1, 0)}), true,
       "within the base bound for pipeline \"code\": 1 of 100 lines, 1 of 50 files (clamped to the compiled "
       "ceiling: max_files 51->50, tests_max_files 99->50)"},
      {"zero files", With({{"max_files", "0"}}), Diff({F("a.cpp", 1, 0)}), false,
       "a limit of zero or less: with.max_files is 0, which would permit nothing and measure nothing; remove the "
       "key to use the compiled bound"},
      {"negative lines", With({{"docs_max_lines", "-3"}}), Diff({F("a.cpp", 1, 0)}), false,
       "a limit of zero or less: with.docs_max_lines is -3, which would permit nothing and measure nothing; remove "
       "the key to use the compiled bound"},
      {"a fraction", With({{"max_files", "2.5"}}), Diff({F("a.cpp", 1, 0)}), false,
       "a with value that is not a positive whole number: with.max_files is number (2.5), and a size bound must "
       "be a whole number"},
      {"text", With({{"max_files", "\"3\""}}), Diff({F("a.cpp", 1, 0)}), false,
       "a with value that is not a positive whole number: with.max_files is string (3), and a size bound must be "
       "a whole number"},
      {"boolean", With({{"max_lines", "true"}}), Diff({F("a.cpp", 1, 0)}), false,
       "a with value that is not a positive whole number: with.max_lines is bool (true), and a size bound must "
       "be a whole number"},
      {"null", With({{"max_lines", "null"}}), Diff({F("a.cpp", 1, 0)}), false,
       "a with value that is not a positive whole number: with.max_lines is null (null), and a size bound must "
       "be a whole number"},
      {"3.0 is 3", With({{"max_files", "3.0"}}), Diff({F("a", 1, 0), F("b", 1, 0), F("c", 1, 0)}), true,
       "within the base bound for pipeline \"code\": 3 of 100 lines, 3 of 3 files"},
      {"a huge number saturates and clamps", With({{"max_lines", "1e300"}}), Diff({F("a.cpp", 1, 0)}), true,
       "within the base bound for pipeline \"code\": 1 of 2000 lines, 1 of 3 files (clamped to the compiled "
       "ceiling: max_lines 9223372036854775807->2000)"},
      {"max_lines does not move the docs bound", With({{"max_lines", "10"}}), Diff({F("docs/a.md", 900, 0)}), true,
       "within the docs-only bound for pipeline \"code\": 900 of 1000 lines, 1 of 20 files"},
      {"keys are exact", With({{"Max_Lines", "1"}, {"other", "\"x\""}}), Diff({F("a.cpp", 50, 0)}), true,
       "within the base bound for pipeline \"code\": 50 of 100 lines, 1 of 3 files"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LandSizeVerdict v = CheckLandSize("code", c.diff, c.with);
    EXPECT_EQ(v.Within, c.within);
    EXPECT_EQ(v.Reason, c.reason);
  }
}

TEST(CheckLandSize, IncompleteOrEmptyListings) {
  // The single file is well within the bound, so the false Complete flag alone causes the refusal.
  // With an empty Note the reason falls back to a general sentence.
  MeasuredDiff incomplete{{F("a.cpp", 1, 0)}, false, ""};
  EXPECT_EQ(CheckLandSize("code", incomplete, {}).Reason,
            "the change listing may be incomplete: the reader did not establish that this is the whole change set");
  incomplete.Note = "the forge paged at 300 files";
  EXPECT_EQ(CheckLandSize("code", incomplete, {}).Reason,
            "the change listing may be incomplete: the forge paged at 300 files");
  // Totals of zero would be under the bound, so a complete listing without files needs a refusal
  // of its own.
  LandSizeVerdict empty = CheckLandSize("code", Diff({}), {});
  EXPECT_FALSE(empty.Within);
  EXPECT_EQ(empty.Reason, "the change listing is empty: a land needs at least one measured file");
}

// One unmeasured file refuses the whole change, yet the totals still cover what could be counted.
TEST(CheckLandSize, UnmeasuredFiles) {
  constexpr int64_t k30 = int64_t{1} << 30;
  // The counts are present and zero, so the Binary flag has to win over the rule for zero added
  // and zero deleted lines, or the reason would carry the wrong clause.
  ChangedFile binary{"b.png", "", 0, 0, true};
  LandSizeVerdict v = CheckLandSize("code", Diff({F("a.cpp", 5, 2), binary}), {});
  EXPECT_FALSE(v.Within);
  EXPECT_EQ(v.Reason,
            "this change set was not fully measured, so it cannot be bounded: a binary file has no line count: b.png");
  EXPECT_THAT(v.Unmeasured, ElementsAre("b.png"));
  // 5 + 2 from a.cpp; the binary file adds no lines but still counts as a file.
  EXPECT_EQ(v.Lines, 7);
  EXPECT_EQ(v.Files, 2);

  LandSizeVerdict rename = CheckLandSize("code", Diff({F("b.go", 0, 0, "a.go")}), {});
  EXPECT_EQ(rename.Reason,
            "this change set was not fully measured, so it cannot be bounded: a change that is not expressible in "
            "lines: a.go -> b.go changed with zero added and zero deleted lines, which is a binary, a pure rename or "
            "a mode change");

  // At 2^30 a count is still totalled; one more, or a total past it, is not.
  LandSizeVerdict atLimit = CheckLandSize("code", Diff({F("big.txt", k30, 0)}), {});
  // At exactly 2^30 the file is measured, so the change fails on the ordinary line bound instead.
  EXPECT_TRUE(atLimit.Unmeasured.empty());
  EXPECT_EQ(atLimit.Lines, k30);
  EXPECT_THAT(atLimit.Reason, StartsWith("too many lines: 1073741824 lines"));
  LandSizeVerdict over = CheckLandSize("code", Diff({F("big.txt", k30 + 1, 0)}), {});
  EXPECT_EQ(over.Reason,
            "this change set was not fully measured, so it cannot be bounded: a line count too large to total: "
            "big.txt reports more than 1073741824 lines, and totalling it would wrap into a SMALLER number than the "
            "truth");
  // a.txt brings the total to exactly 2^30, so the single line of b.txt would pass it and b.txt is
  // set aside. The two counts of c.txt cannot even be summed in an int64_t, so a count must be
  // checked before it is added.
  LandSizeVerdict wraps = CheckLandSize(
      "code", Diff({F("a.txt", k30, 0), F("b.txt", 1, 0), F("c.txt", INT64_MAX, INT64_MAX), F("d.txt", 0, INT64_MAX)}),
      {});
  EXPECT_THAT(wraps.Unmeasured, ElementsAre("b.txt", "c.txt", "d.txt"));
  EXPECT_EQ(wraps.Lines, k30);

  // Every kind at once: clauses in their fixed order, names sorted together.
  ChangedFile noCount{"n.cpp", "", std::nullopt, 3, false};
  // With neither name set, the verdict uses the position in the list, counted from zero: z.cpp is
  // 0, n.cpp is 1, this entry is 2.
  ChangedFile noName{"", "", 1, 1, false};
  // A previous name alone is enough to identify a file, so this one is measured.
  ChangedFile prevOnly{"", "gone.cpp", 1, 1, false};
  LandSizeVerdict all = CheckLandSize(
      "code", Diff({F("z.cpp", -1, 0), noCount, noName, binary, F("y.cpp", 0, 0), F("x.cpp", k30 + 1, 0), prevOnly}),
      {});
  EXPECT_EQ(all.Reason,
            "this change set was not fully measured, so it cannot be bounded: a listed change names no file (entry "
            "2); the forge reported no line count for n.cpp — an absent count is not a count of zero; a binary file "
            "has no line count: b.png; a change that is not expressible in lines: y.cpp changed with zero added and "
            "zero deleted lines, which is a binary, a pure rename or a mode change; the forge reported a negative "
            "line count: z.cpp; a line count too large to total: x.cpp reports more than 1073741824 lines, and "
            "totalling it would wrap into a SMALLER number than the truth");
  EXPECT_THAT(all.Unmeasured, ElementsAre("b.png", "entry 2", "n.cpp", "x.cpp", "y.cpp", "z.cpp"));
  // 1 + 1 from prevOnly, the one entry measured here. The 3 deletions of n.cpp are left out
  // because its additions are unknown.
  EXPECT_EQ(all.Lines, 2);
  EXPECT_EQ(all.Files, 7);
  EXPECT_EQ(all.MaxLines, 0);
}

// Paths are trimmed, backslashes become slashes and dot segments are resolved, so "
// docs/./a/../guide.txt " is read as docs/guide.txt. A path that is absolute or climbs out of the
// tree is neither kind. An .md file is documentation outside docs/ too, while .txt needs docs/
// above it. Documentation extensions and testdata match in any case; docs and the _test.go suffix
// do not.
TEST(LandSizePaths, DocumentationAndTestMaterial) {
  struct Case {
    const char* path;
    bool docs;
    bool tests;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"README.md", true, false},
      {"pkg/NOTES.MD", true, false},
      {"docs/guide.rst", true, false},
      {"docs/guide.ADOC", true, false},
      {"docs\\guide.txt", true, false},
      {" docs/./a/../guide.txt ", true, false},
      {"notes.txt", false, false},
      {"Docs/guide.txt", false, false},
      {"docs", false, false},
      {"docs/a.md.go", false, false},
      {"testdata/x.md", false, true},
      {"src/TestData/x.json", false, true},
      {"pkg/x_test.go", false, true},
      {"pkg/x_TEST.go", false, false},
      {"../x.md", false, false},
      {"docs/../../x.md", false, false},
      {"/etc/x.md", false, false},
      {"\\etc\\testdata\\x", false, false},
      {"", false, false},
      {" ", false, false},
      {".", false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathIsDocumentation(c.path), c.docs);
    // Both answers are checked for each path, since prose under testdata must count as test
    // material and not as documentation.
    EXPECT_EQ(PathIsTestMaterial(c.path), c.tests);
  }
}

}  // namespace
}  // namespace zk::config
