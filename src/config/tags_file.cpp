// Strict reading of tags.json: refused whole, with every problem listed, so
// that no dimension silently falls back to its built-in values.
#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "config/tags.h"

namespace zk::config {
namespace {

namespace json = base::json;
using base::Errorf;
using base::Fail;
using base::Sprintf;

constexpr int kVocabularyVersion = 1;

// Both optionals stay empty when the field is absent or null, which lets the loader tell a missing
// "dimensions" from a deliberate {}. Note is listed so that strict decoding accepts it; its text
// is not used after that.
struct vocabularyFile {
  std::optional<int> Version;
  std::optional<std::map<std::string, std::vector<std::string>>> Dimensions;
  std::string Note;
};

template <class Io>
void JSONFields(Io& io, vocabularyFile& f) {
  io.Field("version", f.Version);
  io.Field("dimensions", f.Dimensions);
  io.Field("note", f.Note);
}

std::string JSONTypeName(const vocabularyFile*) { return "config.vocabularyFile"; }

struct LineColumn {
  int64_t line = 1;
  int64_t column = 1;
};

LineColumn Position(std::string_view data, int64_t offset) {
  offset = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(data.size()));
  LineColumn pos;
  for (int64_t i = 0; i < offset; ++i) {
    if (data[static_cast<size_t>(i)] == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

// Picks the wording by error type: syntax and type errors get a position, an early end gets a line
// count, and whatever is left, such as an unknown field or an empty file, keeps its own message.
std::string describeJSONError(std::string_view data, const base::Error& err) {
  if (const auto* syntax = base::As<json::SyntaxError>(err)) {
    const LineColumn at = Position(data, syntax->Offset);
    return Sprintf("malformed JSON at line %d, column %d: %v", at.line, at.column, err);
  }
  if (const auto* type = base::As<json::TypeError>(err)) {
    const LineColumn at = Position(data, type->Offset);
    if (!type->Field.empty()) {
      return Sprintf("line %d, column %d: field %q is a %s in the file but must be %s", at.line, at.column, type->Field,
                     type->Kind, type->Type);
    }
    return Sprintf("line %d, column %d: a %s in the file must be %s", at.line, at.column, type->Kind, type->Type);
  }
  if (base::Is(err, json::ErrUnexpectedEOF())) {
    // Newlines plus one, so a final newline adds a line: an unclosed file with two newlines is
    // reported as 3 lines.
    return Sprintf("the file ends mid-value after %d line(s); a bracket or brace is unclosed",
                   1 + std::count(data.begin(), data.end(), '\n'));
  }
  return err.Message();
}

// Appends the problems of one dimension's values; returns the values that pass.
std::vector<std::string> validateVocabularyValues(const std::string& dimension, const std::vector<std::string>& values,
                                                  std::vector<std::string>& problems) {
  std::vector<std::string> accepted;
  std::map<std::string, size_t> first_at;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    const std::string trimmed = base::TrimSpace(v);
    // One value yields at most one problem, from the first check it fails. The empty test leads
    // because a blank value also differs from its trimmed form. The duplicate test comes last and
    // compares against accepted values, so two copies of "Alpha" give two case problems and no
    // duplicate.
    if (trimmed.empty()) {
      problems.push_back(Sprintf("%s[%d] is empty", dimension, i));
    } else if (trimmed != v) {
      problems.push_back(Sprintf("%s[%d] %q has leading or trailing whitespace", dimension, i, v));
    } else if (v.find_first_of(" \t") != std::string::npos) {
      problems.push_back(Sprintf("%s[%d] %q contains whitespace", dimension, i, v));
    } else if (v.find(':') != std::string::npos) {
      problems.push_back(Sprintf("%s[%d] %q contains %q; a value is the bare half of a \"dimension:value\" tag",
                                 dimension, i, v, ":"));
    } else if (base::ToLower(v) != v) {
      problems.push_back(Sprintf(
          "%s[%d] %q is not lower case; matching is EXACT, so a capitalised value would be a second tag for the same "
          "concept",
          dimension, i, v));
    } else if (auto it = first_at.find(v); it != first_at.end()) {
      problems.push_back(Sprintf("%s[%d] %q duplicates %s[%d]", dimension, i, v, dimension, it->second));
    } else {
      first_at.emplace(v, i);
      accepted.push_back(v);
    }
  }
  return accepted;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Decodes, checks, then builds. The result is handed back to the caller; it does not become the
// active vocabulary here.
base::Result<LoadedVocabulary> LoadVocabularyFile(const std::string& path) {
  auto data = base::ReadFile(base::CleanPath(path));
  if (!data) return Fail(Errorf("tag vocabulary %s: %w", path, data.error()));

  json::Decoder decoder(*data, json::ReadOptions::Strict());
  vocabularyFile doc;
  // A decoding error ends the load at once, since there is no complete document to check; several
  // problems are gathered only further down.
  if (auto decoded = decoder.Decode(doc); !decoded) {
    return Fail(Errorf("tag vocabulary %s: %s", path, describeJSONError(*data, decoded.error())));
  }
  // Decode stops after the first value, so anything but end of input here means more content
  // follows, whether it parses or not.
  if (auto more = decoder.Next(); more || !base::Is(more.error(), json::ErrEOF())) {
    int64_t at = decoder.InputOffset();
    while (at < static_cast<int64_t>(data->size()) && IsBlank((*data)[static_cast<size_t>(at)])) ++at;
    const LineColumn pos = Position(*data, at);
    return Fail(Errorf(
        "tag vocabulary %s: trailing content after the top-level object at line %d, column %d — the file holds more "
        "than one JSON value, which usually means a brace or bracket was closed too early (everything after that "
        "point would be IGNORED and its dimensions would silently take the built-in defaults)",
        path, pos.line, pos.column));
  }

  std::vector<std::string> problems;
  if (!doc.Version) {
    problems.push_back(Sprintf("no \"version\" field; this binary reads version %d", kVocabularyVersion));
  } else if (*doc.Version != kVocabularyVersion) {
    problems.push_back(Sprintf("version %d, but this binary reads version %d only", *doc.Version, kVocabularyVersion));
  }
  if (!doc.Dimensions) {
    problems.push_back(
        "no \"dimensions\" object; it is the one required field (write \"dimensions\": {} to deliberately set "
        "nothing)");
  }
  const auto& dims = TagDimensions();
  std::map<TagDimension, std::vector<std::string>> values;
  const auto built_in = Vocabulary::BuiltIn();
  // Each dimension starts with its built-in values. One the file names is replaced whole below,
  // not merged, so an empty list or null leaves it with no values.
  for (const auto& d : dims) values[d] = built_in->AllowedValues(d);
  LoadReport report;
  report.Path = path;
  report.FromFile = true;
  if (doc.Dimensions) {
    // std::map iterates in ascending byte order.
    for (const auto& [key, _] : *doc.Dimensions) {
      if (std::find(dims.begin(), dims.end(), key) == dims.end()) {
        problems.push_back(Sprintf("unknown dimension %q; the dimensions are: %s", key, base::JoinStrings(dims, ", ")));
      }
    }
    // Going through dims rather than the file's keys puts SetDimensions and the value problems in
    // the fixed dimension order.
    for (const auto& d : dims) {
      auto it = doc.Dimensions->find(d);
      if (it == doc.Dimensions->end()) continue;
      report.SetDimensions.push_back(d);
      values[d] = validateVocabularyValues(d, it->second, problems);
    }
  }
  if (!problems.empty()) {
    return Fail(
        Errorf("tag vocabulary %s: %d problem(s):\n  %s", path, problems.size(), base::JoinStrings(problems, "\n  ")));
  }

  // Counts built-in values too, and must run before values is moved into the Vocabulary below. A
  // word listed under two dimensions takes two slots.
  for (const auto& d : dims) report.Slots += static_cast<int64_t>(values[d].size());
  report.ProjectValues = static_cast<int64_t>(values["project"].size());
  LoadedVocabulary out;
  out.Vocabulary = std::make_shared<const Vocabulary>(std::move(values), path, "loaded from " + path);
  out.Report = std::move(report);
  return out;
}

}  // namespace zk::config
