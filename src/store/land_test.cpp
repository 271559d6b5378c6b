/*
 * Checks text helpers with plain tables of inputs: reading the condition out of an approve
 * verdict, splitting a comma list, recognising one refusal text and matching an identity against a
 * deny list. The tests call free functions directly and share no state, so none needs a store or a
 * fixture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/land_internal.h"

namespace zk::store {
namespace {

// The prefix has to match exactly from the first character. What follows is trimmed at both ends
// but keeps inner line breaks, and a blank remainder counts as no condition.
TEST(ConditionOfTest, OnlyALowerCaseApproveWithACondition) {
  struct Case {
    const char* verdict;
    std::optional<std::string> want;
  } cases[] = {
      {"approve: tests pass", "tests pass"},
      {"approve:x\nand the docs  ", "x\nand the docs"},
      {"approve:", std::nullopt},
      {"approve:  \t\n ", std::nullopt},
      {"Approve: tests pass", std::nullopt},
      {"approve : tests pass", std::nullopt},
      {" approve: tests pass", std::nullopt},
      {"approve", std::nullopt},
      {"reject: tests fail", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(conditionOf(c.verdict), c.want) << c.verdict;
}

TEST(SplitCSVTest, TrimmedNonEmptyEntries) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {",, ,", {}},
      {"admin", {"admin"}},
      {" alice , ,bob,, admin ", {"alice", "bob", "admin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCSV(c.text), c.want) << c.text;
}

TEST(ApproverCountRefusalTest, RecognisesOnlyTheCountVerdict) {
  // The match is anchored at the start: the same words after "it " are refused. LandAllowed builds
  // this wording, so the two must change together.
  EXPECT_TRUE(IsApproverCountRefusal("needs 2 approver(s), has 1"));
  EXPECT_FALSE(IsApproverCountRefusal("principal \"x\" is not permitted to land in project \"p\""));
  EXPECT_FALSE(IsApproverCountRefusal("it needs 2 approver(s), has 1"));
  EXPECT_FALSE(IsApproverCountRefusal(""));
}

TEST(DenyListMatchTest, ExactAfterNormalising) {
  EXPECT_EQ(NormalizeDenyEmail("  Bot@Example.COM\t"), "bot@example.com");
  // List entries are normalised as well as the email, so " Root@Host " matches root@host. Whole
  // strings are compared, so neither a suffix nor a longer address matches.
  std::vector<std::string> denied = {"bot@example.com", " Root@Host "};
  struct Case {
    const char* email;
    bool want;
  } cases[] = {
      {"bot@example.com", true},
      {" BOT@example.Com ", true},
      {"root@host", true},
      {"bot@example.com.evil", false},
      {"ot@example.com", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IdentityIsDenied(denied, c.email), c.want) << c.email;
  EXPECT_FALSE(IdentityIsDenied({}, "bot@example.com"));
}

}  // namespace
}  // namespace zk::store
