/*
 * Runs parseGoSource over small Go sources held in string literals and compares what it collects,
 * or the full error text with its line and column. Two helpers of the automatic-land scan are
 * tested as well: the search for directives and risky imports, and the lookup of one trimmed
 * source line. Apart from the first and last tests, the work is done by tables of cases, where
 * each failed check prints the name of its case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "land/autoland_internal.h"
#include "land/gosource_internal.h"

namespace zk::land {
namespace {

using ::testing::HasSubstr;

TEST(GoSource, ReadsPackageCommentsAndImportsInOrder) {
  // One source packs in the forms that are easy to misread: a leading byte order mark, comment
  // marks inside both kinds of string, an escaped quote in a rune, and numbers such as 09.5, which
  // is no bad octal. The last line has no line feed, so the end of the text has to close it.
  const std::string src =
      "\xEF\xBB\xBF// Package p says hello.\n"
      "package p // trailing\n"
      "\n"
      "import \"fmt\"\n"
      "import (\n"
      "\tstr \"strings\" /* why */\n"
      "\t. `math`\n"
      "\t_ \"embed\"; \"os\")\n"
      "/* a block\r\n   over lines */\n"
      "func f() { s := \"// not a comment\"; r := '\\''; _ = `/* nor this`; _, _ = s, r }\n"
      "var x = []int{0x_1F, 0o17, 0b1, 017, 1_000, .5, 1e3, 0x1p-2, 3i, 09.5}\n"
      "type T struct{ a map[string]chan<- int }\n"
      "const c = 'x'";
  auto f = parseGoSource("p.go", src);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Package, "p");
  // Flattened to pairs so that a single comparison covers text, line and order.
  std::vector<std::pair<std::string, int64_t>> comments, imports;
  for (const auto& c : f->Comments) comments.emplace_back(c.Text, c.Line);
  for (const auto& i : f->Imports) imports.emplace_back(i.Path, i.Line);
  EXPECT_EQ(
      comments,
      (std::vector<std::pair<std::string, int64_t>>{
          {"// Package p says hello.", 1}, {"// trailing", 2}, {"/* why */", 6}, {"/* a block\n   over lines */", 9}}));
  EXPECT_EQ(imports, (std::vector<std::pair<std::string, int64_t>>{
                         {"fmt", 4}, {"strings", 6}, {"math", 7}, {"embed", 8}, {"os", 8}}));

  // A blank package name and explicit semicolons are the toolchain's too.
  auto blank = parseGoSource("b.go", "package _; import \"fmt\";\nimport (\"os\"; \"io\";)\n");
  ASSERT_TRUE(blank.has_value()) << blank.error().Message();
  // One import comes from the single form and two from the group, whose last spec has a semicolon
  // before the ")".
  EXPECT_EQ(blank->Imports.size(), 3u);
}

// What the reader cannot fully read is an error, with where it stopped. The
// texts and positions are the ones the Go toolchain's own parser reports
// for these files, except for crossed brackets, whose inside it reads as
// expressions.
TEST(GoSource, RefusesWhatItCannotRead) {
  // The expected text holds the position too. For 08, the literal starts at column 9 and the error
  // points at column 10, the digit 8. The NUL case gives its length, since a string built from the
  // bare literal would stop at the NUL.
  struct Case {
    std::string name, src, err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"empty", "", "x.go:1:1: expected 'package', found 'EOF'"},
      {"no package", "func f() {}\n", "x.go:1:1: expected 'package', found 'func'"},
      {"no package name", "package\n", "x.go:1:9: expected 'IDENT', found 'EOF'"},
      {"two clauses on a line", "package p package q\n", "x.go:1:11: expected ';', found 'package'"},
      {"open comment", "package p\n/* never closed\n", "x.go:2:1: comment not terminated"},
      {"open string", "package p\nvar s = \"abc\n", "x.go:2:9: string literal not terminated"},
      {"open raw string", "package p\nvar s = `abc\n", "x.go:2:9: raw string literal not terminated"},
      {"two-char rune", "package p\nvar r = 'ab'\n", "x.go:2:9: illegal rune literal"},
      {"empty rune", "package p\nvar r = ''\n", "x.go:2:9: illegal rune literal"},
      {"bad escape", "package p\nvar s = \"\\q\"\n", "x.go:2:11: unknown escape sequence"},
      {"surrogate escape", "package p\nvar s = \"\\uD800\"\n", "x.go:2:11: escape sequence is invalid Unicode code point"},
      {"octal digit", "package p\nvar n = 08\n", "x.go:2:10: invalid digit '8' in octal literal"},
      {"hex without digits", "package p\nvar n = 0x\n", "x.go:2:11: hexadecimal literal has no digits"},
      {"hex float without p", "package p\nvar n = 0x1.8\n", "x.go:2:14: hexadecimal mantissa requires a 'p' exponent"},
      {"bare exponent", "package p\nvar n = 1e\n", "x.go:2:11: exponent has no digits"},
      {"doubled separator", "package p\nvar n = 1__0\n", "x.go:2:11: '_' must separate successive digits"},
      {"illegal character", "package p\nvar n = 1 @ 2\n", "x.go:2:11: illegal character U+0040 '@'"},
      {"NUL", std::string("package p\n// a\0b\n", 16), "x.go:2:5: illegal character NUL"},
      {"bad UTF-8", "package p\n// \xff\n", "x.go:2:4: illegal UTF-8 encoding"},
      {"inner BOM", "package p\n\xEF\xBB\xBF\n", "x.go:2:1: illegal byte order mark"},
      {"import without path", "package p\nimport fmt\n", "x.go:2:11: expected 'STRING', found newline"},
      {"bad import path", "package p\nimport \"a b\"\n", "x.go:2:8: invalid import path: \"a b\""},
      {"unclosed import group", "package p\nimport (\n\"fmt\"\n", "x.go:3:7: expected ')', found 'EOF'"},
      {"late import", "package p\nfunc f() {}\nimport \"unsafe\"\n", "x.go:3:1: expected declaration, found 'import'"},
      {"statement at top level", "package p\nx := 1\n", "x.go:2:1: expected declaration, found x"},
      {"empty declaration", "package p;;\n", "x.go:1:11: expected declaration, found ';'"},
      {"unbalanced", "package p\nfunc f() { if x { }\n", "x.go:2:21: expected '}', found 'EOF'"},
      {"crossed brackets", "package p\nvar a = f([)]\n", "x.go:2:12: expected ']', found ')'"},
      {"stray closer", "package p\nvar a = 1)\n", "x.go:2:10: expected declaration, found ')'"},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto f = parseGoSource("x.go", c.src);
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(f.has_value()) << c.name;
    // Compares the whole message, so a change of wording or column fails here.
    EXPECT_EQ(f.error().Message(), c.err) << c.name;
  }
}

