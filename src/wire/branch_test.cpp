/*
 * Table tests for the three branch functions, plus one that feeds the output of ProvisionalBranch
 * to ValidateBranchName. That one ties the two sets of rules together: it fails when the sanitiser
 * lets through something the validator refuses. The expected texts are exact, so they also pin
 * fallback names, the order of the checks and the wording of refusals.
 */
#include "wire/branch.h"

#include <gtest/gtest.h>

namespace zk::wire {
namespace {

// Several rows depend on the order of the steps. "../../etc" becomes "..-..-etc", then "----etc",
// then "etc". ".lock" loses its leading dot before the suffix is looked at, hence "lock" and not
// "-lock". In "x.lock.lock" only the last suffix is rewritten, as an inner ".lock" does not end
// the component.
TEST(BranchTest, SanitizeRefComponent) {
  struct Case {
    std::string in, out;
    // clang-format off
  } cases[] = {
      {"", "worker"},
      {"@", "worker"},
      {"a b/c", "a-b-c"},
      {"a..b", "a-b"},
      {"a...b", "a-.b"},
      {"x.lock", "x-lock"},
      {".lock", "lock"},
      {"-.name.", "name"},
      {"name-", "name-"},
      {"a@{b", "a-b"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a:b~c^d?e*f[g\\h", "a-b-c-d-e-f-g-h"},
      {std::string("a\x01\x7f", 3) + "b", "a--b"},
      {"bad\xff", "bad\xef\xbf\xbd"},  // an invalid byte becomes U+FFFD
      {"../../etc", "etc"},
      {"x.lock.lock", "x.lock-lock"},
      {"..lock", "lock"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(SanitizeRefComponent(c.in), c.out) << c.in;
}

// A blank "continue=" value falls through to the default name, the first value with text wins over
// later ones, and a blank before "continue=" stops the ref from counting.
TEST(BranchTest, ProvisionalBranch) {
  struct Case {
    std::string task, worker;
    std::vector<std::string> refs;
    std::string want;
    // clang-format off
  } cases[] = {
      {"0123456789abcdef", "gpu box", {"continue="}, "co/gpu-box/01234567"},
      {"0123456789abcdef", "gpu box", {"continue=   "}, "co/gpu-box/01234567"},
      {"0123456789abcdef", "w", {"x", "continue=feat/y"}, "feat/y"},
      {"0123456789abcdef", "w", {"continue= feat/y \n", "continue=other"}, "feat/y"},
      {"0123456789abcdef", "w", {" continue=feat/y"}, "co/w/01234567"},
      {"abc", "w", {}, "co/w/abc"},
      {"abc", "", {}, "co/worker/abc"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ProvisionalBranch(c.task, c.worker, c.refs), c.want) << c.worker;
}

// Only the worker name varies here; with no context refs the default form is always taken.
// "x.lock/.." ends as "x.lock--", which is accepted because the component no longer ends with
// ".lock".
TEST(BranchTest, DefaultBranchOfAHostileNameIsAValidRef) {
  // The literal holding \x01 is split because a hex escape takes every hex digit after it, and the
  // "ab" that follows would be read as part of it.
  const std::string names[] = {"../../etc",
                               "-.x.lock.",
                               "@{u}",
                               "@",
                               "a//b",
                               ".hidden",
                               "x.lock/..",
                               "name-",
                               "   ",
                               "t\x01"
                               "ab\x7f",
                               "\xff\xfe",
                               "a~b^c:d?e*f[g\\h"};
  for (const auto& name : names) {
    std::string branch = ProvisionalBranch("0123456789abcdef", name, {});
    EXPECT_TRUE(ValidateBranchName(branch).has_value()) << name << " -> " << branch;
  }
}

TEST(BranchTest, ValidateBranchName) {
  for (const char* ok : {"feat/y", "co/gpu-box/01234567", "a.b", "x-lock", "\xc3\xa9t\xc3\xa9", "v1.2/fix_3"}) {
    EXPECT_TRUE(ValidateBranchName(ok).has_value()) << ok;
  }
  // Where a name breaks several rules, the expected text shows which check comes first:
  // "../../etc/passwd" is refused for ".." and not for a component that begins with a dot. Control
  // characters appear escaped in the message.
  struct Case {
    std::string name;
    std::string error;
    // clang-format off
  } refused[] = {
      {"", "invalid branch name \"\": it is empty"},
      {"@", "invalid branch name \"@\": it is \"@\""},
      {"--upload-pack=x", "invalid branch name \"--upload-pack=x\": it begins with \"-\""},
      {"a..b", "invalid branch name \"a..b\": it contains \"..\""},
      {"../../etc/passwd", "invalid branch name \"../../etc/passwd\": it contains \"..\""},
      {"feat/x.lock", "invalid branch name \"feat/x.lock\": a component ends with \".lock\""},
      {"a.lock/b", "invalid branch name \"a.lock/b\": a component ends with \".lock\""},
      {"feat/", "invalid branch name \"feat/\": it begins or ends with \"/\""},
      {"/feat", "invalid branch name \"/feat\": it begins or ends with \"/\""},
      {"a//b", "invalid branch name \"a//b\": it contains \"//\""},
      {"a b", "invalid branch name \"a b\": it contains a blank"},
      {"a\tb", "invalid branch name \"a\\tb\": it contains a control character"},
      {"a\nb", "invalid branch name \"a\\nb\": it contains a control character"},
      {"a\x7f", "invalid branch name \"a\\x7f\": it contains a control character"},
      {"x@{1}", "invalid branch name \"x@{1}\": it contains \"@{\""},
      {"a~1", "invalid branch name \"a~1\": it contains \"~\""},
      {"a^", "invalid branch name \"a^\": it contains \"^\""},
      {"a:b", "invalid branch name \"a:b\": it contains \":\""},
      {"a?", "invalid branch name \"a?\": it contains \"?\""},
      {"a*", "invalid branch name \"a*\": it contains \"*\""},
      {"a[1", "invalid branch name \"a[1\": it contains \"[\""},
      {"a\\b", "invalid branch name \"a\\\\b\": it contains \"\\\\\""},
      {"x/.hidden", "invalid branch name \"x/.hidden\": a component begins with \".\""},
      {"x.", "invalid branch name \"x.\": it ends with \".\""},
  };
  // clang-format on
  for (const auto& c : refused) {
    auto r = ValidateBranchName(c.name);
    // ASSERT rather than EXPECT, because error() on the next line is meaningful only for a
    // refusal.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace zk::wire
