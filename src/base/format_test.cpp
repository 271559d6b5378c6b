/*
 * Checks the formatting, quoting, number, duration, time, URL and HTTP date conversions by their
 * exact output. Expected values come from two places: records loaded from format_vectors.jsonl,
 * picked by a function label, and tables written in the tests for edge cases. A record holds its
 * arguments as the array "in" and either a result "out" or, for conversions that can fail, an
 * error text "err", which decides the branch a test takes. The tests share no objects, but the
 * local zone test changes the process-wide TZ variable and has to put it back before it ends.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strconv_internal.h"
#include "base/testvectors_test.h"
#include "base/text.h"

namespace zk::base {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testvectors::Text;

// A loop over an empty result checks nothing, so fn has to be spelled exactly as the label in the
// vector file, including details such as "(UTC)" or "(g,-1)".
std::vector<json> formatVectors(std::string_view fn) { return testvectors::Load("format_vectors.jsonl", fn); }

// One loop serves both the direct quoting functions and the %q verb, so the verb is held to the
// same kind of recorded output as Quote.
TEST(QuoteTest, MatchesReferenceVectors) {
  struct {
    // Serves twice: as the label that selects the records and as the name printed when a row
    // fails.
    const char* fn;
    // A plain function pointer is enough because the lambdas capture nothing. The wrappers give
    // calls of different shapes, such as Quote(s) and Sprintf("%.5q", s), one signature.
    std::string (*f)(std::string_view);
    // clang-format off
  } table[] = {
      {"strconv.Quote", [](std::string_view s) { return Quote(s); }},
      {"strconv.QuoteToASCII", [](std::string_view s) { return QuoteToASCII(s); }},
      {"fmt.%q", [](std::string_view s) { return Sprintf("%q", s); }},
      {"fmt.%.5q", [](std::string_view s) { return Sprintf("%.5q", s); }},
  };
  // clang-format on
  for (const auto& t : table) {
    for (const json& v : formatVectors(t.fn)) {
      EXPECT_EQ(t.f(Text(v["in"][0])), Text(v["out"])) << t.fn << " " << v.dump();
    }
  }
}

TEST(QuoteTest, PrintabilityMatchesReference) {
  for (const json& v : formatVectors("strconv.IsPrint(each rune)")) {
    std::string s = Text(v["in"][0]);
    std::vector<bool> got;
    // Each pass drops the bytes of one decoded rune, so the loop ends only if DecodeRune reports a
    // Size of at least 1 for non-empty input, malformed bytes included.
    for (std::string_view rest = s; !rest.empty();) {
      DecodedRune d = DecodeRune(rest);
      got.push_back(strconv_internal::IsPrint(d.Rune));
      rest.remove_prefix(d.Size);
    }
    // Comparing whole vectors also checks their length, so decoding the text into too many or too
    // few runes fails as well as a wrong verdict on one rune.
    EXPECT_EQ(got, v["out"].get<std::vector<bool>>()) << v.dump();
  }
}

TEST(QuoteTest, QuoteOfQuoteTabBackslashAndBell) {
  EXPECT_EQ(Sprintf("%q", "say \"hi\"\there\\\a"), R"("say \"hi\"\there\\\a")");
}

TEST(QuoteTest, UnassignedAndOutOfRangeRunes) {
  struct {
    std::string in, want;
    // clang-format off
  } cases[] = {
      {"\u0378", R"("\u0378")"},                            // unassigned
      {"\U0001F979", R"("\U0001f979")"},                    // assigned only after Unicode 13
      {"\U000E0001", R"("\U000e0001")"},                    // format character
      {"\U0010FFFF", R"("\U0010ffff")"},                    // noncharacter
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(UnquoteTest, MatchesReferenceVectors) {
  for (const json& v : formatVectors("strconv.Unquote")) {
    auto got = Unquote(Text(v["in"][0]));
    if (v.contains("err")) {
      // ASSERT leaves the test at once, so the next line does not ask a successful result for its
      // error.
      ASSERT_FALSE(got.has_value()) << v.dump();
      EXPECT_EQ(got.error().Message(), v["err"]);
    } else {
      ASSERT_TRUE(got.has_value()) << v.dump();
      EXPECT_EQ(*got, Text(v["out"])) << v.dump();
    }
  }
}

TEST(UnquoteTest, ReadsBackWhatQuoteWrites) {
  // The inputs cover what quoting must escape and undo: quotes and backslashes, control bytes,
  // bytes that are not UTF-8, an invisible direction mark, wide characters, and single quotes,
  // which need no escape inside double ones.
  for (std::string s : {std::string("a\"b\\c\td\a\x01\x7f"), std::string("\xff\xfe bytes"),
                        std::string("\u202e\u3000é😀"), std::string("'single'")}) {
    auto back = Unquote(Quote(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  for (const char* bad : {"'ab'", "\"a\nb\"", "`a`b`", "\"\\u12\"", "\"\\400\"", "\"\\'\"", "x"}) {
    EXPECT_FALSE(Unquote(bad).has_value()) << bad;
  }
  // The escape \' refused above within double quotes is valid within single ones.
  EXPECT_EQ(*Unquote("'\\''"), "'");
  // Backquoted text is taken raw, except that carriage returns are dropped: a, CR, LF, b reads
  // back as a, LF, b.
  EXPECT_EQ(*Unquote("`a\r\nb`"), "a\nb");
}

// Results are compared as text, so the number of digits, the exponent's form and the sign of zero
// all count, not just the numeric value.
TEST(FormatFloatTest, MatchesReferenceVectors) {
  struct {
    const char* fn;
    std::string (*f)(double);
    // clang-format off
  } table[] = {
      {"strconv.FormatFloat(g,-1)", [](double d) { return FormatFloat(d); }},
      {"fmt.%v(float64)", [](double d) { return Sprintf("%v", d); }},
      {"fmt.%.0f", [](double d) { return Sprintf("%.0f", d); }},
      {"fmt.%.2f", [](double d) { return Sprintf("%.2f", d); }},
      {"fmt.%.4f", [](double d) { return Sprintf("%.4f", d); }},
  };
  // clang-format on
  for (const auto& t : table) {
    for (const json& v : formatVectors(t.fn)) {
      EXPECT_EQ(t.f(v["in"][0].get<double>()), v["out"]) << t.fn << " " << v.dump();
    }
  }
}

// Precision -1 asks for the fewest digits that still identify the double. Otherwise it counts
// digits after the point for 'e' and 'f' but significant digits for 'g', so 1234.5678 with 'g' and
// 3 gives 1.23e+03. The row with 40 digits shows the binary value nearest to 1e-5, with no zeros
// filled in after the shortest digits.
TEST(FormatFloatTest, OtherFormats) {
  struct {
    double f;
    char fmt;
    int prec;
    const char* want;
    // clang-format off
  } cases[] = {
      {1234.5678, 'e', -1, "1.2345678e+03"}, {1234.5678, 'f', -1, "1234.5678"}, {1e21, 'f', -1, "1000000000000000000000"},
      {0.000123, 'E', 2, "1.23E-04"},        {1234.5678, 'g', 3, "1.23e+03"},  {0, 'e', -1, "0e+00"},
      {-2.5, 'g', -1, "-2.5"},               {std::numeric_limits<double>::infinity(), 'g', -1, "+Inf"},
      {std::nan(""), 'f', 2, "NaN"},         {1e300, 'e', 3, "1.000e+300"},
      {1e-5, 'f', 40, "0.0000100000000000000008180305391403130955"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.want) << c.f << c.fmt << c.prec;
  // A float32 argument prints its own shortest text; one too large for it is infinite.
  EXPECT_EQ(strconv_internal::FormatFloatBits(0.1f, 'g', -1, 32), "0.1");
  // 1e39 is an ordinary double but lies above the largest float, about 3.4e38, so the bit size 32
  // alone turns it into infinity.
  EXPECT_EQ(strconv_internal::FormatFloatBits(1e39, 'g', 3, 32), "+Inf");
}

TEST(SprintfTest, ListsAndRunesMatchReferenceVectors) {
  for (const json& v : formatVectors("fmt.%v")) {
    const json& in = v["in"][0];
    std::string got;
    // Has to come first: the branches below look at in[0], which a null or empty list does not
    // have. Both cases are expected to print as "[]".
    if (in.is_null() || in.empty()) {
      got = Sprintf("%v", std::vector<std::string>{});
    } else if (in[0].is_number()) {
      // The first element alone picks the C++ type for the whole list, so a record must not mix
      // numbers, strings and lists; get would throw on the odd element.
      got = Sprintf("%v", in.get<std::vector<int>>());
    } else if (in[0].is_array()) {
      // Nested lists go through Arg's vector constructor twice, once for the outer list and once
      // for each inner one.
      got = Sprintf("%v", in.get<std::vector<std::vector<std::string>>>());
    } else {
      got = Sprintf("%v", in.get<std::vector<std::string>>());
    }
    EXPECT_EQ(got, v["out"]) << v.dump();
  }
  for (const json& v : formatVectors("fmt.%U")) {
    const json& in = v["in"][0];
    char32_t r;
    // The vectors give a rune either as a number or as text. A number can also express values that
    // no valid text holds; from text, the first rune is taken.
    if (in.is_number()) {
      r = in.get<char32_t>();
    } else {
      r = DecodeRune(in.get<std::string>()).Rune;
    }
    // The Rune wrapper makes the argument a rune to Arg; a bare char32_t would match the
    // constructor for unsigned integers.
    EXPECT_EQ(Sprintf("%U", Rune{r}), v["out"]) << v.dump();
  }
}

// Width counts characters, not bytes, so "%8s" puts six blanks before the two characters of "日本".
// On a list, flags and width apply to each element: "%-6v" on [1 2] pads both numbers and leaves
// the brackets alone. A width taken by * from an argument that is no integer prints BADWIDTH, and
// formatting goes on with the next argument.
TEST(SprintfTest, VerbsFlagsAndErrorTexts) {
  // For "%.80q" the precision cuts the text before it is quoted: 80 of the 90 x remain, so the
  // quote and tab at the end drop out and the result is 82 characters long.
  const std::string long_text = std::string(90, 'x') + "\"\t";
  struct {
    const char* format;
    // Elements become Args implicitly, so the literal's C++ type picks the kind: 'x' is a rune, 5
    // an int, 1.5 a float64, 0.1f a float32 and 90s a duration. Changing a literal's type changes
    // which verbs accept it.
    std::vector<Arg> args;
    // The sign counts towards a zero-padded width, so -42 in "%08d" is "-0000042", while precision
    // counts digits alone, so -7 in "%6.3d" is "-007" padded to six. Rounding works on the exact
    // binary value with ties to even: 0.25 gives "0.2", but 0.05, stored slightly above its
    // decimal text, gives "0.1".
    std::string want;
    // clang-format off
  } cases[] = {
      // integers
      {"%d", {42}, "42"},
      {"%02d", {5}, "05"},
      {"%02d", {-5}, "-5"},
      {"%08d", {-42}, "-0000042"},
      {"%+08d", {42}, "+0000042"},
      {"%-08d|", {42}, "42      |"},
      {"%.3d", {7}, "007"},
      {"%6.3d|", {-7}, "  -007|"},
      {"%.0d|", {0}, "|"},
      {"%+d % d", {5, 5}, "+5  5"},
      {"%04o %04o %#o %o", {0600, 0755, 8, 0}, "0600 0755 010 0"},
      {"%x %X %#x %x", {255, 255, 255, -255}, "ff FF 0xff -ff"},
      {"%x", {std::numeric_limits<uint64_t>::max()}, "ffffffffffffffff"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%b %O", {5, 8}, "101 0o10"},
      {"%-5d|", {3}, "3    |"},
      {"%*d|%-*d|", {5, 3, 4, 3}, "    3|3   |"},
      {"%*d", {"x", 3}, "%!(BADWIDTH)3"},
      {"%v", {static_cast<uint8_t>(200)}, "200"},
      // runes
      {"%c%c %q %q %q", {'A', Rune{U'é'}, 'x', '\'', Rune{7}}, "Aé 'x' '\\'' '\\a'"},
      {"%U %#U", {Rune{0x1F600}, 'x'}, "U+1F600 U+0078 'x'"},
      {"%d %v", {'x', 'x'}, "120 120"},
      {"%c", {0x110000}, "\uFFFD"},
      // strings
      {"%-8s|%8s|", {"ab", "日本"}, "ab      |      日本|"},
      {"%05s", {"ab"}, "000ab"},
      {"%.3s|%.2s|%-4.1s|", {"日本語ab", "abc", "xyz"}, "日本語|ab|x   |"},
      {"%x|% x|%#x|%X", {"hi", "hi", "hi", "\xff"}, "6869|68 69|0x6869|FF"},
      {"%x|%8x|", {"", ""}, "|        |"},
      {"%.80q", {long_text}, "\"" + std::string(80, 'x') + "\""},
      {"%.0q %q %5q", {"abc", "", "a"}, R"("" ""   "a")"},
      {"%+q %#q %#q", {"é", "ab", "a`b"}, R"("\u00e9" `ab` "a`b")"},
      {"%.3v", {"abcdef"}, "abc"},
      // booleans
      {"%t %v %5t|", {true, false, true}, "true false  true|"},
      // floats
      {"%5.2f|%08.3f|%010.2f", {3.14159, -3.14159, -1.5}, " 3.14|-003.142|-000001.50"},
      {"%e %E %6.1e %.2e %G", {1234.5678, 0.0, 123456.0, 9.999, 1e-10}, "1.234568e+03 0.000000E+00 1.2e+05 1.00e+01 1E-10"},
      {"%g %g %g", {1e21, 100000.0, 1000000.0}, "1e+21 100000 1e+06"},
      {"%.3g %.3g %.3g %.10g", {1234.5678, 0.0001234, 100.0, 0.5}, "1.23e+03 0.000123 100 0.5"},
      {"%.1f %.1f %.0f %.0f", {0.05, 0.25, 0.5, -0.5}, "0.1 0.2 0 -0"},
      {"%v %v %v %v %v", {123456.0, 1234567.0, 0.0001, 0.00001, -0.0}, "123456 1.234567e+06 0.0001 1e-05 -0"},
      {"%v %v %v", {0.1f, 16777216.0f, 3.4e38f}, "0.1 1.6777216e+07 3.4e+38"},
      {"%6.2f|%v %v", {std::numeric_limits<double>::infinity(), std::nan(""), -std::numeric_limits<double>::infinity()},
       "  +Inf|NaN -Inf"},
      {"%+v %+v %+.1f % .1f %6.2v|", {5, 1.5, 1.5, 1.5, 3.14159}, "5 1.5 +1.5  1.5    3.1|"},
      {"%.*f", {2, 3.14159}, "3.14"},
      // lists, maps, durations
      {"%v %v", {std::vector<int>{}, std::vector<std::string>{""}}, "[] []"},
      {"%q", {std::vector<std::string>{"a", "b"}}, R"(["a" "b"])"},
      {"%d|%-6v|", {std::vector<int>{1, 2}, std::vector<int>{1, 2}}, "[1 2]|[1      2     ]|"},
      {"%x %s %v", {std::vector<uint8_t>{1, 171}, std::vector<uint8_t>{'h', 'i'}, std::vector<uint8_t>{1, 2}}, "01ab hi [1 2]"},
      {"%v", {std::map<std::string, int>{{"b", 2}, {"a", 1}}}, "map[a:1 b:2]"},
      {"%v %d %s %q", {90s, 90s, 1500ms, 500ms}, "1m30s 90000000000 1.5s \"500ms\""},
      {"%v", {std::optional<int>{}}, "<nil>"},
      {"%v", {std::optional<int>{7}}, "7"},
      // type names
      {"%T %T %T %T %T %T", {"x", 3, 1.5, true, Arg(), std::vector<std::string>{"a"}},
       "string int float64 bool <nil> []string"},
      {"%T %T %T", {std::vector<uint8_t>{1}, std::map<std::string, int>{{"a", 1}}, 1s},
       "[]uint8 map[string]int time.Duration"},
      {"%T", {Arg(1).WithType("*store.Task")}, "*store.Task"},
      {"%T %T %.4T", {std::vector<std::string>{}, std::map<std::string, int64_t>{}, std::vector<int>{}}, "[]string map[string]int []in"},
      // percent, bad verbs, missing and extra arguments
      {"%% 100%% sure", {}, "% 100% sure"},
      {"%d", {"hi"}, "%!d(string=hi)"},
      {"%s", {}, "%!s(MISSING)"},
      {"%d %s", {1}, "1 %!s(MISSING)"},
      {"%d", {1, 3}, "1%!(EXTRA int=3)"},
      {"%d", {1, "a", Arg()}, "1%!(EXTRA string=a, <nil>)"},
      {"%z %s %d", {3, 3, 1.5}, "%!z(int=3) %!s(int=3) %!d(float64=1.5)"},
      {"%s %v %s %d", {Arg(), Arg(), true, true}, "%!s(<nil>) <nil> %!s(bool=true) %!d(bool=true)"},
      {"%s", {std::vector<int>{1}}, "[%!s(int=1)]"},
      {"%f", {1s}, "%!f(time.Duration=1000000000)"},
      {"%!|end%", {}, "%!!(MISSING)|end%!(NOVERB)"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(SprintfArgs(c.format, c.args), c.want) << c.format;
}

TEST(SprintfTest, ErrorsPrintTheirText) {
  // The message contains quotes so that %q, which must escape them, can be told from the three
  // verbs that print the text as it is.
  Error e = NewError("disk \"full\"");
  EXPECT_EQ(Sprintf("%v|%s|%q|%w", e, e, e, e), R"(disk "full"|disk "full"|"disk \"full\""|disk "full")");
  // An empty Error acts as a nil argument: %v prints "<nil>", and a wrong verb reports "<nil>"
  // without the type= part other values get.
  EXPECT_EQ(Sprintf("%v %d", Error(), Error()), "<nil> %!d(<nil>)");
}

TEST(ErrorfTest, WrapsEveryPercentW) {
  Error x = NewError("x"), y = NewError("y");
  Error one = Errorf("load %s: %w", "defs", x);
  EXPECT_EQ(one.Message(), "load defs: x");
  // Is looks for x itself and not for its text, which shows that Errorf kept the error and did not
  // merely copy its message.
  EXPECT_TRUE(Is(one, x));
  Error two = Errorf("a: %w, b: %w", x, y);
  EXPECT_EQ(two.Message(), "a: x, b: y");
  EXPECT_TRUE(Is(two, x));
  // Both wrapped errors have to be found, so the result must keep every %w argument and not just
  // the first or the last.
  EXPECT_TRUE(Is(two, y));
  // %v prints the text without keeping identity.
  EXPECT_FALSE(Is(Errorf("c: %v", x), x));
  // With nothing to wrap, %w falls back to the bad verb text. Errorf still returns an error that
  // carries the rest of the message.
  EXPECT_EQ(Errorf("x: %w", Error()).Message(), "x: %!w(<nil>)");
  EXPECT_EQ(Errorf("x: %w", "s").Message(), "x: %!w(string=s)");
}

TEST(DurationTest, FormatMatchesReferenceVectors) {
  for (const json& v : formatVectors("time.Duration.String")) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(v["in"][0].get<int64_t>())), v["out"]) << v.dump();
  }
  // The smallest int64 has no positive counterpart, so simply negating it to print the magnitude
  // would overflow. The text also shows that hours are the largest unit, with no days.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())), "-2562047h47m16.854775808s");
}

TEST(DurationTest, ParseMatchesReferenceVectors) {
  for (const json& v : formatVectors("time.ParseDuration")) {
    auto got = ParseDuration(v["in"][0].get<std::string>());
    if (v.contains("err")) {
      ASSERT_FALSE(got.has_value()) << v.dump();
      EXPECT_EQ(got.error().Message(), v["err"]);
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << v.dump() << got.error().Message();
      EXPECT_EQ(got->count(), v["out"].get<int64_t>()) << v.dump();
    }
  }
  // Texts written by FormatDuration read back to the same value.
  for (std::chrono::nanoseconds d :
       std::vector<std::chrono::nanoseconds>{90s, 26h, 500ms, std::chrono::nanoseconds(1234567)}) {
    // The values exercise different units: 90s splits into minutes and seconds, 26h exceeds a day,
    // and 1234567ns needs a fraction.
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

TEST(NumberTest, AtoiAndParseBoolMatchReferenceVectors) {
  for (const json& v : formatVectors("strconv.Atoi")) {
    auto got = Atoi(v["in"][0].get<std::string>());
    if (v.contains("err")) {
      ASSERT_FALSE(got.has_value()) << v.dump();
      EXPECT_EQ(got.error().Message(), v["err"]);
    } else {
      ASSERT_TRUE(got.has_value()) << v.dump();
      EXPECT_EQ(*got, v["out"].get<int64_t>());
    }
  }
  // The negative range reaches one further than the positive, so 9223372036854775808 is accepted
  // with a minus sign and refused without one. An implementation that parses the digits as int64
  // and then negates would fail here.
  EXPECT_EQ(*Atoi("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(Atoi("9223372036854775808").has_value());
  // A sign without digits is an error, not zero.
  EXPECT_FALSE(Atoi("-").has_value());
  for (const json& v : formatVectors("strconv.ParseBool")) {
    auto got = ParseBool(v["in"][0].get<std::string>());
    if (v.contains("err")) {
      ASSERT_FALSE(got.has_value()) << v.dump();
      EXPECT_EQ(got.error().Message(), v["err"]);
    } else {
      ASSERT_TRUE(got.has_value()) << v.dump();
      EXPECT_EQ(*got, v["out"].get<bool>());
    }
  }
}

TEST(NumberTest, ParseFloatReadsAsGoDoes) {
  // The expected values are exact in binary, so they can be compared with ==. The last is a
  // hexadecimal float: 1 times 2 to the power -2, or 0.25.
  const std::pair<std::string, double> good[] = {{"1.5", 1.5}, {"-0.25", -0.25}, {"1e3", 1000}, {"0x1p-2", 0.25}};
  for (const auto& [in, want] : good) {
    auto got = ParseFloat(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // If parsing fails, value_or yields 0, which is neither NaN nor infinite, so a refusal fails the
  // check as well.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value_or(0)));
  EXPECT_TRUE(std::isinf(ParseFloat("-Inf").value_or(0)));
  // The whole text must be a number; the valid prefix "0.5" does not count, and the error quotes
  // the full input.
  auto bad = ParseFloat("0.5x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "strconv.ParseFloat: parsing \"0.5x\": invalid syntax");
  // 1e400 exceeds the largest double, about 1.8e308. That is reported as out of range and not
  // returned as infinity, although a spelled-out "-Inf" is accepted above.
  auto huge = ParseFloat("1e400");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(TimeTest, FormatsMatchReferenceVectors) {
  // The JSON number converts implicitly to the function's parameter type, so no get is needed
  // here.
  for (const json& v : formatVectors("time.RFC3339(UTC)")) EXPECT_EQ(FormatRFC3339(v["in"][0]), v["out"]);
  for (const json& v : formatVectors("time.RFC3339Nano(UTC)")) EXPECT_EQ(FormatRFC3339Nano(v["in"][0], 0), v["out"]);
  for (const json& v : formatVectors("time.RFC1123Z(UTC)")) EXPECT_EQ(FormatRFC1123Z(v["in"][0]), v["out"]);
  for (const json& v : formatVectors("log prefix 2006/01/02 15:04:05 (UTC)")) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(v["in"][0].get<int64_t>()));
    EXPECT_EQ(FormatLogTime(t, true), v["out"]);
  }
  // Trailing zeros of the fraction are dropped: 120000000 ns prints as ".12", and the vectors
  // above, with 0 ns, print no fraction.
  EXPECT_EQ(FormatRFC3339Nano(1746100800, 120000000), "2025-05-01T12:00:00.12Z");
  // Negative nanoseconds borrow from the seconds: 0 s and -1 ns becomes second -1 with 999999999
  // ns.
  EXPECT_EQ(FormatRFC3339Nano(0, -1), "1969-12-31T23:59:59.999999999Z");
  // Exactly one day before the epoch must give midnight of the day before, which tests that
  // negative seconds are split into days by rounding down.
  EXPECT_EQ(FormatRFC3339(-86400), "1969-12-31T00:00:00Z");
}

// In a POSIX TZ string the offset counts westward, opposite to the printed sign: "CET-1" lies one
// hour east and "<-0330>3:30" prints -0330. The CET rule switches on the last Sundays of March and
// October, so 1 May falls in summer time, +0200. The instant 1735689599 is the last second of 2024
// in UTC, so zones to the east already show 2025.
TEST(TimeTest, RFC1123InTheLocalZone) {
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned. The pointer itself is used
  // later only to tell whether TZ was set.
  std::string was = saved ? saved : "";
  // clang-format off
  struct Case { const char* tz; int64_t unix; const char* want; } cases[] = {
      {"UTC0",                       1746100800, "Thu, 01 May 2025 12:00:00 +0000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1746100800, "Thu, 01 May 2025 14:00:00 +0200"},
      {"<-0330>3:30",                1746100800, "Thu, 01 May 2025 08:30:00 -0330"},
      {"<+0545>-5:45",               1735689599, "Wed, 01 Jan 2025 05:44:59 +0545"},
  };
  // clang-format on
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed variable now; without it, conversions may go on using
    // the previous zone.
    tzset();
    // EXPECT, not ASSERT, so that a mismatch still lets the test run on to the code that restores
    // TZ.
    EXPECT_EQ(FormatRFC1123ZLocal(c.unix), c.want) << c.tz;
  }
  // The zone's abbreviation stands where the offset stood.
  struct Named {
    const char* tz;
    int64_t unix;
    const char* want;
  } named[] = {
      {"UTC0", 1746100800, "Thu, 01 May 2025 12:00:00 UTC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1746100800, "Thu, 01 May 2025 14:00:00 CEST"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1735689599, "Wed, 01 Jan 2025 00:59:59 CET"},
  };
  for (const Named& c : named) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatRFC1123Local(c.unix), c.want) << c.tz;
  }
  // An unset TZ has to be unset again: an empty value would not select the system's default zone
  // as an absent one does.
  if (saved) {
    setenv("TZ", was.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The restored value also needs tzset, or later tests in this process could still run in the
  // last zone of the table.
  tzset();
}

TEST(TimeTest, ParseRFC3339) {
  struct {
    const char* in;
    // Seconds since the epoch in UTC: 14:30 at +02:30 is 12:00 UTC, the same 1746100800 as the
    // first row. A fraction is cut off, not rounded, so .999 stays in the same second.
    int64_t want;
    // Null marks a text that must parse; otherwise want is ignored and the message must match
    // exactly. The message quotes the input left over and the layout part it failed on. The year
    // takes four characters before checking them, so "20x5-05-01..." reports the rest from
    // "-05-01" on.
    const char* err;
    // clang-format off
  } cases[] = {
      {"2025-05-01T12:00:00Z", 1746100800, nullptr},
      {"2025-05-01T12:00:00.999Z", 1746100800, nullptr},
      {"2025-05-01T14:30:00+02:30", 1746100800, nullptr},
      {"1969-12-31T23:59:59Z", -1, nullptr},
      {"2025-05-01", 0, R"(parsing time "2025-05-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2025-13-01T00:00:00Z", 0, R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
      {"2025-02-30T00:00:00Z", 0, R"(parsing time "2025-02-30T00:00:00Z": day out of range)"},
      {"2025-05-01T12:00:00Zjunk", 0, R"(parsing time "2025-05-01T12:00:00Zjunk": extra text: "junk")"},
      {"2025-05-01T12:00:00", 0, R"(parsing time "2025-05-01T12:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"x", 0, R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"20x5-05-01T12:00:00Z", 0, R"(parsing time "20x5-05-01T12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "-05-01T12:00:00Z" as "2006")"},
      // Seconds without digits are refused, though a fraction follows.
      {"2025-05-01T12:00:.5Z", 0, R"(parsing time "2025-05-01T12:00:.5Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".5Z" as "05")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// The offset and the fraction survive a round trip; offset 0 writes "Z".
TEST(TimeTest, ZonedRFC3339KeepsOffsetAndFraction) {
  struct {
    const char* in;
    // The instant is kept in UTC and apart from the offset. The fraction holds nine digits, so the
    // tenth digit of .1234567891 is dropped, and .25 becomes 250000000.
    int64_t unix, nanos;
    // Seconds east of UTC: +02:30 is 2.5 * 3600 = 9000 and -05:00 is -18000.
    int32_t offset;
    const char* plain;
    const char* nano;
  } cases[] = {
      {"2025-05-01T14:30:00+02:30", 1746100800, 0, 9000, "2025-05-01T14:30:00+02:30", "2025-05-01T14:30:00+02:30"},
      {"2025-05-01T07:00:00.25-05:00", 1746100800, 250000000, -18000, "2025-05-01T07:00:00-05:00",
       "2025-05-01T07:00:00.25-05:00"},
      {"2025-05-01T12:00:00+00:00", 1746100800, 0, 0, "2025-05-01T12:00:00Z", "2025-05-01T12:00:00Z"},
      {"2025-05-01T12:00:00.1234567891Z", 1746100800, 123456789, 0, "2025-05-01T12:00:00Z",
       "2025-05-01T12:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339Zoned(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix, c.unix) << c.in;
    EXPECT_EQ(t->Nanos, c.nanos) << c.in;
    EXPECT_EQ(t->Offset, c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339Zoned(*t), c.plain) << c.in;
    // The second argument asks for the fraction, which the call above leaves out.
    EXPECT_EQ(FormatRFC3339Zoned(*t, true), c.nano) << c.in;
  }
  EXPECT_FALSE(ParseRFC3339Zoned("2025-05-01").has_value());
}

TEST(URLTest, EscapesMatchReferenceVectors) {
  // Text is applied to the input alone; the escaped result is compared directly with the JSON
  // string.
  for (const json& v : formatVectors("url.PathEscape")) EXPECT_EQ(PathEscape(Text(v["in"][0])), v["out"]) << v.dump();
  for (const json& v : formatVectors("url.QueryEscape")) EXPECT_EQ(QueryEscape(Text(v["in"][0])), v["out"]) << v.dump();
}

TEST(Format, HTTPTime) {
  EXPECT_EQ(FormatHTTPTime(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The three forms name the same instant. The second has a two-digit year, where 06 means 2006;
  // the third carries no zone and is read as UTC.
  for (const char* in :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    // A refused text turns into -1, which cannot equal the expected time, so the failure shows up
    // without reading a missing value.
    EXPECT_EQ(ParseHTTPTime(in).value_or(-1), 1136214245) << in;
  }
  EXPECT_FALSE(ParseHTTPTime("yesterday").has_value());
  EXPECT_FALSE(ParseHTTPTime("Mon, 02 Jan 2006 15:04:05 GMT junk").has_value());
}

// How the three HTTP date forms read, case by case: stricter than a C
// library's strptime in places, more lenient in others.
TEST(Format, HTTPTimeReadsAsGoDoes) {
  // Other expected times can be derived from this one: hour 5 instead of 15 is 36000 seconds less,
  // 1136178245, and 12 January is ten days or 864000 seconds more, 1137078245. The PST row expects
  // the value unchanged, where applying that zone would add eight hours.
  const int64_t kGo = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
  struct Case {
    std::string in;
    // nullopt means the text must be refused. As the parser's result is compared whole, one check
    // covers both refusal and value, and a refusal cannot pass for a time of 0 or -1.
    std::optional<int64_t> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"mon, 02 JAN 2006 15:04:05 GMT",      kGo},         // names in either case
      {"Mon,  02 Jan 2006   15:04:05 GMT",   kGo},         // a blank takes a run of blanks
      {"Mon, 02 Jan 2006 15:04:05.123 GMT",  kGo},         // a fraction the layout does not name
      {"Mon, 02 Jan 2006 5:04:05 GMT",       1136178245},  // the hour takes one digit
      {"Tue, 02 Jan 2006 15:04:05 GMT",      kGo},         // the weekday is not checked
      {"Thu, 29 Feb 2024 00:00:00 GMT",      1709164800},
      {"Monday, 02-Jan-06 15:04:05 UTC",     kGo},
      {"Monday, 02-Jan-06 15:04:05 PST",     kGo},         // a zone name only labels the UTC reading
      {"Monday, 02-Jan-06 15:04:05 GMT+3",   kGo},
      {"Mon Jan 2 15:04:05 2006",            kGo},
      {"Mon Jan 12 15:04:05 2006",           1137078245},
      {"Monday, 02 Jan 2006 15:04:05 GMT",   std::nullopt},  // a long name where the short one goes
      {"Mon, 02-Jan-06 15:04:05 GMT",        std::nullopt},  // and the other way round
      {"Mon, 2 Jan 2006 15:04:05 GMT",       std::nullopt},  // the day takes two digits
      {"Mon, 02 January 2006 15:04:05 GMT",  std::nullopt},
      {"Mon, 02 Jan 06 15:04:05 GMT",        std::nullopt},
      {"Mon, 02 Jan 2006 15:4:05 GMT",       std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 gmt",      std::nullopt},
      {"Mon,02 Jan 2006 15:04:05 GMT",       std::nullopt},
      {"Wed, 29 Feb 2023 00:00:00 GMT",      std::nullopt},  // the day is checked against its month
      {"Mon, 00 Jan 2006 15:04:05 GMT",      std::nullopt},
      {"Mon, 02 Jan 2006 24:00:00 GMT",      std::nullopt},
      {"Mon, 02 Jan 2006 15:60:05 GMT",      std::nullopt},
      {"Mon, 02 Jan 2006 15:04:60 GMT",      std::nullopt},
      {"Monday, 02-Jan-06 15:04:05 Pacific", std::nullopt},
      {"Monday, 02-Jan-06 15:04:05",         std::nullopt},
      {" Mon, 02 Jan 2006 15:04:05 GMT",     std::nullopt},
      {"",                                   std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPTime(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zk::base
