// Roadmaps: per-project ordered items and their slices.
#pragma once

#include "store/store.h"
#include "store/wire_names.h"
#include "wire/roadmaps.h"

namespace zk::store {

// The normalised slice, or every problem found, in a fixed order. Pure: the
// pipeline and the dependencies are checked when the slice is stored.
Result<Slice> ValidateSlice(Slice slice);

}  // namespace zk::store
