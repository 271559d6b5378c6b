// The tests Classify is made of.
#pragma once

#include <string_view>

#include "wire/failure.h"

namespace zk::wire {

// lower is the failure text already lower-cased.
bool isWorkFailure(std::string_view lower);
// Kind Unknown when no operational rule holds.
FailureCause isOperationalFailure(std::string_view text, std::string_view lower);
// An HTTP client's way of naming the failed request, in the text's own case.
bool hasHTTPMarker(std::string_view text);

}  // namespace zk::wire
