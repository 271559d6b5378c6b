/*
 * Checks the text helpers against recorded vectors from text_vectors.jsonl and against tables of
 * hand-written cases. A vector test picks its lines by the recorded function name, and Load
 * reports a failure when a name matches nothing, so a misspelt name cannot pass unnoticed. Vector
 * texts that may hold bytes outside UTF-8 go through Text before use. Failure messages carry the
 * whole vector or the input, which identifies the case inside a loop.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testvectors_test.h"

namespace zk::base {
namespace {

using nlohmann::json;

using testvectors::Text;

std::vector<json> textVectors(std::string_view fn) { return testvectors::Load("text_vectors.jsonl", fn); }

// Splits with the DecodeRune under test, so a decoding error can also show up in the IsPrint
// vectors. An invalid byte yields U+FFFD.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    out.push_back(d.Rune);
    s.remove_prefix(d.Size);
  }
  return out;
}

TEST(TextTest, TrimSpace) {
  for (const json& v : textVectors("strings.TrimSpace")) {
    EXPECT_EQ(TrimSpace(Text(v["in"][0])), Text(v["out"])) << v.dump();
  }
  for (const json& v : textVectors("strings.TrimLeftFunc(IsSpace)")) {
    EXPECT_EQ(TrimLeftSpace(Text(v["in"][0])), Text(v["out"])) << v.dump();
  }
  for (const json& v : textVectors("strings.TrimRightFunc(IsSpace)")) {
    EXPECT_EQ(TrimRightSpace(Text(v["in"][0])), Text(v["out"])) << v.dump();
  }
}

TEST(TextTest, ToLower) {
  for (const json& v : textVectors("strings.ToLower")) {
    EXPECT_EQ(ToLower(Text(v["in"][0])), Text(v["out"])) << v.dump();
  }
}

TEST(TextTest, EqualFold) {
  for (const json& v : textVectors("strings.EqualFold")) {
    std::string a = Text(v["in"][0]), b = Text(v["in"][1]);
    EXPECT_EQ(EqualFold(a, b), v["out"].get<bool>()) << v.dump();
    // Equality does not depend on the order of its arguments, so the same answer must hold when
    // they are swapped. This exercises both sides of the comparison with different byte lengths.
    EXPECT_EQ(EqualFold(b, a), v["out"].get<bool>()) << v.dump();
  }
}

TEST(TextTest, SimpleFoldOrbit) {
  for (const json& v : textVectors("unicode.SimpleFold orbit")) {
    char32_t start = DecodeRune(Text(v["in"][0])).Rune;
    std::vector<std::string> orbit;
    // The recorded orbit leaves out its starting character: from 'k' it is U+212A, then 'K'. The
    // limit of 10 turns an orbit that never returns to start into a mismatch instead of an endless
    // loop.
    for (char32_t r = SimpleFold(start); r != start && orbit.size() < 10; r = SimpleFold(r))
      orbit.push_back(EncodeRune(r));
    EXPECT_EQ(orbit, v["out"].get<std::vector<std::string>>()) << v.dump();
  }
}

TEST(TextTest, IsPrintOfEachRune) {
  for (const json& v : textVectors("strconv.IsPrint(each rune)")) {
    std::vector<bool> got;
    // One flag per character, in order, to match the recorded list of booleans.
    for (char32_t r : runes(Text(v["in"][0]))) got.push_back(IsPrint(r));
    EXPECT_EQ(got, v["out"].get<std::vector<bool>>()) << v.dump();
  }
}

TEST(TextTest, CharacterClasses) {
  for (const json& v : textVectors("unicode classes")) {
    // These vectors give the code point as a number, so they can also name values that have no
    // UTF-8 form.
    auto r = v["in"][0].get<char32_t>();
    const json& want = v["out"];
    EXPECT_EQ(IsPrint(r), want["print"].get<bool>()) << v.dump();
    EXPECT_EQ(IsGraphic(r), want["graphic"].get<bool>()) << v.dump();
    EXPECT_EQ(IsSpace(r), want["space"].get<bool>()) << v.dump();
    EXPECT_EQ(IsFormatChar(r), want["cf"].get<bool>()) << v.dump();
  }
}

TEST(TextTest, LettersAndDigits) {
  struct Case {
    char32_t r;
    // The two flags are independent, and both are false for numbers outside Nd, such as U+00B2.
    // U+FFFD is a symbol, and the surrogate 0xD800 has an empty category mask, so neither is a
    // letter or a digit.
    bool letter, digit;
  };
  // clang-format off
  const Case cases[] = {
      {'a', true, false},    {'Z', true, false},    {'7', false, true},     {'_', false, false},
      {'-', false, false},   {' ', false, false},   {0xE9, true, false},    // é
      {0x4E2D, true, false},  // a CJK ideograph (Lo)
      {0x02B0, true, false},  // a modifier letter (Lm)
      {0x0663, false, true},  // ARABIC-INDIC DIGIT THREE
      {0x00B2, false, false},  // SUPERSCRIPT TWO is No, not Nd
      {0x2167, false, false},  // ROMAN NUMERAL EIGHT is Nl
      {0x0301, false, false},  // a combining mark
      {kRuneError, false, false}, {0xD800, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The cast makes the message show a hexadecimal number; C++20 deletes the output of char32_t
    // to a narrow stream.
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsDigit(c.r), c.digit) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(TextTest, DecodeRune) {
  struct Case {
    // A std::string with an explicit length lets a row begin with NUL, which is an ordinary
    // character of size 1.
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // clang-format off
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0x", 2), 0, 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x80\xAE", 0x202E, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD
      {"\x80", kRuneError, 1},          // stray continuation
      {"\xC0\x80", kRuneError, 1},      // overlong NUL
      {"\xE0\x80\xAF", kRuneError, 1},  // overlong
      {"\xED\xA0\x80", kRuneError, 1},  // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE6\x97", kRuneError, 1},          // truncated
      {"\xE6\x97x", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.Rune, c.rune) << testing::PrintToString(c.in);
    // Size has to be checked as well, since the rune alone cannot tell a real U+FFFD (3 bytes)
    // from an invalid byte (1).
    EXPECT_EQ(d.Size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(TextTest, DecodeLastRune) {
  struct Case {
    // The last three rows end in an invalid byte in different ways: a lead byte with nothing after
    // it, continuation bytes behind an ASCII letter, and five continuation bytes, where the
    // four-byte search window holds no lead byte at all.
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // clang-format off
  const Case cases[] = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3\xA9\xC3", kRuneError, 1},
      {"x\x98\x80", kRuneError, 1},
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    DecodedRune d = DecodeLastRune(c.in);
    EXPECT_EQ(d.Rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.Size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(TextTest, EncodeAndCount) {
  // These four values need one, two, three and four bytes, so each branch of AppendRune is taken.
  EXPECT_EQ(EncodeRune('a'), "a");
  EXPECT_EQ(EncodeRune(0xE9), "\xC3\xA9");
  EXPECT_EQ(EncodeRune(0x202E), "\xE2\x80\xAE");
  EXPECT_EQ(EncodeRune(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeRune(0x110000), "\xEF\xBF\xBD");

  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  // A lead byte at the end of the text is truncated, and so invalid.
  EXPECT_FALSE(ValidUTF8("a\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));

  EXPECT_EQ(RuneCount("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  // E6 97 begins a three-byte form that 'x' breaks off, so E6, 97, 'x' and FF count as four.
  EXPECT_EQ(RuneCount("\xE6\x97x\xFF"), 4u);  // each invalid byte is one

  // Two invalid bytes give two replacements here, where ToValidUTF8Runs would write one.
  EXPECT_EQ(ToValidUTF8("a\xE6\x97z\xC3\xA9"), "a\xEF\xBF\xBD\xEF\xBF\xBDz\xC3\xA9");
}

// One replacement per run of invalid bytes, a
// surrogate's encoding and an overlong form included.
TEST(TextTest, ToValidUTF8Runs) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xE6\x97z", "a" + fffd + "z"},
      {"\xFF\xFE\xFD", fffd},
      {"\xFF"
       "a\xFF",
       fffd + "a" + fffd},
      {"x\xED\xA0\x80y", "x" + fffd + "y"},
      {"\xC0\xAF\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8Runs(c.in, "\xEF\xBF\xBD"), c.want) << c.in;
  // The literal is split because a hex escape takes in every hex digit after it, so "\xFFb" would
  // not be FF followed by 'b'. A replacement other than U+FFFD shows that the argument is used.
  EXPECT_EQ(ToValidUTF8Runs("a\xFF\xFF"
                            "b",
                            "?"),
            "a?b");
}

TEST(TextTest, CutAtByteLimit) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // With two smiles and a limit of 7, the second would end at byte 8, so the result stops at 4.
  // With a limit of 3 not even the first fits, and the result is empty.
  const std::string e = "\xC3\xA9";              // 2 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  // clang-format off
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a" + e, 2, "a"},
      {"a" + e, 3, "a" + e},
      {smile + smile, 7, smile},
      {smile + smile, 3, ""},
      {"ab\xE6\x97" "c", 3, "ab\xE6"},  // invalid bytes stand alone
      {"a\x80\x80", 2, "a\x80"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(CutAtByteLimit(c.in, c.n), c.want) << testing::PrintToString(c.in) << " " << c.n;
  }
}

TEST(TextTest, JoinStrings) {
  struct Case {
    std::vector<std::string> items;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c"}, "a, b, c"},
      {{"", "a", ""}, ", a, "},  // empty items keep their separators
  };
  // clang-format on
  for (const Case& c : cases) {
    // The separator has two characters, so a row would also show one that was cut short or written
    // at an end.
    EXPECT_EQ(JoinStrings(c.items, ", "), c.want) << testing::PrintToString(c.items);
  }
}

TEST(TextTest, Fields) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // clang-format off
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  a  b\tc\r\nd  ", {"a", "b", "c", "d"}},
      {"a\u00a0b\u2003c\u0085d", {"a", "b", "c", "d"}},  // Unicode white space separates too
      {"a\u200bb", {"a\u200bb"}},                          // a zero-width space is no white space
      {"\xff x\x80", {"\xff", "x\x80"}},                  // invalid bytes belong to their field
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Fields returns views into c.in, which lives on through the loop; the copies make them
    // comparable with want.
    for (std::string_view f : Fields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

TEST(TextTest, HTMLEscape) {
  // The input ends in an entity that is already escaped. Its ampersand is escaped again, giving
  // &amp;amp;, because HTMLEscape takes its input as plain text.
  EXPECT_EQ(HTMLEscape(R"(</script><a href="x" onclick='y'>&amp;)"),
            "&lt;/script&gt;&lt;a href=&#34;x&#34; onclick=&#39;y&#39;&gt;&amp;amp;");
  // The dash takes several bytes in UTF-8, none of which may be altered.
  EXPECT_EQ(HTMLEscape("plain — text"), "plain — text");
}

TEST(TextTest, TextLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The rows tell an empty text, which has no lines, from a lone newline, which ends one empty
  // line. Two newlines at the end of the text leave one empty line.
  const std::vector<Case> cases = {
      {"", {}}, {"\n", {""}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\n\nb", {"a", "", "b"}}, {"a\nb\n\n", {"a", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(TextLines(c.text), c.want) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace zk::base
