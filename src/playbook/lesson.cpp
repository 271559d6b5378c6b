// The lesson file format: title, marker block, tag and role lines.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "config/tags.h"
#include "playbook/playbook_internal.h"

namespace zk::playbook {
namespace {

using base::Errorf;
using base::Fail;
using base::NewError;
using base::Sprintf;

// Returns at least one line: empty content gives one empty view, and a final newline adds an empty
// last line, so "a\nb\n" splits into "a", "b" and "". The views point into content, which has to
// outlive them.
std::vector<std::string_view> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
}

bool IsTagSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Runs of separators collapse: "go,,  area:api" gives two tags, and " , " gives an empty list,
// which parse reports as an empty tag line.
std::vector<std::string> SplitTags(std::string_view value) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsTagSeparator(value[i])) ++i;
    const size_t start = i;
    while (i < value.size() && !IsTagSeparator(value[i])) ++i;
    // Trailing separators leave i at start, and without this check they would add an empty tag.
    if (i > start) out.emplace_back(value.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string Rejection::String() const {
  if (Line <= 0) return Sprintf("%s: %s", Path, Reason);
  return Sprintf("%s:%d: %s", Path, Line, Reason);
}

std::string LoadError::Error() const {
  if (Line <= 0) return Sprintf("%s: %v", Path, Err);
  return Sprintf("%s:%d: %v", Path, Line, Err);
}

bool isMarkerLine(std::string_view line) {
  const std::string t = base::TrimSpace(line);
  return t.starts_with(kTagsMarker) || t.starts_with(kRoleMarker);
}

// The opening is cut off by length and not compared, so the caller must already know that the line
// starts with it. The close must end the line: "<!-- zelto-tags: go --> more" comes back with
// closed false, while "<!-- zelto-role: -->" is closed with an empty value.
MarkerValue markerValue(std::string_view trimmed, std::string_view opening) {
  std::string rest = base::TrimSpace(trimmed.substr(std::min(opening.size(), trimmed.size())));
  if (!std::string_view(rest).ends_with(kMarkerClose)) return {};
  return {base::TrimSpace(std::string_view(rest).substr(0, rest.size() - kMarkerClose.size())), true};
}

// Expects trimmed lines, since a blank line is recognised by being empty. Lines starting with "#"
// and blank ones may precede the block, but inside it a blank line ends it. For "# T", "", a tag
// line, a role line and "body" the result is 4; 0 can't be confused with a real end, which is at
// least 1.
size_t frontMatterEnd(const std::vector<std::string>& lines) {
  size_t i = 0;
  while (i < lines.size() && (lines[i].empty() || lines[i].starts_with("#"))) ++i;
  if (i == lines.size() || !isMarkerLine(lines[i])) return 0;
  while (i < lines.size() && isMarkerLine(lines[i])) ++i;
  return i;
}

// Searches the whole content, not just the lines that may hold markers. The space after "#" is
// required, so "#NoSpace" is passed over and the last part of the path serves as the title.
std::string titleOf(std::string_view content, std::string_view path) {
  for (std::string_view line : SplitLines(content)) {
    const std::string t = base::TrimSpace(line);
    if (t.starts_with("# ")) return base::TrimSpace(std::string_view(t).substr(2));
  }
  return base::BasePath(path);
}

Parsed parse(std::string_view content, std::string_view path) {
  Parsed out;
  out.entry.Path = std::string(path);
  out.entry.Title = titleOf(content, path);

  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(content)) {
    if (lines.size() == kMarkerLines) break;
    lines.push_back(base::TrimSpace(line));
  }
  const size_t end = frontMatterEnd(lines);
  // Returns a copy of out with the error added, so whatever was read before the fault, such as the
  // title and role, still reaches the caller.
  auto fail = [&](int line, base::Error err, bool role_line) {
    out.error.emplace(std::string(path), line, std::move(err), role_line);
    return out;
  };

  // The role gets its own pass before the tags, whatever the order of the lines, so that a later
  // tag fault still reports whose checklist was lost.
  for (size_t i = 0; i < end; ++i) {
    if (!lines[i].starts_with(kRoleMarker)) continue;
    const int line = static_cast<int>(i) + 1;
    const MarkerValue role = markerValue(lines[i], kRoleMarker);
    if (!role.closed) return fail(line, Errorf("the %s line is not closed with %s", kRoleMarker, kMarkerClose), true);
    if (role.value.empty()) {
      return fail(line, NewError("the role line is empty: it must name the role whose standing checklist this is"),
                  true);
    }
    if (role.value.find_first_of(" \t,") != std::string::npos) {
      return fail(line,
                  Errorf("role %q: one file is one role's checklist, so the role is a single bare name", role.value),
                  true);
    }
    out.entry.Role = role.value;
    break;
  }

  for (size_t i = 0; i < end; ++i) {
    if (!lines[i].starts_with(kTagsMarker)) continue;
    const int line = static_cast<int>(i) + 1;
    if (out.tagged) {
      return fail(line,
                  Errorf("a second %s line: one entry carries one tag line, so which of the two applies cannot be "
                         "guessed",
                         kTagsMarker),
                  false);
    }
    const MarkerValue tags = markerValue(lines[i], kTagsMarker);
    if (!tags.closed) return fail(line, Errorf("the %s line is not closed with %s", kTagsMarker, kMarkerClose), false);
    auto canonical = config::ValidateTags(SplitTags(tags.value));
    if (!canonical) return fail(line, canonical.error(), false);
    if (canonical->empty()) {
      return fail(line,
                  NewError("the tag line is empty: an entry with no tags would match every task, so it must say what "
                           "it applies to or carry no marker at all"),
                  false);
    }
    out.entry.Tags = std::move(*canonical);
    out.tagged = true;
  }

  if (!out.entry.Role.empty() && !out.tagged) {
    return fail(0, Errorf("a %s line but no %s line: the file would not be loaded at all", kRoleMarker, kTagsMarker),
                false);
  }
  return out;
}

ParsedFile ParseFile(std::string_view text, std::string_view path) {
  Parsed parsed = parse(text, path);
  return ParsedFile{std::move(parsed.entry), parsed.tagged, std::move(parsed.error)};
}

base::Result<Entry> ParseLesson(std::string_view text) {
  if (base::TrimSpace(text).empty()) {
    return Fail(NewError(
        "a recorded lesson is empty: write a tagged entry, or the literal \"none\" to state that this stage produced "
        "none"));
  }
  // Without this check "none" would go through parse and be reported as a lesson lacking tags.
  if (IsNoLesson(text)) return Fail(Errorf("%q is not a lesson to parse: callers test IsNoLesson first", text));
  Parsed parsed = parse(text, kSubmittedLessonPath);
  if (parsed.error) {
    // Wrapped with %w so that a caller can still find the LoadError, and its line number, with
    // base::As.
    return Fail(Errorf("the recorded lesson does not parse, so nothing was stored: %w",
                       base::Error(std::make_shared<const LoadError>(std::move(*parsed.error)))));
  }
  // The loader passes over an untagged file in silence; a submitted lesson is refused instead, as
  // it would otherwise be lost unnoticed.
  if (!parsed.tagged) {
    return Fail(NewError(
        "the recorded lesson carries no tag line, so nothing was stored: add `<!-- zelto-tags: dimension:value ... "
        "-->`, because an entry with no tags would match every task; or write \"none\" if this stage produced no "
        "lesson"));
  }
  return parsed.entry;
}

bool IsNoLesson(std::string_view text) { return base::EqualFold(base::TrimSpace(text), kNoLesson); }

}  // namespace zk::playbook
