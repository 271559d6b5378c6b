// Pieces of definition validation shared between the files of this package.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/definition.h"

namespace zk::config {

base::Error validateStagePolicy(const Definition& d);
base::Error validateFailurePolicy(const Definition& d);
base::Error validateCheckGates(std::string_view name, const std::vector<StageDef>& stages);

}  // namespace zk::config
