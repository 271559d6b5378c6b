// Fleet checks the store applies to its own writes.
#pragma once

#include "wire/common.h"
#include "wire/fleet.h"

namespace zk::wire {

// Checks the input rate, then the output rate; absent rates are accepted.
Result<> validateRates(const Endpoint& e);

// The gated metadata keys, in gate order.
const StrList& gatedMetadataKeys();

}  // namespace zk::wire
