// The pieces a dispatch window is parsed from.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zk::wire {

// One side of the range: minutes after midnight.
base::Result<int> parseHHMM(std::string_view side);

}  // namespace zk::wire
