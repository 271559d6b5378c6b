/*
 * Checks which changed paths may land without a person: by directory and content type under code,
 * and by a digest-checked list of exact paths under code-light. Each gate's table compares the
 * verdict's flag, reason and offending name. The code-light table runs on a generated census given
 * to mayAutoLandUnderCodeLightWith, so it does not depend on the committed list; a separate test
 * ties the compiled-in census to that file and sends its paths through the public entry point. One
 * path that fails, on either side of a rename, refuses the whole change.
 */
#include "config/autoland.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/autoland_internal.h"
#include "zk_testdata.h"

namespace zk::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The empty first member means there is no old name. A rename fills both members, and then both
// are judged.
std::vector<ChangedPath> One(std::string name) { return {ChangedPath{"", std::move(name)}}; }

// Wrapped around a case's why text, so the table holds just the part that differs. A reason that
// does not fit this sentence starts with '=' and is compared whole.
constexpr char kCodePrefix[] = "the code pipeline auto-lands only inert directories: ";
constexpr char kCodeSuffix[] = " (the code pipeline needs the lead for this change)";

// Place and type must both fit: docs/ or examples/ as the first segment, or testdata/ at some
// depth, holding a file with an inert extension. So b/docs/a.md fails, and so does src/testdata,
// where testdata is the file itself. Extensions match in any case, directories exactly. Names are
// judged as given, so a quoted name is not unescaped. The floor is asked after these rules, so
// docs/secret-handling.md is refused by a pattern although its place and type are fine.
TEST(MayAutoLandUnderCode, OnlyInertContent) {
  struct Case {
    const char* name;
    std::vector<ChangedPath> paths;
    bool may;
    std::string why;  // the middle of the inert-directory sentence, or a whole reason when it starts with '='
    // The name as a reason prints it: quoted and escaped when it holds unprintable characters, old
    // -> new for a rename. It is empty when the floor refuses or when the list itself cannot be
    // read.
    std::string offending;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"prose under docs", One("docs/guide.md"), true, "", ""},
      {"data under examples", One("examples/demo/config.yaml"), true, "", ""},
      {"an image in a nested testdata", One("src/x/testdata/a.PNG"), true, "", ""},
      {"several inert files", {ChangedPath{"docs/a.md", "docs/b.md"}, ChangedPath{"", "examples/c.csv"}}, true, "", ""},
      {"top level", One("README.md"), false,
       "README.md is not inside any directory, so no inert-directory rule can reach it", "README.md"},
      {"Go under docs", One("docs/tool.go"), false,
       "docs/tool.go is a .go file, which never auto-lands under code — not even under docs/", "docs/tool.go"},
      {"Go by any case", One("docs/tool.GO"), false,
       "docs/tool.GO is a .go file, which never auto-lands under code — not even under docs/", "docs/tool.GO"},
      {"a script", One("docs/run.sh"), false,
       "docs/run.sh is a \".sh\" file, which is not one of the inert content types that may auto-land under code "
       "(prose, data and images); an executable, a Go-toolchain input or a dependency file needs the lead wherever "
       "it sits",
       "docs/run.sh"},
      {"no extension", One("docs/Makefile"), false,
       "docs/Makefile has no file extension, so what it is cannot be told from its name", "docs/Makefile"},
      {"Docs by case", One("Docs/a.md"), false,
       "Docs/a.md has a \"Docs\" segment, which is not \"docs\" — the inert directories are matched "
       "case-sensitively, so a name differing only in case is a different directory and does not auto-land",
       "Docs/a.md"},
      {"Testdata by case", One("src/Testdata/x.json"), false,
       "src/Testdata/x.json has a \"Testdata\" segment, which is not \"testdata\" — the inert directories are "
       "matched case-sensitively, so a name differing only in case is a different directory and does not "
       "auto-land",
       "src/Testdata/x.json"},
      {"outside", One("src/a.md"), false,
       "src/a.md is not under docs/, examples/ or a testdata/ directory (its first segment is \"src\")", "src/a.md"},
      {"testdata as the file itself", One("src/testdata"), false,
       "src/testdata is not under docs/, examples/ or a testdata/ directory (its first segment is \"src\")",
       "src/testdata"},
      {"a rename into docs", {ChangedPath{"src/a.md", "docs/a.md"}}, false,
       "src/a.md -> docs/a.md is not under docs/, examples/ or a testdata/ directory (its first segment is "
       "\"src\")",
       "src/a.md -> docs/a.md"},
      {"a backslash", One("docs\\guide.md"), false,
       "docs\\guide.md holds a backslash, which is an ordinary filename byte on Linux and not a directory separator, "
       "so which directory it is in cannot be told from the name",
       "docs\\guide.md"},
      {"right-to-left override", One("docs/a\u202Egpj.md"), false,
       "\"docs/a\\u202egpj.md\" holds a zero-width or bidirectional formatting character (U+202E), so the name a "
       "reader sees is not the name on disk and what the file is cannot be told from how it renders",
       "\"docs/a\\u202egpj.md\""},
      {"zero-width space", One("docs/a\u200B.md"), false,
       "\"docs/a\\u200b.md\" holds a zero-width or bidirectional formatting character (U+200B), so the name a "
       "reader sees is not the name on disk and what the file is cannot be told from how it renders",
       "\"docs/a\\u200b.md\""},
      {"invalid UTF-8", One("docs/a\xff.md"), false,
       "\"docs/a\\xff.md\" holds an invalid UTF-8 sequence (U+FFFD), so the name a reader sees is not the name on "
       "disk and what the file is cannot be told from how it renders",
       "\"docs/a\\xff.md\""},
      {"a C1 control", One("docs/a\u0085.md"), false,
       "\"docs/a\\u0085.md\" holds a control character (U+0085), so the name a reader sees is not the name on disk "
       "and what the file is cannot be told from how it renders",
       "\"docs/a\\u0085.md\""},
      {"a tab", One("docs/a\tb.md"), false,
       "=changed-path name \"docs/a\\tb.md\" holds a control character at byte 6, so it is not a name this "
       "classifier can read (a changed-path name is malformed)",
       "\"docs/a\\tb.md\""},
      {"a quoted tab", One("\"docs/a\\tb.md\""), false,
       "\"docs/a\\tb.md\" holds a backslash, which is an ordinary filename byte on Linux and not a directory "
       "separator, so which directory it is in cannot be told from the name",
       "\"docs/a\\tb.md\""},
      {"a diff prefix", One("b/docs/a.md"), false,
       "b/docs/a.md is not under docs/, examples/ or a testdata/ directory (its first segment is \"b\")",
       "b/docs/a.md"},
      {"in docs but on the floor", One("docs/secret-handling.md"), false,
       "=every path is in an inert directory, but the floor still refuses it: docs/secret-handling.md (auth, "
       "credentials or security, pattern \"**/*secret*\")",
       ""},
      {"the config testdata floor", One("internal/config/testdata/case.json"), false,
       "=every path is in an inert directory, but the floor still refuses it: internal/config/testdata/case.json "
       "(the landing path: the auto-land decision, pattern \"internal/config/testdata/**\"); "
       "internal/config/testdata/case.json (the landing path: the auto-land decision, pattern \"internal/config/**\")",
       ""},
      {"empty list", {}, false,
       "=the changed-path list is empty, so this change cannot be shown to be inert (the changed-path list could not "
       "be read)",
       ""},
      {"nameless entry", {ChangedPath{"docs/a.md", ""}, ChangedPath{"", " "}}, false,
       "=a changed-path entry carries no name at all, so this change cannot be shown to be inert (the changed-path "
       "list could not be read)",
       ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument holds the configured patterns, left empty so that the built-in floor
    // alone applies.
    CodeAutoLandVerdict v = MayAutoLandUnderCode(c.paths, {});
    EXPECT_EQ(v.MayAutoLand, c.may) << v.Reason;
    if (c.may) {
      EXPECT_EQ(v.Reason, "");
    } else if (c.why.starts_with("=")) {
      EXPECT_EQ(v.Reason, c.why.substr(1));
    } else {
      EXPECT_EQ(v.Reason, kCodePrefix + c.why + kCodeSuffix);
    }
    EXPECT_EQ(v.Offending, c.offending);
  }

  // Configured patterns widen the floor.
  CodeAutoLandVerdict widened = MayAutoLandUnderCode(One("docs/internal/a.md"), {"docs/internal/"});
  EXPECT_FALSE(widened.MayAutoLand);
  EXPECT_THAT(widened.Reason, HasSubstr("docs/internal/a.md (, pattern \"docs/internal/\")"));
}

