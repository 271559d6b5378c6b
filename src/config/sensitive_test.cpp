/*
 * Pins the observable behaviour of the changed-path classifier, including the exact wording of its
 * messages. The tests cover the contents and order of the rule floor, whole verdicts for changed
 * paths, refusals for input that cannot be judged, and then the helpers for name forms, pattern
 * validation, matching and message quoting. Most are tables of cases run in a loop, with
 * SCOPED_TRACE naming the failing row. No state is shared between tests except the floor, which is
 * built once and only read.
 */
#include "config/sensitive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/sensitive_internal.h"

namespace zk::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Makes a change with an empty old side and the given name on the new side, so describe() shows
// that single name without an arrow.
std::vector<ChangedPath> OnePath(std::string name) { return {ChangedPath{"", std::move(name)}}; }

// Guards against rules being dropped, added or reordered unnoticed. An intended change to the
// floor has to update the total, its group's count and any position checked below that it shifts.
TEST(SensitiveFloor, HasItsRulesInOrder) {
  const std::vector<sensitiveRule>& floor = sensitiveFloorV1();
  // Stops the test on a wrong size, because the checks below index as far as position 77.
  ASSERT_EQ(floor.size(), 127u);
  std::map<std::string, int> perGroup;
  for (const sensitiveRule& r : floor) {
    // Cuts at the first colon, so "auth, credentials or security: federated identity: SSO, SAML
    // and OIDC" counts as "auth, credentials or security". Without a colon, find returns npos and
    // substr keeps the whole category.
    std::string group = r.Category.substr(0, r.Category.find(':'));
    ++perGroup[group];
    EXPECT_FALSE(r.Why.empty()) << r.Pattern;
    // A floor pattern that fails normalisation would match nothing, so a typo in the table shows
    // up here instead of as a silent gap.
    EXPECT_TRUE(normaliseSensitivePattern(r.Pattern).problem.empty()) << r.Pattern;
  }
  // The six counts add up to 5 + 56 + 12 + 4 + 32 + 18 = 127, which leaves no room for a rule in
  // an unlisted group.
  EXPECT_EQ(perGroup["database schema or migrations"], 5);
  // Seven area rows, then 13 rules from the auth roles and 36 from the security roles, which share
  // this prefix.
  EXPECT_EQ(perGroup["auth, credentials or security"], 7 + 13 + 36);
  EXPECT_EQ(perGroup["the release or update channel"], 12);
  EXPECT_EQ(perGroup["public CLI or API behaviour"], 4);
  EXPECT_EQ(perGroup["the landing path"], 32);
  EXPECT_EQ(perGroup["dependency or build files"], 18);

  EXPECT_EQ(floor.front().Pattern, "**/*.sql");
  // Position 28 is the first role rule, after 5 + 7 + 12 + 4 area rows.
  EXPECT_EQ(floor[28].Category, "auth, credentials or security: login and password verification");
  EXPECT_EQ(floor[28].Why, "it is login and password verification");
  // Position 77 is the first landing rule, after the 28 area rows and the 49 auth and security
  // role rules.
  EXPECT_EQ(floor[28 + 13 + 36].Category, "the landing path: the auto-land decision");
  EXPECT_EQ(floor[28 + 13 + 36].Why, "changing the auto-land decision changes every land after it");
  EXPECT_EQ(floor.back().Pattern, "scripts/release*");
}

