// What the merge of an incoming result (MergeResultRef) reads of a stored one.
#pragma once

#include <string>
#include <string_view>

#include "wire/resultref.h"

namespace zk::wire {

// The text names an outcome anywhere ("branch=", "committed=" or "passed=").
bool hasStructuredOutcome(std::string_view text);

}  // namespace zk::wire
