/*
 * Decides whether a change touches a sensitive path. ClassifySensitivePaths first validates the
 * configured patterns, then expands each non-blank old or new name into the spellings it may stand
 * for and holds these against the built-in rules and the configured patterns. Validation and
 * matching share normaliseSensitivePattern, so both read a pattern the same way. Input that cannot
 * be judged becomes a refusal, which counts as sensitive, and the verdict is built locally with no
 * state kept between calls.
 */
#include "config/sensitive.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "config/sensitive_internal.h"

namespace zk::config {

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Keeps empty segments, so "/a//b" gives "", "a", "", "b". An empty string gives one empty
// segment, never an empty list.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find('/', start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

namespace {

constexpr char kMalformedName[] = "a changed-path name is malformed";

std::string replaceBackslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// A malformed pattern matches nothing.
bool shellMatch(std::string_view pattern, std::string_view name) {
  auto m = base::MatchPath(pattern, name);
  return m.has_value() && *m;
}

// Leaving blank forms out lets firstMatchingForm use "" to mean no match. Forms stay in the order
// added, and the first that matches is the one reported.
void addForm(std::vector<std::string>& forms, const std::string& form) {
  if (isBlank(form)) return;
  for (const std::string& f : forms) {
    if (f == form) return;
  }
  forms.push_back(form);
}

// Every piece the matcher hands to the shell matcher on its own, so that a
// pattern that is only malformed once split is caught as well.
base::Error evaluatePieces(std::string_view pattern) {
  // For "x/[a/b]" the pieces are "x", "[a" and "b]", and "[a" opens a class it never closes. The
  // whole pattern is added because matchesSensitivePattern may also use it unsplit.
  std::vector<std::string> pieces = splitSlash(pattern);
  pieces.emplace_back(pattern);
  for (const std::string& piece : pieces) {
    auto m = base::MatchPath(piece, "probe");
    if (!m) return m.error();
  }
  return {};
}

}  // namespace

std::string safeForMessage(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    base::DecodedRune d = base::DecodeRune(rest);
    // A decoding failure is the error rune with size 1; a real U+FFFD in the text takes three
    // bytes and is not treated as invalid. One bad rune quotes the whole text.
    bool invalid = d.Rune == base::kRuneError && d.Size == 1;
    if (invalid || !base::IsPrint(d.Rune)) return base::Quote(text);
    rest.remove_prefix(d.Size);
  }
  return std::string(text);
}

std::string ChangedPath::describe() const {
  if (!Old.empty() && New.empty()) return safeForMessage(Old);
  if (!Old.empty() && Old != New) return safeForMessage(Old) + " -> " + safeForMessage(New);
  // Old is empty or equal to New by now, so this yields New, or "" when both are empty.
  return safeForMessage(New.empty() ? Old : New);
}

std::string SensitiveVerdict::Reason() const {
  if (!Sensitive) return "no sensitive path";
  if (!Refusal.empty()) return Refusal;
  std::string out;
  for (const SensitiveMatch& m : Matches) {
    if (!out.empty()) out += "; ";
    out += base::Sprintf("%s (%s, pattern %q)", m.Path, m.Category, m.Pattern);
  }
  return out;
}

