// Pieces of the changed-path classifier shared with the auto-land verdicts
// and the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/sensitive.h"

namespace zk::config {

// Said whenever a verdict refuses because the list itself cannot be trusted.
inline constexpr char kUnreadableList[] = "the changed-path list could not be read";

// Blank after trimming white space.
bool isBlank(std::string_view s);

// Every "/"-separated piece, empty ones included; "" gives one empty piece.
std::vector<std::string> splitSlash(std::string_view s);

struct sensitiveRule {
  std::string Category;
  std::string Pattern;
  std::string Why;
};

// The floor in its fixed order, built once.
const std::vector<sensitiveRule>& sensitiveFloorV1();
std::vector<sensitiveRule> buildSensitiveFloor();

struct sensitiveNameFormsResult {
  std::vector<std::string> forms;  // in the order added
  std::string problem;             // set when the name cannot be read
};

// The forms under which a changed name is matched: as given, trimmed,
// unquoted, and with leading "/" and diff prefixes ("a/", "b/", ...) removed.
sensitiveNameFormsResult sensitiveNameForms(std::string_view name);

// The first form that the pattern matches, or "" (forms are never blank).
std::string firstMatchingForm(const std::vector<std::string>& forms, std::string_view pattern);

// A pattern that does not normalise or is malformed matches nothing.
bool matchesSensitivePattern(std::string_view pattern, std::string_view name);

struct normalisedPattern {
  std::string pattern;
  std::string problem;  // set when the pattern protects nothing
};
normalisedPattern normaliseSensitivePattern(std::string_view pattern);

bool matchesAnySegment(std::string_view pattern, std::string_view path);

// The text unchanged when every character is printable, otherwise quoted.
std::string safeForMessage(std::string_view text);

}  // namespace zk::config
