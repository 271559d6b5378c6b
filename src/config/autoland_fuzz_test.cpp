// Random changed names against the one property the verdicts exist for: a
// name that a floor rule covers, however it is spelled, never lands without
// a person.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "config/autoland.h"
#include "config/autoland_internal.h"
#include "config/sensitive_internal.h"

namespace zk::config {
namespace {

// Every reading of a name a reviewer could reasonably take: as written,
// trimmed, unquoted, with a backslash as the ordinary byte it is on Linux,
// and with any run of leading "/" and diff prefixes removed (more passes
// than the classifier makes).
std::set<std::string> Readings(const std::string& name) {
  std::vector<std::string> out = {name, base::TrimSpace(name)};
  // The test looks at the trimmed copy, so a space before the opening quote does not hide it. Text
  // that fails to decode adds no reading.
  if (out.back().starts_with("\"")) {
    if (auto decoded = base::Unquote(out.back())) out.push_back(*decoded);
  }
  // n is fixed before the loop because the body appends to out; testing the live size would never
  // end. The element is copied for the same reason, as push_back may move the storage.
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    std::string literal = out[i];
    for (char& c : literal) {
      if (c == '\\') c = '_';
    }
    out.push_back(literal);
  }
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    std::string s = out[i];
    // For //a/b/docs/x.md the first pass adds a/b/docs/x.md and b/docs/x.md, and the second adds
    // docs/x.md. Later passes repeat that last value, and the returned set drops the repeats.
    for (int pass = 0; pass < 12; ++pass) {
      while (s.starts_with("/")) s.erase(0, 1);
      out.push_back(s);
      if (s.size() >= 2 && s[1] == '/' && std::string("abiwco").find(s[0]) != std::string::npos) {
        s.erase(0, 2);
        out.push_back(s);
      }
    }
  }
  return {out.begin(), out.end()};
}

// Shares the rule patterns and the matcher with the classifier but brings its own readings of the
// name, so a spelling the classifier fails to undo shows up as a disagreement.
bool UnderTheFloor(const std::string& name) {
  for (const std::string& reading : Readings(name)) {
    for (const sensitiveRule& rule : sensitiveFloorV1()) {
      if (matchesSensitivePattern(rule.Pattern, reading)) return true;
    }
  }
  return false;
}

// Builds names that are mostly awkward: a quarter start as real census paths, the others as random
// segments, and each may then be disguised in several ways at once.
class NameMaker {
 public:
  explicit NameMaker(std::set<std::string> census) : census_(census.begin(), census.end()) {}

  std::string Make() {
    std::string name;
    switch (Pick(4)) {
      case 0:
        name = census_[Pick(census_.size())];
        break;  // a landable path, perhaps disguised below
      default: {
        // One to five segments are joined, and the pool includes empty, dot and dot-dot entries,
        // so doubled slashes and climbing paths occur.
        std::size_t n = 1 + Pick(5);
        for (std::size_t i = 0; i < n; ++i) name += (i ? "/" : "") + Pick(kSegments);
      }
    }
    if (Pick(3) == 0) name = Pick(kPrefixes) + name;
    if (Pick(4) == 0) name += Pick(kSuffixes);
    if (Pick(5) == 0) name = FlipCase(name);
    // Quoting follows the prefix, suffix and case changes so that it wraps them all, as a quoted
    // listing would.
    if (Pick(6) == 0) name = GitQuote(name);
    if (Pick(200) == 0) name = std::string(5000, 'd') + "/" + name;
    return name;
  }

  // The distribution includes both ends, hence n - 1; n must be at least 1, because zero would
  // wrap to the largest value.
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string Pick(const std::vector<std::string>& from) { return from[Pick(from.size())]; }

