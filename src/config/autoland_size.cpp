/*
 * Decides whether a measured change is small enough to land under a given pipeline. It takes the
 * pipeline's compiled limits, applies the overrides, insists on a complete and nonempty listing,
 * totals the lines, and only then picks the docs, tests or base limits from the paths. Each
 * failing step writes its reason and returns before Within is set, so a pass is reached only at
 * the very end. All working state lives in the verdict and in local values.
 */
#include "config/autoland_size.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "config/sensitive_internal.h"

namespace zk::config {
namespace {

// The largest single count or running total accepted: anything larger could
// wrap when totalled.
constexpr int64_t kMaxCount = int64_t{1} << 30;
// The ceilings cap what an override may ask for; the compiled limits below all lie under them.
constexpr int64_t kCeilingLines = 2000;
constexpr int64_t kCeilingFiles = 50;
// Raises the base for docs-only changes, field by field: the code pipeline's {100, 3} becomes
// {1000, 20}.
constexpr SizeLimits kDocsFloor{1000, 20};
// For tests-only changes this lifts code from {100, 3} to {300, 10} and leaves code-light, already
// at {300, 10}, as it is.
constexpr SizeLimits kTestsFloor{300, 10};

struct boundRow {
  std::string_view pipeline;
  SizeLimits base;
};
// Names are compared exactly, and a pipeline without a row here is refused whatever the size of
// its change.
constexpr std::array<boundRow, 2> kBounds = {{{"code", {100, 3}}, {"code-light", {300, 10}}}};

struct neverRow {
  std::string_view pipeline;
  std::string_view reason;
};
constexpr std::string_view kReviewPipeline = "a review pipeline's product is a verdict; it does not land its own diff";
constexpr std::string_view kMultiStage =
    "a multi-stage pipeline lands through its execute stage's own pipeline tag, not under this name";
// These rows only choose a clearer refusal. The table of bounds is searched first, so a name added
// to both would be measured and could land.
constexpr std::array<neverRow, 6> kNeverAutomatic = {{
    {"docs",
     "the docs pipeline produces prose for people to read; its size bound is the docs-only allowance under a code "
     "pipeline, and a docs-pipeline row lands by hand"},
    {"research", "a research row produces findings, not a diff, so there is nothing to size"},
    {"execute-review", kReviewPipeline},
    {"draft-review", kReviewPipeline},
    {"plan-execute", kMultiStage},
    {"plan-execute-shared", kMultiStage},
}};

// The full list applies only below a top-level docs directory; elsewhere .md alone counts as
// documentation.
constexpr std::array<std::string_view, 5> kDocExtensions = {".md", ".markdown", ".txt", ".rst", ".adoc"};

// clamped is a ready-made suffix for the reason, with its own leading space, and is empty when no
// limit was cut.
struct landSizeBoundSet {
  SizeLimits base;
  SizeLimits docs;
  SizeLimits tests;
  std::string clamped;
};

// When error is set, bounds may hold only some of the overrides and must not be used.
struct landSizeBoundsResult {
  landSizeBoundSet bounds;
  std::string error;
};

// Takes the larger of each field separately, so {300, 2} and {100, 10} give {300, 10}.
SizeLimits landSizeMax(SizeLimits a, SizeLimits b) {
  return {std::max(a.MaxLines, b.MaxLines), std::max(a.MaxFiles, b.MaxFiles)};
}

struct landSizeIntResult {
  int64_t value = 0;
  bool ok = false;
  std::string type;  // the value's JSON kind, for the refusal
  std::string shown;
};

// Numbers in a definition document are read as floating point, so 3 and
// 3.0 are both the whole number 3; anything else is not a size.
landSizeIntResult landSizeInt(const base::json::RawMessage& raw) {
  landSizeIntResult r;
  auto parsed = base::json::Parse(raw.Text);
  if (!parsed) {
    r.type = raw.Text.empty() ? "null" : "invalid";
    r.shown = raw.Text.empty() ? "null" : raw.Text;
    return r;
  }
  const base::json::Value& v = *parsed;
  r.type = std::string(base::json::KindName(v.Kind));
  // shown serves the refusal text only; arrays and objects fall to the default and are quoted as
  // written.
  switch (v.Kind) {
    case base::json::Kind::String:
      r.shown = v.Text;
      break;
    case base::json::Kind::Bool:
      r.shown = v.Boolean ? "true" : "false";
      break;
    case base::json::Kind::Null:
      r.shown = "null";
      break;
    case base::json::Kind::Number:
      r.shown = v.Text;
      break;
    default:
      r.shown = base::TrimSpace(raw.Text);
      break;
  }
  // A quoted "3" stops here: digits inside a JSON string are not a number.
  if (v.Kind != base::json::Kind::Number) return r;
  char* end = nullptr;
  double d = std::strtod(v.Text.c_str(), &end);
  // Refuses text strtod cannot start on, values that overflow to infinity such as 1e999, and
  // fractions such as 2.5; 3.0 equals its truncation and passes.
  if (end == v.Text.c_str() || !std::isfinite(d) || d != std::trunc(d)) return r;
  // Saturate rather than overflow: anything this large is clamped to the
  // ceiling afterwards anyway.
  if (d >= 9.2e18) {
    r.value = std::numeric_limits<int64_t>::max();
  } else if (d <= -9.2e18) {
    r.value = std::numeric_limits<int64_t>::min();
  } else {
    // The two range tests above keep this cast defined, since converting a double outside the
    // int64_t range is undefined behaviour.
    r.value = static_cast<int64_t>(d);
  }
  r.ok = true;
  return r;
}

// The docs and tests limits come from the compiled base before any override is read, so each key
// changes one slot. With code and max_lines 500 the base becomes {500, 3} while tests stay at
// {300, 10}.
landSizeBoundsResult landSizeBounds(SizeLimits base, const LandSizeWith& with) {
  landSizeBoundsResult r;
  landSizeBoundSet& b = r.bounds;
  b.base = base;
  b.docs = landSizeMax(base, kDocsFloor);
  b.tests = landSizeMax(base, kTestsFloor);
  struct key {
    const char* name;
    int64_t* slot;
    int64_t ceiling;
  };
  // The slots point into r.bounds, so the table is valid only while r stays in place.
  const std::array<key, 6> keys = {{
      {"max_lines", &b.base.MaxLines, kCeilingLines},
      {"max_files", &b.base.MaxFiles, kCeilingFiles},
      {"docs_max_lines", &b.docs.MaxLines, kCeilingLines},
      {"docs_max_files", &b.docs.MaxFiles, kCeilingFiles},
      {"tests_max_lines", &b.tests.MaxLines, kCeilingLines},
      {"tests_max_files", &b.tests.MaxFiles, kCeilingFiles},
  }};
  for (const key& k : keys) {
    // A missing key keeps the compiled limit.
    auto it = with.find(k.name);
    if (it == with.end()) continue;
    landSizeIntResult n = landSizeInt(it->second);
    if (!n.ok) {
      r.error = base::Sprintf("%s: with.%s is %s (%s), and a size bound must be a whole number",
                              "a with value that is not a positive whole number", k.name, n.type, n.shown);
      return r;
    }
    // Zero is refused instead of being read as no limit or as a ban on landing.
    if (n.value < 1) {
      r.error = base::Sprintf(
          "%s: with.%s is %d, which would permit nothing and measure nothing; remove the key to use the compiled "
          "bound",
          "a limit of zero or less", k.name, n.value);
      return r;
    }
    *k.slot = n.value;
  }
  // Clamping waits until every override has been accepted, so an error is never mixed with clamp
  // notes. An override of 5000 for max_lines is cut to 2000 and noted as max_lines 5000->2000.
  std::vector<std::string> notes;
  for (const key& k : keys) {
    if (*k.slot > k.ceiling) {
      notes.push_back(base::Sprintf("%s %d->%d", k.name, *k.slot, k.ceiling));
      *k.slot = k.ceiling;
    }
  }
  if (!notes.empty()) {
    b.clamped = " (clamped to the compiled ceiling: ";
    for (std::size_t i = 0; i < notes.size(); ++i) b.clamped += (i ? ", " : "") + notes[i];
    b.clamped += ")";
  }
  return r;
}

// Collects a clause for each nonempty list, so one refusal names every kind of problem at once.
// The empty result is the signal that all files were measured.
std::string landSizeUnmeasuredReason(const std::vector<std::string>& no_name, const std::vector<std::string>& no_count,
                                     const std::vector<std::string>& binary, const std::vector<std::string>& zero_zero,
                                     const std::vector<std::string>& negative,
                                     const std::vector<std::string>& too_large) {
  std::vector<std::string> clauses;
  if (!no_name.empty())
    clauses.push_back(base::Sprintf("%s (%s)", "a listed change names no file", base::JoinStrings(no_name, ", ")));
  if (!no_count.empty()) {
    clauses.push_back(base::Sprintf("%s for %s — an absent count is not a count of zero",
                                    "the forge reported no line count", base::JoinStrings(no_count, ", ")));
  }
  if (!binary.empty())
    clauses.push_back(base::Sprintf("%s: %s", "a binary file has no line count", base::JoinStrings(binary, ", ")));
  if (!zero_zero.empty()) {
    clauses.push_back(base::Sprintf(
        "%s: %s changed with zero added and zero deleted lines, which is a binary, a pure rename or a mode change",
        "a change that is not expressible in lines", base::JoinStrings(zero_zero, ", ")));
  }
  if (!negative.empty()) {
    clauses.push_back(
        base::Sprintf("%s: %s", "the forge reported a negative line count", base::JoinStrings(negative, ", ")));
  }
  if (!too_large.empty()) {
    clauses.push_back(base::Sprintf(
        "%s: %s reports more than %d lines, and totalling it would wrap into a SMALLER number than the truth",
        "a line count too large to total", base::JoinStrings(too_large, ", "), kMaxCount));
  }
  if (clauses.empty()) return "";
  return "this change set was not fully measured, so it cannot be bounded: " + base::JoinStrings(clauses, "; ");
}

std::string landSizeKnownPipelines() {
  std::vector<std::string> names;
  for (const boundRow& row : kBounds) names.emplace_back(row.pipeline);
  // Sorting keeps the message independent of the order of the table.
  std::sort(names.begin(), names.end());
  return base::JoinStrings(names, ", ");
}

// Gives old -> new only for a real rename. With both names empty the result is empty, so
// measureFiles uses the entry's index instead.
std::string landSizeName(const ChangedFile& f) {
  if (!f.Path.empty() && !f.PreviousPath.empty() && f.Path != f.PreviousPath) return f.PreviousPath + " -> " + f.Path;
  if (!f.Path.empty()) return f.Path;
  return f.PreviousPath;
}

struct landSizePathPartsResult {
  std::string clean;
  std::vector<std::string> segments;
  bool usable = false;
};

// Reduces a path to clean segments, or leaves usable false when it is empty, absolute, the root
// itself or climbs out. A backslash is read as a separator here, so docs\a.md becomes docs and
// a.md, while docs/../../x cleans to ../x and is rejected.
landSizePathPartsResult landSizePathParts(std::string_view path) {
  landSizePathPartsResult r;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = base::TrimSpace(p);
  if (p.empty() || p.starts_with("/")) return r;
  p = base::CleanPath(p);
  if (p == "." || p == ".." || p.starts_with("../")) return r;
  // The split must precede the move on the next line, which leaves p without a dependable value.
  r.segments = splitSlash(p);
  r.clean = std::move(p);
  r.usable = true;
  return r;
}

// Ignoring case makes TestData count as testdata, both when it rules out documentation and when it
// marks test material.
bool landSizeHasSegment(const std::vector<std::string>& segments, std::string_view name) {
  return std::any_of(segments.begin(), segments.end(),
                     [name](const std::string& s) { return base::EqualFold(s, name); });
}

// Both names of a rename must satisfy the test, so moving main.go to docs/main.md is not
// docs-only. Empty names are skipped, and a list without names would pass; CheckLandSize has
// refused such lists before it classifies.
template <class Pred>
bool landSizeAll(const std::vector<ChangedFile>& files, Pred pred) {
  for (const ChangedFile& f : files) {
    for (const std::string* p : {&f.Path, &f.PreviousPath}) {
      if (!p->empty() && !pred(*p)) return false;
    }
  }
  return true;
}

struct landSizeClassification {
  bool docs;
  bool tests;
};

landSizeClassification landSizeClassify(const std::vector<ChangedFile>& files) {
  return {landSizeAll(files, [](const std::string& p) { return PathIsDocumentation(p); }),
          landSizeAll(files, [](const std::string& p) { return PathIsTestMaterial(p); })};
}

}  // namespace

// docs/guide.rst and src/README.md qualify; src/notes.txt and docs/main.go do not. Anything under
// testdata is left to the test class, even a .md file.
bool PathIsDocumentation(std::string_view path) {
  landSizePathPartsResult parts = landSizePathParts(path);
  if (!parts.usable || landSizeHasSegment(parts.segments, "testdata")) return false;
  std::string ext = base::ToLower(base::ExtPath(parts.clean));
  // A lone file named docs is not a directory, so at least two segments are needed.
  if (parts.segments.front() == "docs" && parts.segments.size() >= 2) {
    return std::find(kDocExtensions.begin(), kDocExtensions.end(), ext) != kDocExtensions.end();
  }
  return ext == ".md";
}

// A testdata segment qualifies any file type; otherwise the file name itself must end in _test.go,
// in that exact case.
bool PathIsTestMaterial(std::string_view path) {
  landSizePathPartsResult parts = landSizePathParts(path);
  if (!parts.usable) return false;
  if (landSizeHasSegment(parts.segments, "testdata")) return true;
  return parts.segments.back().ends_with("_test.go");
}

namespace {

// Why a pipeline without a size bound does not land automatically.
std::string noBoundReason(std::string_view pipeline) {
  // Only the wording depends on this lookup; both outcomes are refusals.
  auto never = std::find_if(kNeverAutomatic.begin(), kNeverAutomatic.end(),
                            [&](const neverRow& r) { return r.pipeline == pipeline; });
  if (never != kNeverAutomatic.end()) {
    return base::Sprintf("%s: %q does not land automatically — %s", "pipeline has no automatic land", pipeline,
                         never->reason);
  }
  return base::Sprintf("%s: %q is not a pipeline this check has a size bound for; the bounds are %s",
                       "unknown pipeline", pipeline, landSizeKnownPipelines());
}

// Adds up the lines of the listed files into v. Files that cannot be
// measured (no name, binary, no or negative counts, too large, no change)
// are named in v.Unmeasured, and their reason is returned; "" when every
// file was measured.
std::string measureFiles(const MeasuredDiff& diff, LandSizeVerdict& v) {
  std::vector<std::string> no_name, binary, no_count, negative, too_large, zero_zero;
  int64_t total = 0;
  for (std::size_t i = 0; i < diff.Files.size(); ++i) {
    const ChangedFile& f = diff.Files[i];
    std::string name = landSizeName(f);
    // The chain puts each file in at most one list, and its order matters: the counts are
    // dereferenced only after the test that both are present. A nameless entry is reported by its
    // zero-based index.
    if (f.Path.empty() && f.PreviousPath.empty()) {
      no_name.push_back(base::Sprintf("entry %d", i));
    } else if (f.Binary) {
      binary.push_back(name);
    } else if (!f.Additions || !f.Deletions) {
      no_count.push_back(name);
    } else if (*f.Additions < 0 || *f.Deletions < 0) {
      // Each count is limited before the sum is formed, so the sum stays within three times
      // kMaxCount and cannot overflow 64 bits. A file that would push the total past the limit is
      // listed and not added, and later smaller files may still be added.
      negative.push_back(name);
    } else if (*f.Additions > kMaxCount || *f.Deletions > kMaxCount ||
               total + *f.Additions + *f.Deletions > kMaxCount) {
      too_large.push_back(name);
    } else if (*f.Additions == 0 && *f.Deletions == 0) {
      zero_zero.push_back(name);
    } else {
      total += *f.Additions + *f.Deletions;
    }
  }
  // Lines covers only the files that could be measured, while Files counts every entry, so the two
  // match only when the returned reason is empty.
  v.Lines = total;
  v.Files = static_cast<int64_t>(diff.Files.size());
  std::string unmeasured = landSizeUnmeasuredReason(no_name, no_count, binary, zero_zero, negative, too_large);
  if (!unmeasured.empty()) {
    for (const auto* list : {&no_name, &no_count, &binary, &zero_zero, &negative, &too_large}) {
      v.Unmeasured.insert(v.Unmeasured.end(), list->begin(), list->end());
    }
    // The merged list is sorted by name, unlike the reason, which groups names by problem.
    std::sort(v.Unmeasured.begin(), v.Unmeasured.end());
  }
  return unmeasured;
}

}  // namespace

LandSizeVerdict CheckLandSize(std::string_view pipeline, const MeasuredDiff& diff, const LandSizeWith& with) {
  LandSizeVerdict v;
  v.Pipeline = std::string(pipeline);
  auto bound = std::find_if(kBounds.begin(), kBounds.end(), [&](const boundRow& r) { return r.pipeline == pipeline; });
  if (bound == kBounds.end()) {
    v.Reason = noBoundReason(pipeline);
    return v;
  }
  // Overrides are checked before the listing, so a bad value is reported even when the listing is
  // incomplete or empty.
  landSizeBoundsResult bounds = landSizeBounds(bound->base, with);
  if (!bounds.error.empty()) {
    v.Reason = bounds.error;
    return v;
  }
  // A partial listing could make a large change look small, so it is refused before anything is
  // counted.
  if (!diff.Complete) {
    v.Reason =
        base::Sprintf("%s: %s", "the change listing may be incomplete",
                      diff.Note.empty() ? "the reader did not establish that this is the whole change set" : diff.Note);
    return v;
  }
  if (diff.Files.empty()) {
    v.Reason = base::Sprintf("%s: a land needs at least one measured file", "the change listing is empty");
    return v;
  }
  if (std::string unmeasured = measureFiles(diff, v); !unmeasured.empty()) {
    v.Reason = unmeasured;
    return v;
  }
  landSizeClassification cls = landSizeClassify(diff.Files);
  SizeLimits limits = bounds.bounds.base;
  // The two classes cannot both hold for a listing with names: testdata is excluded from
  // documentation, and a _test.go name has no documentation extension. A mix of docs and tests
  // matches neither and gets the base limits.
  if (cls.docs) {
    v.Class = "docs-only";
    limits = bounds.bounds.docs;
  } else if (cls.tests) {
    v.Class = "tests-only";
    limits = bounds.bounds.tests;
  }
  v.MaxLines = limits.MaxLines;
  v.MaxFiles = limits.MaxFiles;
  const std::string& clamp = bounds.bounds.clamped;
  // The limit itself is allowed: under code, 100 lines in 3 files pass and 101 lines do not. A
  // docs-only change of 600 lines in 5 files also passes there, because it is held to {1000, 20}.
  if (v.Lines > v.MaxLines) {
    v.Reason = base::Sprintf("%s: %d lines across %d files exceeds the %s bound of %d lines%s", "too many lines",
                             v.Lines, v.Files, v.Class, v.MaxLines, clamp);
    return v;
  }
  // Reached only when the line total fits, so a change that breaks both limits is reported for its
  // lines.
  if (v.Files > v.MaxFiles) {
    v.Reason = base::Sprintf("%s: %d files exceeds the %s bound of %d files%s", "too many files", v.Files, v.Class,
                             v.MaxFiles, clamp);
    return v;
  }
  v.Within = true;
  v.Reason = base::Sprintf("within the %s bound for pipeline %q: %d of %d lines, %d of %d files%s", v.Class, pipeline,
                           v.Lines, v.MaxLines, v.Files, v.MaxFiles, clamp);
  return v;
}

}  // namespace zk::config
