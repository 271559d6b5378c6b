// The file row itself, written once its content is in place.
#pragma once

#include "store/store.h"
#include "wire/files.h"

namespace zk::store {

// The row of f as it is, its Kind "input" when empty.
Result<> insertFile(Store& s, const base::Context& ctx, const wire::File& f);

}  // namespace zk::store
