// The changed-path classifier: every path a change touches is held against a
// fixed floor of sensitive-path rules plus any patterns an operator adds on
// the auto-land gate. Configured patterns only widen the floor. Anything that
// cannot be classified is reported as sensitive.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zk::config {

// One changed path: Old is the path before the change when it differs (a
// rename), New the path after it. Either may be empty.
struct ChangedPath {
  std::string Old;
  std::string New;

  // The display form: "old -> new" for a rename, otherwise the one path;
  // unprintable names are shown quoted.
  std::string describe() const;
};

struct SensitiveMatch {
  std::string Path;      // describe() of the changed path
  std::string Matched;   // the name form that matched
  std::string Category;  // empty for a configured pattern
  std::string Pattern;
  std::string Why;  // empty for a configured pattern
};

struct SensitiveVerdict {
  bool Sensitive = false;
  std::vector<SensitiveMatch> Matches;  // in the order found
  // Set when the change cannot be classified; Sensitive is then true and
  // Matches empty.
  std::string Refusal;

  std::string Reason() const;
};

SensitiveVerdict ClassifySensitivePaths(const std::vector<ChangedPath>& paths,
                                        const std::vector<std::string>& configured);

// The first configured pattern that is malformed or protects nothing; an
// empty list is valid.
base::Result<> ValidateSensitivePatterns(const std::vector<std::string>& patterns);

}  // namespace zk::config