// A census of n generated paths, with its digest.
struct TestCensus {
  std::string text;
  std::string digest;
  // Pairs what the two members hold at the moment and does not recompute the digest, so a test can
  // change one of them and present a census that no longer matches itself.
  landableCensus view() const { return {text, digest}; }
};

// Names docs/page0.md up to page n - 1, then the extra lines. The indentation, the CR before the
// newline, the comment and the blank line are there for the parser to strip or skip. With n = 99
// there are 100 path lines but 99 distinct paths, because page0 is repeated.
TestCensus MakeCensus(int n, std::vector<std::string> extra = {}) {
  TestCensus c;
  c.text = "# a test census\n\n";
  for (int i = 0; i < n; ++i) c.text += "  docs/page" + std::to_string(i) + ".md\r\n";
  for (const std::string& e : extra) c.text += e + "\n";
  c.text += "docs/page0.md\n";  // a repeat counts once
  // Has to follow the last append, because the digest covers the whole text, comments and line
  // endings included.
  c.digest = base::Sha256Hex(c.text);
  return c;
}

// The lookup is exact and case-sensitive, and both sides of a rename need a line. The floor is
// reported ahead of it: internal/api/x.md is refused by its patterns and not for being unlisted.
// Being listed does not save cmd/x/glue.c, which the source scan cannot read. Generated names stop
// at docs/page99.md, so docs/page100.md is the first one missing.
TEST(MayAutoLandUnderCodeLight, OnlyCensusPaths) {
  // The two listed sources must still be refused. A changed path loses its leading slash before
  // the lookup, so /docs/rooted.md is searched as docs/rooted.md, which the census line with its
  // slash does not supply. The commented line names nothing.
  const TestCensus census =
      MakeCensus(100, {"cmd/x/glue.c", "src/x/TOOL.CPP", "/docs/rooted.md", "docs/sub/", "# docs/commented.md"});
  const std::string listPrefix = "the code-light pipeline auto-lands only paths the landable list names: ";
  struct Case {
    const char* name;
    std::vector<ChangedPath> paths;
    bool may;
    std::string reason;
    // Empty for a malformed name here, whereas the code gate reports that name as offending.
    std::string offending;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"listed", One("docs/page7.md"), true, "", ""},
      {"listed rename", {ChangedPath{"docs/page1.md", "docs/page2.md"}}, true, "", ""},
      {"trimmed line", One("docs/page99.md"), true, "", ""},
      {"unlisted", One("docs/page100.md"), false,
       listPrefix +
           "docs/page100.md needs the lead, because internal/config/testdata/landable_paths.txt does not name it (the "
           "unlisted spelling: docs/page100.md)",
       "docs/page100.md"},
      {"case differs", One("docs/Page7.md"), false,
       listPrefix +
           "docs/Page7.md needs the lead, because internal/config/testdata/landable_paths.txt does not name it (the "
           "unlisted spelling: docs/Page7.md)",
       "docs/Page7.md"},
      {"old side unlisted", {ChangedPath{"docs/gone.md", "docs/page3.md"}}, false,
       listPrefix +
           "docs/gone.md -> docs/page3.md needs the lead, because internal/config/testdata/landable_paths.txt does "
           "not name it (the unlisted spelling: docs/gone.md)",
       "docs/gone.md -> docs/page3.md"},
      {"C source even when listed", One("cmd/x/glue.c"), false,
       "the code-light pipeline does not auto-land a file the source scan cannot read: cmd/x/glue.c is C source "
       "(go/build CFiles), which the Go toolchain builds into its package but the source scan, reading only .go "
       "files, cannot see (the spelling: cmd/x/glue.c)",
       "cmd/x/glue.c"},
      {"C++ by any case", One("src/x/TOOL.CPP"), false,
       "the code-light pipeline does not auto-land a file the source scan cannot read: src/x/TOOL.CPP is C++ source "
       "(go/build CXXFiles), which the Go toolchain builds into its package but the source scan, reading only .go "
       "files, cannot see (the spelling: src/x/TOOL.CPP)",
       "src/x/TOOL.CPP"},
      {"a diff prefix", One("a/docs/page7.md"), false,
       listPrefix +
           "a/docs/page7.md needs the lead, because internal/config/testdata/landable_paths.txt does not name it (the "
           "unlisted spelling: a/docs/page7.md)",
       "a/docs/page7.md"},
      {"a leading slash is a line, not a root", One("/docs/rooted.md"), false,
       listPrefix +
           "/docs/rooted.md needs the lead, because internal/config/testdata/landable_paths.txt does not name it (the "
           "unlisted spelling: docs/rooted.md)",
       "/docs/rooted.md"},
      {"a commented line", One("docs/commented.md"), false,
       listPrefix +
           "docs/commented.md needs the lead, because internal/config/testdata/landable_paths.txt does not name it "
           "(the unlisted spelling: docs/commented.md)",
       "docs/commented.md"},
      {"unprintable spelling quoted", One("docs/page7.md\u202E"), false,
       listPrefix +
           "\"docs/page7.md\\u202e\" needs the lead, because internal/config/testdata/landable_paths.txt does not "
           "name it (the unlisted spelling: \"docs/page7.md\\u202e\")",
       "\"docs/page7.md\\u202e\""},
      {"floor first", One("internal/api/x.md"), false,
       "internal/api/x.md (public CLI or API behaviour, pattern \"internal/api/**\"); internal/api/x.md (the landing "
       "path: the land handler, pattern \"internal/api/**\")",
       "internal/api/x.md"},
      {"a tab", One("docs/page7\t.md"), false,
       "changed-path name \"docs/page7\\t.md\" holds a control character at byte 10, so it is not a name this "
       "classifier can read (a changed-path name is malformed)",
       ""},
      {"empty list", {}, false,
       "the changed-path list is empty, so no path in it can be shown to be landable (the changed-path list could "
       "not be read)",
       ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest matches the generated text, so a refusal in this table is about the paths and not
    // about the census.
    CodeAutoLandVerdict v = mayAutoLandUnderCodeLightWith(c.paths, {}, census.view());
    EXPECT_EQ(v.MayAutoLand, c.may) << v.Reason;
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.Offending, c.offending);
  }
}

