/*
 * Turns a list of changed paths into a verdict on landing without a person, stopping at the first
 * reason to refuse. Both entry points expand each nonblank old and new name into its forms and
 * require every form to pass: one tests the directory and file type, the other looks for toolchain
 * sources and then for an exact census entry. The sensitive-path classifier runs last in the
 * former and first in the latter. Nothing is kept between calls.
 */
#include "config/autoland.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "config/autoland_internal.h"
#include "config/sensitive_internal.h"

namespace zk::config {
namespace {

// The braces fill the verdict by position, so swapping its two string fields would silently
// exchange reason and path.
CodeAutoLandVerdict refuse(std::string reason, std::string offending) {
  return {false, std::move(reason), std::move(offending)};
}

}  // namespace

// The comparison is exact, so the caller passes the extension in lower case with its dot, as
// whyNotInert does. A type that is not listed counts as not inert.
bool isInertFileType(std::string_view extension) {
  // The array size must equal the number of entries: a spare slot would be an empty string and
  // would match a missing extension.
  static constexpr std::array<std::string_view, 18> kInert = {".md",   ".markdown", ".txt", ".rst",  ".adoc",  ".yml",
                                                              ".yaml", ".toml",     ".ini", ".json", ".jsonl", ".csv",
                                                              ".tsv",  ".png",      ".jpg", ".jpeg", ".gif",   ".webp"};
  for (std::string_view e : kInert) {
    if (e == extension) return true;
  }
  return false;
}

std::string toolchainNonGoSourceKind(std::string_view path) {
  struct kind {
    std::string_view extension;
    const char* description;
  };
  // A spare slot here would pair an empty extension with a null description, and a path without an
  // extension would select it.
  static constexpr std::array<kind, 17> kKinds = {{
      {".c", "C source (go/build CFiles)"},
      {".cc", "C++ source (go/build CXXFiles)"},
      {".cpp", "C++ source (go/build CXXFiles)"},
      {".cxx", "C++ source (go/build CXXFiles)"},
      {".h", "a C/C++ header (go/build HFiles)"},
      {".hh", "a C/C++ header (go/build HFiles)"},
      {".hpp", "a C/C++ header (go/build HFiles)"},
      {".hxx", "a C/C++ header (go/build HFiles)"},
      {".m", "Objective-C source (go/build MFiles)"},
      {".s", "assembly (go/build SFiles)"},
      {".sx", "assembly (go/build SFiles)"},
      {".f", "Fortran source (go/build FFiles)"},
      {".for", "Fortran source (go/build FFiles)"},
      {".f90", "Fortran source (go/build FFiles)"},
      {".swig", "a SWIG interface (go/build SwigFiles)"},
      {".swigcxx", "a SWIG C++ interface (go/build SwigCXXFiles)"},
      {".syso", "a system object linked into the package (go/build SysoFiles)"},
  }};
  // Lowering the extension makes glue.C match the .c row, so upper case does not hide a source
  // file.
  std::string ext = base::ToLower(base::ExtPath(path));
  for (const kind& k : kKinds) {
    if (k.extension == ext) return k.description;
  }
  return "";
}

std::optional<unrenderableRune> unrenderableNameRune(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    char32_t r = d.Rune;
    if (r == base::kRuneError) return unrenderableRune{r, "an invalid UTF-8 sequence"};
    // The ranges take in the controls below the space, DEL at 0x7f and the second control block up
    // to 0x9f. A tab (0x09) is reported, a plain space (0x20) is not.
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f)) return unrenderableRune{r, "a control character"};
    if (base::IsFormatChar(r)) return unrenderableRune{r, "a zero-width or bidirectional formatting character"};
    text.remove_prefix(d.Size);
  }
  return std::nullopt;
}

// Finds a directory that would have been inert but for its case. {"Docs", "a.md"} yields Docs and
// docs, {"src", "TestData", "x.json"} yields TestData and testdata, and {"src", "Docs", "a.md"}
// yields nothing because docs counts only as the first segment.
std::optional<caseOnlyMiss> caseOnlyInertMiss(const std::vector<std::string>& segments) {
  // The last segment is the file name and is left out. Writing i + 1 on the left keeps an empty
  // list from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    static constexpr std::array<std::string_view, 3> kFirst = {"docs", "examples", "testdata"};
    static constexpr std::array<std::string_view, 1> kLater = {"testdata"};
    std::span<const std::string_view> names =
        i == 0 ? std::span<const std::string_view>(kFirst) : std::span<const std::string_view>(kLater);
    for (std::string_view name : names) {
      if (segments[i] != name && base::EqualFold(segments[i], name)) {
        return caseOnlyMiss{segments[i], std::string(name)};
      }
    }
  }
  return std::nullopt;
}

