// The counts behind the metrics exposition.
#pragma once

#include <utility>

#include "store/store.h"
#include "store/wire_names.h"

namespace zk::store {

// The function hides the record's name in this namespace, so the record is
// named with "struct".
Result<struct MetricsSnapshot> MetricsSnapshot(Store& s, const base::Context& ctx);

}  // namespace zk::store
