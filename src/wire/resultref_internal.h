// How a stored result takes an incoming one; the store applies it on
// completion.
#pragma once

#include <string>
#include <string_view>

#include "wire/resultref.h"

namespace zk::wire {

// The text names an outcome anywhere ("branch=", "committed=" or "passed=").
bool hasStructuredOutcome(std::string_view text);

// The incoming result, except that a plain note arriving over a structured
// result is appended to it as " | note: <note>".
std::string mergeResultRef(std::string_view existing, std::string_view incoming);

}  // namespace zk::wire