// The checks run from whether the name can be read at all, through its directory, to its type, and
// the first failure supplies the text. Callers put the path in front, so each reason begins with a
// verb.
std::string whyNotInert(std::string_view form) {
  if (form.find('\\') != std::string_view::npos) {
    return "holds a backslash, which is an ordinary filename byte on Linux and not a directory separator, so "
           "which directory it is in cannot be told from the name";
  }
  if (auto bad = unrenderableNameRune(form)) {
    return base::Sprintf(
        "holds %s (%U), so the name a reader sees is not the name on disk and what the file is cannot be told "
        "from how it renders",
        bad->description, base::Rune{bad->rune});
  }
  // Cleaning comes before the directory test because docs/../src/x.md only looks as if it were
  // under docs; cleaned, it is src/x.md and is refused.
  std::string clean = base::CleanPath(form);
  if (clean.starts_with("./")) clean.erase(0, 2);
  if (base::EqualFold(base::ExtPath(clean), ".go")) {
    return "is a .go file, which never auto-lands under code — not even under docs/";
  }
  std::vector<std::string> segments = splitSlash(clean);
  // This also guarantees a first segment for the lines below.
  if (segments.size() < 2) return "is not inside any directory, so no inert-directory rule can reach it";
  // docs and examples count only at the top, testdata at any depth above the file name:
  // internal/x/testdata/a.json is inert by directory, internal/docs/a.md is not.
  bool inert = segments[0] == "docs" || segments[0] == "examples";
  for (std::size_t i = 0; !inert && i + 1 < segments.size(); ++i) inert = segments[i] == "testdata";
  if (!inert) {
    // The path is refused either way; the near miss only gives a more useful reason.
    if (auto miss = caseOnlyInertMiss(segments)) {
      return base::Sprintf(
          "has a %q segment, which is not %q — the inert directories are matched case-sensitively, so a name "
          "differing only in case is a different directory and does not auto-land",
          miss->segment, miss->inertName);
    }
    return base::Sprintf("is not under %s/, %s/ or a %s/ directory (its first segment is %q)", "docs", "examples",
                         "testdata", segments[0]);
  }
  std::string ext = base::ToLower(base::ExtPath(clean));
  if (ext.empty()) return "has no file extension, so what it is cannot be told from its name";
  if (isInertFileType(ext)) return "";
  return base::Sprintf(
      "is a %q file, which is not one of the inert content types that may auto-land under code (prose, data and "
      "images); an executable, a Go-toolchain input or a dependency file needs the lead wherever it sits",
      ext);
}

// Checks the digest before reading a single line, and leaves paths empty whenever problem is set.
landableAllowListResult landableAllowList(const landableCensus& census) {
  landableAllowListResult r;
  std::string have = base::Sha256Hex(census.text);
  // An empty computed digest is a mismatch even if the wanted digest is empty too, so two blanks
  // never agree.
  if (have.empty() || have != census.digest) {
    r.problem = base::Sprintf(
        "%s does not match the digest compiled in beside it (have %s, want %s), so which paths may land cannot be "
        "told (%s)",
        kLandableCensusName, have, census.digest, kUnreadableList);
    return r;
  }
  std::string_view rest = census.text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Without a newline, nl is npos and the line is all that remains, so a last line without a
    // terminator still counts.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string path = base::TrimSpace(line);
    if (path.empty() || path.starts_with("#")) continue;
    r.paths.insert(std::move(path));
  }
  // The set holds distinct paths, so repeated lines do not help: 99 different paths are refused,
  // 100 are accepted.
  if (r.paths.size() < 100) {
    r.problem = base::Sprintf(
        "%s parsed to %d path(s), fewer than the %d a census of this tree holds, so it cannot be read as the list "
        "of landable paths (%s)",
        kLandableCensusName, r.paths.size(), 100, kUnreadableList);
    r.paths.clear();
  }
  return r;
}

