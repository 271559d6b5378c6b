/*
 * Runs ForTerminal over one table of inputs in both break modes, then feeds each expected result
 * back in to show that a second pass changes nothing. A row holds an input and its two results, so
 * adding a row covers Keep, Fold and the repeat pass at once.
 */
#include "base/terminal.h"

#include <gtest/gtest.h>

namespace zk::base {
namespace {

TEST(ForTerminal, ControlCharactersAreWrittenOut) {
  struct {
    // Rows fill these by position. The NUL row gives its length, 6, because a string built from
    // the bare literal would end at the NUL.
    std::string name, in, keep, fold;
    // clang-format off
  } cases[] = {
      {"plain text and UTF-8 stay", "fix café → ok", "fix café → ok", "fix café → ok"},
      {"line breaks", "one\ntwo\r\nthree", "one\ntwo\nthree", "one two three"},
      {"tab", "a\tb", "a\tb", "a b"},
      {"colour escape", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"window title (OSC, BEL)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07"},
      {"lone CR overwrites the line", "safe\rEVIL", "safe\\rEVIL", "safe\\rEVIL"},
      {"NUL, backspace, DEL", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f", "a\\x00b\\x08c\\x7f"},
      {"C1 CSI", "x\xc2\x9b" "2Jy", "x\\u009b2Jy", "x\\u009b2Jy"},
      {"bidi override", "ab\u202Edc", "ab\\u202edc", "ab\\u202edc"},
      {"bytes that are not UTF-8", "a\xff\x9b" "b", "a\uFFFD\uFFFDb", "a\uFFFD\uFFFDb"},
      {"empty", "", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(ForTerminal(c.in, Breaks::Keep), c.keep) << c.name;
    EXPECT_EQ(ForTerminal(c.in, Breaks::Fold), c.fold) << c.name;
    // What was made safe passes again unchanged.
    EXPECT_EQ(ForTerminal(c.keep, Breaks::Keep), c.keep) << c.name;
    EXPECT_EQ(ForTerminal(c.fold, Breaks::Fold), c.fold) << c.name;
  }
}

}  // namespace
}  // namespace zk::base