TEST(MayAutoLandUnderCodeLight, RefusesAnUnusableCensus) {
  const TestCensus good = MakeCensus(100);
  // The control: this path lands with the unaltered census, and it is listed in the altered ones
  // too, so the refusals below come from the census itself.
  EXPECT_TRUE(mayAutoLandUnderCodeLightWith(One("docs/page1.md"), {}, good.view()).MayAutoLand);

  TestCensus edited = good;
  // The digest stays as it was, so one added line is enough to make the pair disagree.
  edited.text += "docs/smuggled.md\n";
  CodeAutoLandVerdict wrong = mayAutoLandUnderCodeLightWith(One("docs/page1.md"), {}, edited.view());
  EXPECT_FALSE(wrong.MayAutoLand);
  EXPECT_EQ(wrong.Reason,
            "internal/config/testdata/landable_paths.txt does not match the digest compiled in beside it "
            "(have " +
                base::Sha256Hex(edited.text) + ", want " + good.digest +
                "), so which paths may land cannot be told (the changed-path list could not be read)");
  // No single path is at fault when the list itself cannot be used.
  EXPECT_EQ(wrong.Offending, "");

  TestCensus upper = good;
  // The digest is compared byte for byte, so the same hex in capitals is a mismatch. The cast is
  // there because toupper is undefined for a negative char.
  for (char& ch : upper.digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(mayAutoLandUnderCodeLightWith(One("docs/page1.md"), {}, upper.view()).MayAutoLand);

  // Its digest is correct, so it gets past that check and fails on the count. The minimum is 100
  // distinct paths, and the repeated page0 line does not lift 99 to 100.
  const TestCensus short99 = MakeCensus(99);
  CodeAutoLandVerdict few = mayAutoLandUnderCodeLightWith(One("docs/page1.md"), {}, short99.view());
  EXPECT_FALSE(few.MayAutoLand);
  EXPECT_EQ(few.Reason,
            "internal/config/testdata/landable_paths.txt parsed to 99 path(s), fewer than the 100 a census of this "
            "tree holds, so it cannot be read as the list of landable paths (the changed-path list could not be "
            "read)");
}

// Binary mode keeps line endings as they are, which a byte-for-byte comparison with the compiled
// text needs. A file that cannot be opened yields an empty string and no error, so the failure
// shows in the caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The census compiled in is the committed file, its digest is the one
// committed beside it, and every path it names really can land.
TEST(LandableCensus, BuiltInTextMatchesItsDigest) {
  landableCensus builtin = builtinLandableCensus();
  EXPECT_EQ(std::string(builtin.text), ReadFile(std::string(ZK_TESTDATA_DIR) + "/landable_paths.txt"));
  EXPECT_EQ(base::Sha256Hex(builtin.text), builtin.digest)
      << "the census changed: put its new SHA-256 beside it in landable_paths.cpp";

  landableAllowListResult parsed = landableAllowList(builtin);
  // ASSERT stops the test here, because the paths of a census that did not parse say nothing about
  // what can land.
  ASSERT_EQ(parsed.problem, "");
  EXPECT_GE(parsed.paths.size(), 100u);
  for (const std::string& path : parsed.paths) {
    SCOPED_TRACE(path);
    // The public entry point takes no census and uses the compiled one, with the floor and the
    // toolchain check still applied. A listed path that either of them refuses could never land,
    // and this loop finds it.
    CodeAutoLandVerdict v = MayAutoLandUnderCodeLight(One(path), {});
    EXPECT_TRUE(v.MayAutoLand) << v.Reason;
  }
  // The gate's own source must not land through the gate.
  EXPECT_FALSE(MayAutoLandUnderCodeLight(One("src/config/autoland.cpp"), {}).MayAutoLand);
  // An empty change is refused here too: having no unlisted path is not enough.
  EXPECT_FALSE(MayAutoLandUnderCodeLight({}, {}).MayAutoLand);
}

// The extension of the last segment decides, and .Cxx shows that case does not matter. A directory
// called x.c does not make the readme in it C source, and a bare c has no extension.
TEST(ToolchainNonGoSourceKind, Table) {
  struct Case {
    const char* path;
    // Empty when the path is none of these kinds, which includes a .go file, since the source scan
    // can read that.
    const char* kind;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"a/b.c", "C source (go/build CFiles)"},
      {"x.cc", "C++ source (go/build CXXFiles)"},
      {"x.Cxx", "C++ source (go/build CXXFiles)"},
      {"x.hpp", "a C/C++ header (go/build HFiles)"},
      {"x.m", "Objective-C source (go/build MFiles)"},
      {"x.S", "assembly (go/build SFiles)"},
      {"x.f90", "Fortran source (go/build FFiles)"},
      {"x.swigcxx", "a SWIG C++ interface (go/build SwigCXXFiles)"},
      {"x.syso", "a system object linked into the package (go/build SysoFiles)"},
      {"x.c/readme", ""},
      {"x.go", ""},
      {"x.md", ""},
      {"c", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(toolchainNonGoSourceKind(c.path), c.kind) << c.path;
}

}  // namespace
}  // namespace zk::config