CodeAutoLandVerdict MayAutoLandUnderCode(const std::vector<ChangedPath>& paths,
                                         const std::vector<std::string>& configured) {
  if (paths.empty()) {
    return refuse(base::Sprintf("the changed-path list is empty, so this change cannot be shown to be inert (%s)",
                                kUnreadableList),
                  "");
  }
  for (const ChangedPath& path : paths) {
    // One blank name is normal for an added or deleted file and is skipped below; two blanks leave
    // nothing to judge.
    if (isBlank(path.Old) && isBlank(path.New)) {
      return refuse(
          base::Sprintf("a changed-path entry carries no name at all, so this change cannot be shown to be inert (%s)",
                        kUnreadableList),
          "");
    }
    const std::string shown = path.describe();
    // Both ends of a rename must pass, since moving src/main.go to docs/main.md also removes a
    // source file. The new name goes first, so its reason wins when both fail.
    for (const std::string* name : {&path.New, &path.Old}) {
      if (isBlank(*name)) continue;
      sensitiveNameFormsResult forms = sensitiveNameForms(*name);
      if (!forms.problem.empty()) return refuse(std::move(forms.problem), shown);
      for (const std::string& form : forms.forms) {
        std::string why = whyNotInert(form);
        if (!why.empty()) {
          return refuse(base::Sprintf("%s: %s %s (%s)", "the code pipeline auto-lands only inert directories", shown,
                                      why, "the code pipeline needs the lead for this change"),
                        shown);
        }
      }
    }
  }
  // An inert directory does not exempt a path from the sensitive rules, so the whole list still
  // goes through them.
  SensitiveVerdict floor = ClassifySensitivePaths(paths, configured);
  if (floor.Sensitive) {
    return refuse("every path is in an inert directory, but the floor still refuses it: " + floor.Reason(), "");
  }
  return {true, "", ""};
}

CodeAutoLandVerdict mayAutoLandUnderCodeLightWith(const std::vector<ChangedPath>& paths,
                                                  const std::vector<std::string>& configured,
                                                  const landableCensus& census) {
  if (paths.empty()) {
    return refuse(base::Sprintf("the changed-path list is empty, so no path in it can be shown to be landable (%s)",
                                kUnreadableList),
                  "");
  }
  SensitiveVerdict floor = ClassifySensitivePaths(paths, configured);
  // Matches can be empty on a sensitive verdict, and front() on an empty vector is undefined,
  // hence the test.
  if (floor.Sensitive) return refuse(floor.Reason(), floor.Matches.empty() ? "" : floor.Matches.front().Path);
  landableAllowListResult allowed = landableAllowList(census);
  if (!allowed.problem.empty()) return refuse(std::move(allowed.problem), "");
  for (const ChangedPath& path : paths) {
    const std::string shown = path.describe();
    for (const std::string* name : {&path.New, &path.Old}) {
      if (isBlank(*name)) continue;
      sensitiveNameFormsResult forms = sensitiveNameForms(*name);
      // The classifier above already read every name; this only guards
      // against the two ever disagreeing.
      if (!forms.problem.empty()) return refuse(std::move(forms.problem), shown);
      for (const std::string& form : forms.forms) {
        // This runs before the census lookup, so a C file is refused even if the census lists it.
        if (std::string kind = toolchainNonGoSourceKind(form); !kind.empty()) {
          return refuse(base::Sprintf("%s: %s is %s, which the Go toolchain builds into its package but the source "
                                      "scan, reading only .go files, cannot see (the spelling: %s)",
                                      "the code-light pipeline does not auto-land a file the source scan cannot read",
                                      shown, kind, safeForMessage(form)),
                        shown);
        }
        // The lookup is byte for byte and applies to every form, so one unlisted spelling refuses
        // the whole change.
        if (!allowed.paths.contains(form)) {
          return refuse(base::Sprintf("%s: %s needs the lead, because %s does not name it (the unlisted spelling: %s)",
                                      "the code-light pipeline auto-lands only paths the landable list names", shown,
                                      kLandableCensusName, safeForMessage(form)),
                        shown);
        }
      }
    }
  }
  return {true, "", ""};
}

CodeAutoLandVerdict MayAutoLandUnderCodeLight(const std::vector<ChangedPath>& paths,
                                              const std::vector<std::string>& configured) {
  return mayAutoLandUnderCodeLightWith(paths, configured, builtinLandableCensus());
}

}  // namespace zk::config
