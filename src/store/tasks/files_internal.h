// The file row itself, written once its content is in place.
#pragma once

#include "store/store.h"
#include "store/wire_names.h"

namespace zk::store {

// The row of f as it is, its Kind "input" when empty.
Result<> insertFile(Store& s, const base::Context& ctx, const File& f);

}  // namespace zk::store