// Follows whole verdicts from input path to reason text. With no configured patterns, the matches
// come from the floor alone.
TEST(ClassifySensitivePaths, Matches) {
  SensitiveVerdict api = ClassifySensitivePaths(OnePath("internal/api/auth.go"), {});
  ASSERT_TRUE(api.Sensitive);
  ASSERT_EQ(api.Matches.size(), 3u);
  EXPECT_EQ(api.Matches[0].Pattern, "**/*auth*");
  EXPECT_EQ(api.Matches[0].Category, "auth, credentials or security");
  EXPECT_EQ(api.Matches[1].Pattern, "internal/api/**");
  EXPECT_EQ(api.Matches[1].Category, "public CLI or API behaviour");
  EXPECT_EQ(api.Matches[1].Why, "the HTTP surface, including the land handler");
  EXPECT_EQ(api.Matches[2].Pattern, "internal/api/**");
  EXPECT_EQ(api.Matches[2].Category, "the landing path: the land handler");
  EXPECT_EQ(api.Reason(),
            "internal/api/auth.go (auth, credentials or security, pattern \"**/*auth*\"); internal/api/auth.go (public "
            "CLI or API behaviour, pattern \"internal/api/**\"); internal/api/auth.go (the landing path: the land "
            "handler, pattern \"internal/api/**\")");

  SensitiveVerdict readme = ClassifySensitivePaths(OnePath("README.md"), {});
  EXPECT_FALSE(readme.Sensitive);
  EXPECT_THAT(readme.Matches, IsEmpty());
  EXPECT_EQ(readme.Reason(), "no sensitive path");

  // The upper-case D shows that matching ignores case. One rule matches the subtree and the other
  // the directory name itself, so a single file gives two matches in floor order.
  SensitiveVerdict deploy = ClassifySensitivePaths(OnePath("Deploy/run.sh"), {});
  ASSERT_EQ(deploy.Matches.size(), 2u);
  EXPECT_EQ(deploy.Matches[0].Pattern, "deploy/**");
  EXPECT_EQ(deploy.Matches[1].Pattern, "deploy");
  EXPECT_EQ(deploy.Matches[0].Category, "the release or update channel");
  EXPECT_EQ(deploy.Matches[1].Category, "the release or update channel");

  SensitiveVerdict prefixed = ClassifySensitivePaths(OnePath("b/internal/api/x.go"), {});
  ASSERT_TRUE(prefixed.Sensitive);
  // Path keeps the name as it was given, while Matched holds the form that satisfied the pattern,
  // here with the diff prefix "b/" removed.
  EXPECT_EQ(prefixed.Matches[0].Path, "b/internal/api/x.go");
  EXPECT_EQ(prefixed.Matches[0].Matched, "internal/api/x.go");

  // Octal escapes as git writes them: \303\251 is "é".
  SensitiveVerdict quoted = ClassifySensitivePaths(OnePath("\"internal/api/caf\\303\\251.go\""), {});
  ASSERT_TRUE(quoted.Sensitive);
  EXPECT_EQ(quoted.Matches[0].Matched, "internal/api/café.go");

  // Both sides of a rename are judged, each giving its own matches.
  SensitiveVerdict rename = ClassifySensitivePaths({ChangedPath{"go.mod", "sub/go.mod"}}, {});
  // "go.mod" has no slash and so matches in any directory, which makes both sides hit the same
  // rule. The new side comes first in Matches, although Path prints old before new.
  ASSERT_EQ(rename.Matches.size(), 2u);
  EXPECT_EQ(rename.Matches[0].Matched, "sub/go.mod");
  EXPECT_EQ(rename.Matches[1].Matched, "go.mod");
  EXPECT_EQ(rename.Matches[0].Path, "go.mod -> sub/go.mod");

  // The matcher folds case beyond ASCII: the Kelvin sign lowers to "k".
  EXPECT_TRUE(ClassifySensitivePaths(OnePath("docs/to\u212Aen.md"), {}).Sensitive);

  // A configured pattern has neither category nor reason, so both stay empty and Reason() prints
  // nothing before the comma. Pattern keeps its trailing slash as configured.
  SensitiveVerdict configured = ClassifySensitivePaths(OnePath("docs/private/a.md"), {"docs/private/"});
  ASSERT_EQ(configured.Matches.size(), 1u);
  EXPECT_EQ(configured.Matches[0].Category, "");
  EXPECT_EQ(configured.Matches[0].Why, "");
  EXPECT_EQ(configured.Reason(), "docs/private/a.md (, pattern \"docs/private/\")");
}