// Collects the name as given, trimmed, unquoted and with leading slashes and diff prefixes
// removed. On a problem the forms are cleared, so a caller gets either forms or a reason.
sensitiveNameFormsResult sensitiveNameForms(std::string_view name) {
  sensitiveNameFormsResult r;
  addForm(r.forms, std::string(name));
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The unsigned cast matters: where char is signed, bytes of UTF-8 letters would be negative
    // and fall below 0x20.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) {
      r.forms.clear();
      r.problem = base::Sprintf(
          "changed-path name %q holds a control character at byte %d, so it is not a name this classifier can "
          "read (%s)",
          name, i, kMalformedName);
      return r;
    }
  }
  std::string current = base::TrimSpace(name);
  addForm(r.forms, current);
  if (current.starts_with("\"")) {
    auto decoded = base::Unquote(current);
    if (!decoded) {
      r.forms.clear();
      r.problem = base::Sprintf(
          "changed-path name %q is quoted but its escapes do not decode (%v), so this change cannot be "
          "classified (%s)",
          name, decoded.error(), "a changed-path name could not be decoded");
      return r;
    }
    current = *decoded;
    addForm(r.forms, current);
  }
  static constexpr std::array<std::string_view, 6> kDiffPrefixes = {"a/", "b/", "i/", "w/", "c/", "o/"};
  // Each pass drops leading slashes and at most one prefix, keeping every step because "a/" may be
  // a real directory. "a/b/.env" adds "b/.env", then ".env", and the third pass changes nothing
  // and stops.
  for (int pass = 0; pass < 8; ++pass) {
    std::string next = current;
    std::size_t slashes = next.find_first_not_of('/');
    next.erase(0, slashes == std::string::npos ? next.size() : slashes);
    addForm(r.forms, next);
    for (std::string_view prefix : kDiffPrefixes) {
      if (next.starts_with(prefix)) {
        next.erase(0, prefix.size());
        addForm(r.forms, next);
        break;
      }
    }
    if (next == current) break;
    current = std::move(next);
  }
  // The matcher reads a backslash as "/", so a ".." between backslashes
  // would move a name out of the directory it really sits in.
  for (const std::string& form : r.forms) {
    // This has to happen before matching, where CleanPath would resolve ".." away. Only a whole
    // segment counts, so "a..b" is accepted.
    for (const std::string& segment : splitSlash(replaceBackslashes(form))) {
      if (segment == "..") {
        r.forms.clear();
        r.problem = base::Sprintf(
            "changed-path name %q leaves the repository tree (a %q segment), so no pattern over tracked paths "
            "can judge it (%s)",
            name, "..", kMalformedName);
        return r;
      }
    }
  }
  return r;
}

// Returns either a problem, phrased to follow the pattern's name in a message, or the lower-case,
// cleaned pattern that matchesSensitivePattern expects.
normalisedPattern normaliseSensitivePattern(std::string_view pattern) {
  normalisedPattern r;
  std::string p = base::ToLower(replaceBackslashes(pattern));
  if (isBlank(p)) {
    r.problem =
        "is blank: an entry made only of whitespace names a file whose whole name is those spaces, which is a "
        "blank line in a configuration rather than a protection";
    return r;
  }
  if (base::TrimSpace(p) != p) {
    r.problem =
        "is padded with whitespace: the spaces are part of the pattern here, so the entry protects nothing, "
        "and it is refused rather than silently trimmed so that the configuration says exactly what protects "
        "what";
    return r;
  }
  // The slash is remembered and removed first, since cleaning would drop it and the comparison
  // below would then refuse "dir/". Only one is removed, so "dir//" is still refused.
  bool directory = p.ends_with("/");
  if (directory) p.pop_back();
  if (p.starts_with("./")) p.erase(0, 2);
  if (p.starts_with("/")) p.erase(0, 1);
  if (p.empty() || p == ".") {
    r.problem =
        "protects nothing: it names the tree's root rather than a path in it, and this gate will not guess "
        "whether that meant everything or nothing";
    return r;
  }
  std::string cleaned = base::CleanPath(p);
  if (cleaned == ".." || cleaned.starts_with("../")) {
    r.problem =
        "points out of the tree: every path this gate classifies is repository-relative and cleaned before it "
        "is compared, so no path can begin \"..\" and this entry can match nothing";
    return r;
  }
  if (cleaned != p) {
    std::string hint = cleaned.ends_with("/**") ? "" : base::Sprintf(" (or %q for its whole subtree)", cleaned + "/");
    r.problem = base::Sprintf(
        "is not written in its cleaned form: this gate compares patterns against CLEANED paths, so this entry "
        "can match nothing. Write it as %q%s",
        cleaned, hint);
    return r;
  }
  r.pattern = cleaned;
  if (directory && !r.pattern.ends_with("/**")) r.pattern += "/**";
  return r;
}

bool matchesAnySegment(std::string_view pattern, std::string_view path) {
  for (const std::string& segment : splitSlash(path)) {
    if (shellMatch(pattern, segment)) return true;
  }
  return false;
}

