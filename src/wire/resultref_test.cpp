/*
 * Checks the header parsers, the refusal of repeated passed= tokens and the merging of results.
 * One table runs every parser over the same inputs, so their differing views of a header can be
 * compared row by row.
 */
#include "wire/resultref.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "wire/resultref_internal.h"

namespace zk::wire {
namespace {

// "passed=yes" counts as a token but states nothing, and two equal passed= tokens are still
// invalid. Tokens after the blank line are ignored, and the last row needs a tab and a no-break
// space to work as separators.
TEST(ResultRefTest, ParsersReadTheHeaderOnly) {
  struct Case {
    std::string result;
    bool passed, stated;
    std::string branch;
    int count;
    bool valid;
    // clang-format off
  } cases[] = {
      {"branch=a committed=true passed=true\n\nnote", true, true, "a", 1, true},
      {"passed=true passed=false", false, true, "", 2, false},
      {"passed=false passed=true", false, true, "", 2, false},
      {"passed=yes", false, false, "", 1, true},
      {"passed=", false, false, "", 1, true},
      {"passed=true  passed=true", true, true, "", 2, false},
      {"branch= branch=b", false, false, "b", 0, true},
      {"branchx=b", false, false, "", 0, true},
      {"committed=false no-branch", false, false, "", 0, true},
      {"branch=a\n\npassed=true passed=false", false, false, "a", 0, true},
      {"\tbranch=x\u00a0passed=true", true, true, "x", 1, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto [passed, stated] = ParsePassed(c.result);
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(stated, c.stated);
    auto [branch, found] = ParseBranch(c.result);
    EXPECT_EQ(branch, c.branch);
    // A branch is reported as found exactly when its value is non-empty, so the table needs no
    // column for it.
    EXPECT_EQ(found, !c.branch.empty());
    EXPECT_EQ(CountPassed(c.result), c.count);
    EXPECT_EQ(ValidateResultRef(c.result).has_value(), c.valid);
  }
}

TEST(ResultRefTest, RefusalQuotesTheHeaderAndWrapsTheSentinel) {
  auto r = ValidateResultRef("passed=true passed=false\n\nbody");
  ASSERT_FALSE(r.has_value());
  // Callers can recognise the refusal by its sentinel, although the message has the quoted header
  // in front; the body is not quoted.
  EXPECT_TRUE(base::Is(r.error(), ErrMultiplePassed()));
  EXPECT_EQ(r.error().Message(),
            "refusing to store \"passed=true passed=false\": result ref header carries more than one passed= token");
}

// The note goes at the very end, after the free text, not into the header. A blank note changes
// nothing, a structured result replaces the stored one, and over a plain note the newcomer wins.
TEST(ResultRefTest, MergeKeepsAStructuredResultUnderAPlainNote) {
  const std::string structured = "branch=a committed=true passed=true\n\nfirst";
  struct Case {
    std::string existing, incoming, want;
    // clang-format off
  } cases[] = {
      {structured, "done\n", structured + " | note: done"},
      {structured, " line one\r\nline two ", structured + " | note: line one  line two"},
      {structured, " \n ", structured},
      {structured, "branch=b committed=true passed=true", "branch=b committed=true passed=true"},
      {"plain note", "new note", "new note"},
      {"committed=false no-branch", "why", "committed=false no-branch | note: why"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(MergeResultRef(c.existing, c.incoming), c.want) << c.incoming;
  EXPECT_TRUE(hasStructuredOutcome("committed=false no-branch"));
  EXPECT_FALSE(hasStructuredOutcome("all good"));
}

}  // namespace
}  // namespace zk::wire