// Input that cannot be judged must count as sensitive, with a refusal in place of matches. Byte
// positions in the messages start at zero: in "docs/a\tb.md" the tab follows six characters and is
// reported at byte 6. The old side of a rename is checked too, even when the new side is harmless.
TEST(ClassifySensitivePaths, FailsClosed) {
  struct Case {
    const char* name;
    std::vector<ChangedPath> paths;
    std::vector<std::string> configured;
    // Left empty where the wording is not pinned; the loop then requires just that some refusal is
    // present.
    std::string refusal;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"no paths", {}, {},
       "the changed-path list is empty, so this change cannot be shown to be insensitive (the changed-path list "
       "could not be read)"},
      {"a nameless entry", {ChangedPath{"README.md", ""}, ChangedPath{" ", "\u00A0"}}, {},
       "a changed-path entry carries no name at all, so this change cannot be shown to be insensitive (the "
       "changed-path list could not be read)"},
      {"a tab", OnePath("docs/a\tb.md"), {},
       "changed-path name \"docs/a\\tb.md\" holds a control character at byte 6, so it is not a name this "
       "classifier can read (a changed-path name is malformed)"},
      {"DEL on the old side", {ChangedPath{"x\x7f", "README.md"}}, {},
       "changed-path name \"x\\x7f\" holds a control character at byte 1, so it is not a name this classifier can "
       "read (a changed-path name is malformed)"},
      {"a dot-dot segment", OnePath("docs/../go.mod"), {},
       "changed-path name \"docs/../go.mod\" leaves the repository tree (a \"..\" segment), so no pattern over "
       "tracked paths can judge it (a changed-path name is malformed)"},
      {"a dot-dot after unquoting", OnePath("\"docs/\\056\\056/go.mod\""), {}, ""},
      // On disk this file sits under internal/api/; reading each backslash
      // as "/" would clean it to docs/a.md.
      {"a dot-dot between backslashes", OnePath("internal/api/x\\..\\..\\..\\docs/a.md"), {},
       "changed-path name \"internal/api/x\\\\..\\\\..\\\\..\\\\docs/a.md\" leaves the repository tree (a \"..\" "
       "segment), so no pattern over tracked paths can judge it (a changed-path name is malformed)"},
      {"a bad configured pattern", OnePath("README.md"), {"[a-"}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensitiveVerdict v = ClassifySensitivePaths(c.paths, c.configured);
    EXPECT_TRUE(v.Sensitive);
    EXPECT_THAT(v.Matches, IsEmpty());
    EXPECT_FALSE(v.Refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_EQ(v.Refusal, c.refusal);
    }
    // For a refused change, the reason shown to the user is the refusal text itself.
    EXPECT_EQ(v.Reason(), v.Refusal);
  }

  // "\q" is not an escape the decoder accepts. The text before and after the parentheses is
  // checked separately, leaving the decoder's own error detail between them free to change.
  SensitiveVerdict undecodable = ClassifySensitivePaths(OnePath("\"docs/a\\qb.md\""), {});
  EXPECT_TRUE(undecodable.Sensitive);
  EXPECT_THAT(undecodable.Refusal, HasSubstr("changed-path name \"\\\"docs/a\\\\qb.md\\\"\" is quoted but its escapes "
                                             "do not decode ("));
  EXPECT_THAT(undecodable.Refusal,
              HasSubstr("), so this change cannot be classified (a changed-path name could not be decoded)"));
  // An opening quote without a closing one is refused as undecodable; it is not treated as a plain
  // name.
  SensitiveVerdict unterminated = ClassifySensitivePaths(OnePath("\"docs/a.md"), {});
  EXPECT_THAT(unterminated.Refusal, HasSubstr("is quoted but its escapes do not decode"));
}

// Each step that changes the name adds one more form and keeps the earlier ones, so a pattern can
// match the raw spelling as well as the stripped one.
TEST(SensitiveNameForms, StripsQuotingAndPrefixes) {
  EXPECT_THAT(sensitiveNameForms("a/internal/api/x.go").forms, ElementsAre("a/internal/api/x.go", "internal/api/x.go"));
  // Trimming, dropping the leading "/" and dropping "b/" each add a form, which makes four with
  // the original.
  EXPECT_THAT(sensitiveNameForms(" /b/go.mod").forms, ElementsAre(" /b/go.mod", "/b/go.mod", "b/go.mod", "go.mod"));
  // Unquoting turns the two characters \t into a real tab before "w/" is removed. This helper
  // still returns such forms; refusing control characters is part of the full classification.
  EXPECT_THAT(sensitiveNameForms("\"w/docs/a\\tb.md\"").forms,
              ElementsAre("\"w/docs/a\\tb.md\"", "w/docs/a\tb.md", "docs/a\tb.md"));
  // Removing the prefix would leave an empty name, so no second form is added.
  EXPECT_THAT(sensitiveNameForms("b/").forms, ElementsAre("b/"));
  // Eight passes at most, and repeated forms are kept once.
  EXPECT_EQ(sensitiveNameForms("b/b/b/b/b/b/b/b/b/b/x").forms.back(), "b/b/x");
  EXPECT_THAT(sensitiveNameForms("docs/a.md").forms, ElementsAre("docs/a.md"));
}