// Brings name and pattern to the same lower-case, slash-separated form, then picks the comparison
// from the pattern's shape. A pattern with a problem matches nothing, so configured ones must be
// validated beforehand.
bool matchesSensitivePattern(std::string_view pattern, std::string_view name) {
  std::string n = base::CleanPath(replaceBackslashes(name));
  if (n.starts_with("./")) n.erase(0, 2);
  n = base::ToLower(n);
  normalisedPattern np = normaliseSensitivePattern(pattern);
  if (!np.problem.empty()) return false;
  const std::string& p = np.pattern;
  if (p.ends_with("/**")) {
    std::string_view prefix = std::string_view(p).substr(0, p.size() - 3);
    if (prefix.find('*') == std::string_view::npos) {
      return n == prefix || n.starts_with(std::string(prefix) + "/");
    }
    std::vector<std::string> want = splitSlash(prefix);
    std::vector<std::string> have = splitSlash(n);
    if (want.size() >= have.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!shellMatch(want[i], have[i])) return false;
    }
    return true;
  }
  if (p.starts_with("**/")) return matchesAnySegment(std::string_view(p).substr(3), n);
  if (p.find('/') == std::string::npos) return matchesAnySegment(p, n);
  return shellMatch(p, n);
}

std::string firstMatchingForm(const std::vector<std::string>& forms, std::string_view pattern) {
  for (const std::string& form : forms) {
    if (matchesSensitivePattern(pattern, form)) return form;
  }
  return "";
}

base::Result<> ValidateSensitivePatterns(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    // Tests the pattern as written first; the rewritten form is tested again below.
    auto probe = base::MatchPath(pattern, "probe");
    if (!probe) {
      return base::Fail(base::Errorf("configured sensitive pattern %q is not a valid pattern (%v) (%s)", pattern,
                                     probe.error(), "a configured pattern could not be evaluated"));
    }
    normalisedPattern np = normaliseSensitivePattern(pattern);
    if (!np.problem.empty()) {
      return base::Fail(base::Errorf(
          "configured sensitive pattern %q %s. Write a directory as \"dir/\" (its whole subtree) or a pattern "
          "such as \"dir/**\" or \"**/*word*\" (%s)",
          pattern, np.problem, "a configured pattern that protects nothing"));
    }
    // Lower-casing and turning backslashes into "/" can break a pattern that
    // was sound as written; a pattern that cannot be evaluated would protect
    // nothing without saying so.
    if (base::Error err = evaluatePieces(np.pattern)) {
      return base::Fail(base::Errorf("configured sensitive pattern %q is not a valid pattern (%v) (%s)", pattern, err,
                                     "a configured pattern could not be evaluated"));
    }
  }
  return {};
}

SensitiveVerdict ClassifySensitivePaths(const std::vector<ChangedPath>& paths,
                                        const std::vector<std::string>& configured) {
  SensitiveVerdict v;
  // Drops matches already found, so a refusal never carries a partial list. It returns a copy of
  // the verdict, which the caller must return to stop.
  auto refuse = [&v](std::string why) {
    v.Sensitive = true;
    v.Matches.clear();
    v.Refusal = std::move(why);
    return v;
  };
  if (paths.empty()) {
    return refuse(base::Sprintf("the changed-path list is empty, so this change cannot be shown to be insensitive (%s)",
                                kUnreadableList));
  }
  if (auto valid = ValidateSensitivePatterns(configured); !valid) {
    return refuse(base::Sprintf("%v, so this change cannot be classified", valid.error()));
  }
  const std::vector<sensitiveRule>& floor = sensitiveFloorV1();
  for (const ChangedPath& path : paths) {
    if (isBlank(path.Old) && isBlank(path.New)) {
      return refuse(base::Sprintf(
          "a changed-path entry carries no name at all, so this change cannot be shown to be insensitive (%s)",
          kUnreadableList));
    }
    const std::string shown = path.describe();
    // Both sides are judged, so moving a file out of a sensitive directory still counts through
    // its old name.
    for (const std::string* name : {&path.New, &path.Old}) {
      if (isBlank(*name)) continue;
      sensitiveNameFormsResult forms = sensitiveNameForms(*name);
      if (!forms.problem.empty()) return refuse(std::move(forms.problem));
      for (const sensitiveRule& rule : floor) {
        // Yields at most one match per name and rule, however many forms fit.
        std::string form = firstMatchingForm(forms.forms, rule.Pattern);
        if (!form.empty()) v.Matches.push_back({shown, form, rule.Category, rule.Pattern, rule.Why});
      }
      for (const std::string& pattern : configured) {
        std::string form = firstMatchingForm(forms.forms, pattern);
        if (!form.empty()) v.Matches.push_back({shown, form, "", pattern, ""});
      }
    }
  }
  v.Sensitive = !v.Matches.empty();
  return v;
}

}  // namespace zk::config
