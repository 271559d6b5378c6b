// Path verdicts for landing without a person. Under "code" only inert
// content (prose, data, images under docs/, examples/ or a testdata/
// directory) may land by itself; under "code-light" only paths the built-in
// landable-paths census names, and never a non-Go file the Go toolchain
// would build. Both also need the sensitive-path floor to find nothing, and
// both refuse whatever they cannot read.
#pragma once

#include <string>
#include <vector>

#include "config/sensitive.h"

namespace zk::config {

struct CodeAutoLandVerdict {
  bool MayAutoLand = false;
  std::string Reason;     // empty when the land may proceed
  std::string Offending;  // describe() of the path at fault; empty when the whole list is
};

CodeAutoLandVerdict MayAutoLandUnderCode(const std::vector<ChangedPath>& paths,
                                         const std::vector<std::string>& configured);

CodeAutoLandVerdict MayAutoLandUnderCodeLight(const std::vector<ChangedPath>& paths,
                                              const std::vector<std::string>& configured);

}  // namespace zk::config
