// The counts behind the metrics exposition.
#pragma once

#include <utility>

#include "store/store.h"
#include "wire/metrics.h"

namespace zk::store {

Result<wire::MetricsSnapshot> MetricsSnapshot(Store& s, const base::Context& ctx);

}  // namespace zk::store