TEST(ValidateSensitivePatterns, RefusesPatternsThatProtectNothing) {
  struct Case {
    std::string pattern;
    std::string message;  // "" for a valid pattern
  };
  // Shared ending of the refusals about a pattern's shape. The two syntax-error cases end
  // differently and do not use it.
  const std::string tail =
      ". Write a directory as \"dir/\" (its whole subtree) or a pattern such as \"dir/**\" or \"**/*word*\" (a "
      "configured pattern that protects nothing)";
  // clang-format off
  std::vector<Case> cases = {
      {"docs/**", ""},
      {"vendor/", ""},
      {"**/*word*", ""},
      {"./docs/x", ""},
      {" docs/**",
       "configured sensitive pattern \" docs/**\" is padded with whitespace: the spaces are part of the pattern here, "
       "so the entry protects nothing, and it is refused rather than silently trimmed so that the configuration says "
       "exactly what protects what" + tail},
      {"   ",
       "configured sensitive pattern \"   \" is blank: an entry made only of whitespace names a file whose whole name "
       "is those spaces, which is a blank line in a configuration rather than a protection" + tail},
      {"docs//x",
       "configured sensitive pattern \"docs//x\" is not written in its cleaned form: this gate compares patterns "
       "against CLEANED paths, so this entry can match nothing. Write it as \"docs/x\" (or \"docs/x/\" for its "
       "whole subtree)" + tail},
      {"docs/./**",
       "configured sensitive pattern \"docs/./**\" is not written in its cleaned form: this gate compares patterns "
       "against CLEANED paths, so this entry can match nothing. Write it as \"docs/**\"" + tail},
      {"/",
       "configured sensitive pattern \"/\" protects nothing: it names the tree's root rather than a path in it, and "
       "this gate will not guess whether that meant everything or nothing" + tail},
      {"./", "configured sensitive pattern \"./\" protects nothing: it names the tree's root rather than a path in "
             "it, and this gate will not guess whether that meant everything or nothing" + tail},
      {"../x",
       "configured sensitive pattern \"../x\" points out of the tree: every path this gate classifies is "
       "repository-relative and cleaned before it is compared, so no path can begin \"..\" and this entry can match "
       "nothing" + tail},
      {"[a-",
       "configured sensitive pattern \"[a-\" is not a valid pattern (syntax error in pattern) (a configured pattern "
       "could not be evaluated)"},
      // Sound as written, malformed once the backslash reads as a separator.
      {"x/[\\]]",
       "configured sensitive pattern \"x/[\\\\]]\" is not a valid pattern (syntax error in pattern) (a configured "
       "pattern could not be evaluated)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A valid pattern goes first, so a refusal must come from the second entry and proves that
    // checking continues past the first.
    auto r = ValidateSensitivePatterns({"docs/**", c.pattern});
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
      // README.md matches no floor rule, so the refusal can come only from the configured pattern.
      // The classifier reuses the validator's message and adds its own ending.
      SensitiveVerdict v = ClassifySensitivePaths(OnePath("README.md"), {c.pattern});
      EXPECT_EQ(v.Refusal, c.message + ", so this change cannot be classified");
    }
  }
  // Having no configured patterns is valid, since the floor applies anyway.
  EXPECT_TRUE(ValidateSensitivePatterns({}).has_value());
}

TEST(MatchesSensitivePattern, Grammar) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"vendor/", "vendor", true},
      {"vendor/", "vendor/a/b.go", true},
      {"vendor/", "vendors/a", false},
      {"vendor/", "x/vendor/a", false},
      {"internal/*/db/**", "internal/store/db/x.go", true},
      {"internal/*/db/**", "internal/store/db", false},
      {"**/*.sql", "a/b/C.SQL", true},
      {"**/*.sql", "a.sql/b", true},
      {"go.mod", "sub/go.mod", true},
      {"go.mod", "go.mod.txt", false},
      {"cmd/*/main.go", "cmd/zelto/main.go", true},
      {"cmd/*/main.go", "x/cmd/zelto/main.go", false},
      {"cmd/*/main.go", "./cmd//zelto/./main.go", true},
      {"docs/[a-c]?.md", "docs/b1.md", true},
      {"docs/[^a-c]?.md", "docs/b1.md", false},
      {"Makefile", "MAKEFILE", true},
      {"internal/api/**", "internal\\api\\x.go", true},
      {"[a-", "[a-", false},
      {" docs/**", "docs/a", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(matchesSensitivePattern(c.pattern, c.name), c.match);
  }
}

// Printable text, accents and inner quotes included, passes through unchanged. Once one character
// cannot be shown, the whole text is quoted and its backslashes are doubled as well.
TEST(SafeForMessage, QuotesOnlyWhatCannotBeShown) {
  EXPECT_EQ(safeForMessage("docs/café \"x\".md"), "docs/café \"x\".md");
  // U+202E reverses the direction of the text after it, so printed raw it could make a file name
  // read as something else.
  EXPECT_EQ(safeForMessage("docs/\u202Eevil.md"), "\"docs/\\u202eevil.md\"");
  // The byte 0xff is not valid UTF-8, so it is written as a byte escape instead of a code point.
  EXPECT_EQ(safeForMessage("a\\b\xff"), "\"a\\\\b\\xff\"");
  EXPECT_EQ(safeForMessage("a\tb"), "\"a\\tb\"");

  // With one side empty, or both sides equal, a single name is shown; the arrow appears only for
  // two different names. Unprintable names come out quoted.
  EXPECT_EQ((ChangedPath{"a.md", ""}).describe(), "a.md");
  EXPECT_EQ((ChangedPath{"a.md", "b.md"}).describe(), "a.md -> b.md");
  EXPECT_EQ((ChangedPath{"a.md", "a.md"}).describe(), "a.md");
  EXPECT_EQ((ChangedPath{"", "b\nc"}).describe(), "\"b\\nc\"");
}

}  // namespace
}  // namespace zk::config
