// Integration writes that other store code runs inside its own
// transactions; not part of the package's surface.
#pragma once

#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

// LinkItem on q: an item already linked in the project keeps its link.
Result<> linkItemOn(Querier& q, std::string_view project, std::string_view item_id, std::string_view task);

}  // namespace zk::store
