/*
 * Checks slice validation, the dependency cycle search and the brief text against exact expected
 * values. The validation tests compare whole error messages, so the wording, the order of problems
 * and their count are all fixed here. The cycle tests pass small graphs and one very long chain to
 * findDepCycle and compare the reported path node by node. Each test builds its own input and
 * shares no state with the others; only the difficulty message is built by a common helper.
 */
#include <gtest/gtest.h>

#include "config/tags.h"
#include "store/roadmaps.h"
#include "store/roadmaps_internal.h"

namespace zk::store {
namespace {

// Has to match the format string in ValidateSlice word for word; a change of wording there must be
// made here too.
const char kDifficultyProblem[] =
    "difficulty %d is outside 0-100 (0 means any worker; 1-100 is the minimum capability tier)";

// Fills in the single %d by text replacement, so 101 gives "difficulty 101 is outside 0-100" and
// the rest of the message.
std::string DifficultyProblem(int d) {
  std::string s = kDifficultyProblem;
  return s.replace(s.find("%d"), 2, std::to_string(d));
}

// Covers both ends of the range: 0 and 100 pass, -1 and 101 are refused. Strict passes from
// difficulty 1 and is refused at 0.
TEST(ValidateSliceTest, DifficultyAndStrictness) {
  const std::string strict_problem =
      "strict routing needs a difficulty: with difficulty 0 the complexity gate admits every worker before it "
      "consults strictness, so a strict slice at tier 0 is not strict, it is unrouted (set a difficulty, or clear "
      "strict)";
  struct Case {
    int64_t difficulty;
    bool strict;
    // Empty means that the slice must be accepted.
    std::string err;
  } cases[] = {
      {0, false, ""},
      {100, false, ""},
      {1, true, ""},
      {101, false, "1 invalid slice field(s):\n  " + DifficultyProblem(101)},
      {-1, false, "1 invalid slice field(s):\n  " + DifficultyProblem(-1)},
      {0, true, "1 invalid slice field(s):\n  " + strict_problem},
  };
  for (const auto& c : cases) {
    Slice s;
    s.Difficulty = c.difficulty;
    s.Strict = c.strict;
    auto got = ValidateSlice(s);
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << c.difficulty << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.difficulty;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Three fields are wrong at once, and the message must list difficulty, tag and risk flag in that
// order. The valid "auth" is not mentioned, so the inner count is 1.
TEST(ValidateSliceTest, ProblemsAreCollectedInOrder) {
  Slice s;
  s.Difficulty = 101;
  s.Tags = {"nope:x"};
  s.RiskFlags = {"auth", "bogus"};
  auto got = ValidateSlice(s);
  ASSERT_FALSE(got.has_value());
  // Takes the tag text from config itself, so rewording it there does not break this test. The
  // allowed risk values below are spelled out, so a change to that list does.
  std::string tag_problem = config::ValidateTags({"nope:x"}).error().Message();
  EXPECT_EQ(got.error().Message(),
            "3 invalid slice field(s):\n  " + DifficultyProblem(101) + "\n  " + tag_problem +
                "\n  1 invalid risk flag(s): risk flag \"bogus\": not one of schema, auth, security, credentials, "
                "release, public-api, migration");
}

// Each list holds a repeat that differs at most in spacing or prefix, which shows where repeats
// are merged and where they are kept.
TEST(ValidateSliceTest, NormalisesEveryList) {
  Slice s;
  s.Pipeline = " execute-review ";
  s.Tags = {"stage:review", "go", "stage:review"};
  s.RiskFlags = {"auth", " auth ", "risk:auth", "schema"};
  s.Deps = {" b ", "a", "", "b"};
  s.Files = {"x.cpp", " x.cpp", "  "};
  s.DoneChecks = {" tests pass ", "", "tests pass"};
  auto got = ValidateSlice(s);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Pipeline, " execute-review ");  // stored as passed
  // The bare "go" gains its "language:" prefix, the repeated stage tag is merged, and the result
  // is not in input order.
  EXPECT_EQ(got->Tags, (StrList{"language:go", "stage:review"}));
  EXPECT_EQ(got->RiskFlags, (StrList{"auth", "schema"}));
  // Input order survives here, unlike for tags and risk flags: "b" came first.
  EXPECT_EQ(got->Deps, (StrList{"b", "a"}));
  EXPECT_EQ(got->Files, (StrList{"x.cpp"}));
  // Both entries stay, since done checks are trimmed but not de-duplicated.
  EXPECT_EQ(got->DoneChecks, (StrList{"tests pass", "tests pass"}));
}

TEST(FindDepCycleTest, ReportsTheCycleFromWhereItCloses) {
  // In the last row b is finished and popped before c closes on a, so the cycle reads a, c, a
  // without b. The diamond reaches d twice, but the second time d is finished and not on the path,
  // so it is no cycle.
  struct Case {
    std::map<std::string, StrList> graph;
    std::string start;
    std::optional<StrList> want;
  } cases[] = {
      {{{"a", {"b"}}, {"b", {"a"}}}, "a", StrList{"a", "b", "a"}},
      {{{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}, "a", StrList{"b", "c", "b"}},  // not through the start
      {{{"a", {"a"}}}, "a", StrList{"a", "a"}},
      {{{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}}, "a", std::nullopt},  // a diamond
      {{{"a", {"missing"}}}, "a", std::nullopt},
      {{{"a", {"b", "c"}}, {"b", {}}, {"c", {"a"}}}, "a", StrList{"a", "c", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findDepCycle(c.graph, c.start), c.want) << c.start;
  }
}

// The search holds one frame per node of the chain on its path, so a version with one call per
// node would risk running out of stack here.
TEST(FindDepCycleTest, AVeryLongChainDoesNotExhaustTheStack) {
  const int n = 100000;
  std::map<std::string, StrList> graph;
  // Each node points to the next. The last target, n100000, is not a key of the graph and counts
  // as having no dependencies, so there is no cycle yet.
  for (int i = 0; i < n; ++i) graph["n" + std::to_string(i)] = {"n" + std::to_string(i + 1)};
  EXPECT_EQ(findDepCycle(graph, "n0"), std::nullopt);
  // Now n100000 points back to n99999. The report must hold only these two nodes and the closing
  // one, not the long way that led to them.
  graph["n" + std::to_string(n)] = {"n" + std::to_string(n - 1)};
  EXPECT_EQ(findDepCycle(graph, "n0"),
            (StrList{"n" + std::to_string(n - 1), "n" + std::to_string(n), "n" + std::to_string(n - 1)}));
}

TEST(SliceBriefTest, TitleIntentAndDoneChecks) {
  RoadmapItem item;
  item.Title = "Add retries";
  item.Intent = "Retry transient fetch failures";
  item.Slice.DoneChecks = {"unit tests pass", "no new lint warnings"};
  EXPECT_EQ(sliceBrief(item),
            "Add retries\n"
            "\n"
            "Retry transient fetch failures\n"
            "\n"
            "Done checks:\n"
            "- unit tests pass\n"
            "- no new lint warnings");
  // A blank intent and a single blank check both drop out, together with the heading and the
  // separating blank lines.
  item.Intent = "  ";
  item.Slice.DoneChecks = {" "};
  EXPECT_EQ(sliceBrief(item), "Add retries");
}

}  // namespace
}  // namespace zk::store