 private:
  std::string FlipCase(std::string s) {
    for (char& c : s) {
      if (Pick(2) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }

  // Git's quoting: C escapes and three-digit octal for everything else
  // outside printable ASCII.
  std::string GitQuote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c >= 0x7f || Pick(8) == 0) {
        // The extra one-in-eight chance escapes printable bytes too, so the d of docs may appear
        // as \144.
        out += base::Sprintf("\\%03o", static_cast<unsigned>(c));
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  // The fixed seed repeats the same names on every run with the same standard library; the
  // distribution's mapping may differ between libraries.
  std::mt19937_64 rng_{20240611};
  std::vector<std::string> census_;
  // clang-format off
  const std::vector<std::string> kSegments = {
      "docs", "Docs", "DOCS", "examples", "testdata", "TestData", "internal", "api", "config", "store", "cmd",
      "zelto", "deploy", "scripts", "vendor", "src", "a", "b", "w", "", ".", "..", "guide.md", "a.md", "auth.md",
      "x.json", "go.mod", "Makefile", "secret.txt", "token.png", "schema.yaml", "release-notes.md", "main.go",
      "glue.c", "README.md", "café.md", "to\u212Aen.md", "\u202Eevil.md", "a\u200Bb.md", "tab\there.md",
      "back\\slash.md", "x\\..\\..\\..", "\"q\".md", "\xff.md", " ", "\u00A0", "*", "[", "?", ".github",
      "login.png", "claims.csv", "landable_paths.txt", "selfupdate.txt", "ɡo.mod"};
  // clang-format on
  const std::vector<std::string> kPrefixes = {"/", "//", "a/", "b/", "./", " ", "\u00A0", "b/a/", "i/w/c/o/", "\\"};
  const std::vector<std::string> kSuffixes = {"/", " ", "\n", "\r", "/.", "/..", ".go", ".sql", "\u200E"};
};

TEST(AutoLandFuzz, NothingUnderTheFloorLands) {
  landableAllowListResult census = landableAllowList(builtinLandableCensus());
  // With a problem the path set is empty, and the maker would then have no census entry to pick
  // from.
  ASSERT_EQ(census.problem, "");
  NameMaker maker(census.paths);
  int passedCode = 0, passedLight = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<ChangedPath> paths;
    std::size_t n = 1 + maker.Pick(2);
    for (std::size_t k = 0; k < n; ++k) {
      // Three entries in four have no old name, like an added file; the others resemble renames.
      ChangedPath p{maker.Pick(4) == 0 ? maker.Make() : "", maker.Make()};
      paths.push_back(p);
    }
    bool floor = false;
    for (const ChangedPath& p : paths) floor = floor || UnderTheFloor(p.Old) || UnderTheFloor(p.New);
    // The check goes one way only: the classifier may also refuse names that match no rule, such
    // as ones it cannot read.
    if (floor) {
      SensitiveVerdict v = ClassifySensitivePaths(paths, {});
      EXPECT_TRUE(v.Sensitive) << base::Quote(paths[0].Old) << " -> " << base::Quote(paths[0].New);
    }

    CodeAutoLandVerdict code = MayAutoLandUnderCode(paths, {});
    CodeAutoLandVerdict light = MayAutoLandUnderCodeLight(paths, {});
    // A refusal by both cannot break the property, so only a change that would land is examined
    // further.
    if (!code.MayAutoLand && !light.MayAutoLand) continue;
    std::string shown;
    for (const ChangedPath& p : paths) shown += base::Quote(p.Old) + " -> " + base::Quote(p.New) + "; ";
    SCOPED_TRACE(shown);
    EXPECT_FALSE(floor);
    EXPECT_FALSE(ClassifySensitivePaths(paths, {}).Sensitive);
    for (const ChangedPath& p : paths) {
      for (const std::string* name : {&p.Old, &p.New}) {
        if (base::TrimSpace(*name).empty()) continue;
        if (light.MayAutoLand) {
          // The raw name must be in the census, not just a cleaned form of it, so no disguised
          // spelling may land.
          EXPECT_TRUE(census.paths.contains(*name)) << *name;
        }
        if (code.MayAutoLand) {
          std::string clean = base::CleanPath(*name);
          EXPECT_EQ(name->find('\\'), std::string::npos);
          EXPECT_EQ(name->find(".."), std::string::npos);
          EXPECT_TRUE(clean.starts_with("docs/") || clean.starts_with("examples/") ||
                      clean.find("testdata/") != std::string::npos);
        }
      }
    }
    passedCode += code.MayAutoLand;
    passedLight += light.MayAutoLand;
  }
  // The generator must reach both passing sides, or the property is vacuous.
  EXPECT_GT(passedCode, 0);
  // Separate counters keep one verdict's passes from hiding that the other never passed.
  EXPECT_GT(passedLight, 0);
}

}  // namespace
}  // namespace zk::config