TEST(GoSource, FindsTheDirectivesAPathRuleCannotSee) {
  struct Case {
    std::string name, src;
    // No value means the source was read in full and nothing was found, which differs from a read
    // error.
    std::optional<autoLandDirectiveHit> want;
  };
  // Shared by the two cases that import "C", one in plain quotes and one in backquotes.
  const std::string cgo = "a cgo import of \"C\", whose C code the source scan cannot read";
  // clang-format off
  const std::vector<Case> cases = {
      {"plain", "package p\nimport \"fmt\"\nvar _ = fmt.Sprint\n", std::nullopt},
      {"linkname", "package p\n\nimport _ \"unsafe\"\n\n   //go:linkname now runtime.nanotime  \nfunc now() int64\n",
       autoLandDirectiveHit{"a.go", "a //go:linkname directive", "//go:linkname now runtime.nanotime"}},
      {"unsafe", "package p\nimport (\n\t\"fmt\"\n\tu \"unsafe\" \n)\n",
       autoLandDirectiveHit{"a.go", "an import of the unsafe package", "u \"unsafe\""}},
      {"cgo before unsafe", "package p\n// #include <stdio.h>\nimport \"C\"\nimport \"unsafe\"\n",
       autoLandDirectiveHit{"a.go", cgo, "import \"C\""}},
      {"raw-quoted cgo", "package p\nimport `C`\n", autoLandDirectiveHit{"a.go", cgo, "import `C`"}},
      {"directive inside a string", "package p\nvar s = \"//go:linkname x y\"\n", std::nullopt},
      {"directive in a raw string", "package p\nvar s = `\n//go:linkname x y\n`\n", std::nullopt},
      {"directive in a block comment", "package p\n/*\n//go:linkname x y\n*/\n", std::nullopt},
      {"spaced directive", "package p\n// go:linkname x y\n", std::nullopt},
      {"unsafe as a word", "package p\nimport \"example.com/unsafe\"\nvar unsafe = 1\n", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Some cases hold two findings, and the table fixes which one is reported: the linkname
    // directive wins over the unsafe import beside it, and "C" wins over unsafe. Text that only
    // looks like a directive, in a string, in a block comment or after a space, must give no hit.
    auto hit = autoLandSourceDeclaresDirective("a.go", c.src);
    ASSERT_TRUE(hit.has_value()) << c.name << ": " << hit.error().Message();
    // Fatal, so that the hit is known to exist before the lines below look inside it.
    ASSERT_EQ(hit->has_value(), c.want.has_value()) << c.name;
    if (!c.want) continue;
    EXPECT_EQ((*hit)->Path, c.want->Path) << c.name;
    EXPECT_EQ((*hit)->What, c.want->What) << c.name;
    // The reported line has its outer blanks removed: the linkname case is indented and has
    // trailing spaces in the source.
    EXPECT_EQ((*hit)->Line, c.want->Line) << c.name;
  }
  // The open string hides what is imported, so the answer must be an error and not an empty hit.
  auto broken = autoLandSourceDeclaresDirective("b.go", "package p\nimport \"C\nvar x\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), HasSubstr("b.go:2:8: string literal not terminated"));
}

TEST(GoSource, SourceLineIsTrimmedAndEmptyOutsideTheText) {
  // Covers a plain line, one with blanks and a carriage return to trim, and a last line without a
  // line feed.
  const std::string text = "one\n\t two  \r\nthree";
  EXPECT_EQ(autoLandSourceLine(text, 1), "one");
  EXPECT_EQ(autoLandSourceLine(text, 2), "two");
  EXPECT_EQ(autoLandSourceLine(text, 3), "three");
  // Lines count from 1, so 0 lies before the text and 4 after its three lines; both give an empty
  // string.
  EXPECT_EQ(autoLandSourceLine(text, 0), "");
  EXPECT_EQ(autoLandSourceLine(text, 4), "");
}

}  // namespace
}  // namespace zk::land
