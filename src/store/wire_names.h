// The store speaks the wire records as its own: inside the package they
// need no qualification.
#pragma once

namespace zk::wire {}

namespace zk::store {
using namespace zk::wire;
}  // namespace zk::store
