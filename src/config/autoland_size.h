// The size bound on a change that would land without a person. Only the
// "code" and "code-light" pipelines have one; a change that is all
// documentation or all test material gets a larger allowance, a gate may
// adjust the bounds but never above a compiled ceiling, and a change that
// cannot be fully counted in lines never lands by itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zk::config {

// One file of a change set as a forge measured it.
struct ChangedFile {
  std::string Path;
  std::string PreviousPath;          // set for a rename or move
  std::optional<int64_t> Additions;  // absent when the forge gave no count
  std::optional<int64_t> Deletions;
  bool Binary = false;
};

struct MeasuredDiff {
  std::vector<ChangedFile> Files;  // in forge order
  bool Complete = false;           // the reader established this is the whole change set
  std::string Note;                // why the list may be incomplete
};

struct SizeLimits {
  int64_t MaxLines = 0;
  int64_t MaxFiles = 0;
};

// "base", "docs-only" or "tests-only".
using SizeClass = std::string;

struct LandSizeVerdict {
  bool Within = false;
  std::string Reason;
  std::string Pipeline;
  SizeClass Class = "base";
  int64_t Lines = 0;
  int64_t Files = 0;
  int64_t MaxLines = 0;  // 0 when no bound was applied
  int64_t MaxFiles = 0;
  std::vector<std::string> Unmeasured;  // byte order
};

// The auto-land gate's `with` block: any JSON value per key, as text.
using LandSizeWith = std::map<std::string, base::json::RawMessage>;

// Never fails: every refusal is a verdict with Within false and a reason.
LandSizeVerdict CheckLandSize(std::string_view pipeline, const MeasuredDiff& diff, const LandSizeWith& with);

bool PathIsDocumentation(std::string_view path);
bool PathIsTestMaterial(std::string_view path);

}  // namespace zk::config
