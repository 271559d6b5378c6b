// Pieces of the pre-review-checks gate shared between this package's files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/check_gate.h"

namespace zk::config {

// Empty, or only white space and invisible format characters.
bool blank(std::string_view s);
// The smallest character of each character's simple case-folding orbit.
std::string foldKey(std::string_view key);
// The value rules of a decoded gate, in their order.
base::Error validateDecodedCheckGate(const CheckGate& gate);

}  // namespace zk::config
