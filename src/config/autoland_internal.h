// Pieces of the auto-land path verdicts exposed to their tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/autoland.h"

namespace zk::config {

// The census's name inside the program; reasons name it.
inline constexpr char kLandableCensusName[] = "internal/config/testdata/landable_paths.txt";

// The census as built in: its text and the SHA-256 (lower-case hex) that
// was committed beside it.
struct landableCensus {
  std::string_view text;
  std::string_view digest;
};
landableCensus builtinLandableCensus();

struct landableAllowListResult {
  std::set<std::string> paths;
  std::string problem;
};
landableAllowListResult landableAllowList(const landableCensus& census);

// MayAutoLandUnderCodeLight against a given census.
CodeAutoLandVerdict mayAutoLandUnderCodeLightWith(const std::vector<ChangedPath>& paths,
                                                  const std::vector<std::string>& configured,
                                                  const landableCensus& census);

// Why a name form is not inert under "code"; empty when it is.
std::string whyNotInert(std::string_view form);

struct caseOnlyMiss {
  std::string segment;
  std::string inertName;
};
std::optional<caseOnlyMiss> caseOnlyInertMiss(const std::vector<std::string>& segments);

struct unrenderableRune {
  char32_t rune;
  std::string description;
};
std::optional<unrenderableRune> unrenderableNameRune(std::string_view text);

bool isInertFileType(std::string_view extension);

// The description of a non-Go file the Go toolchain builds into a package,
// or "".
std::string toolchainNonGoSourceKind(std::string_view path);

}  // namespace zk::config
