// Integration writes that other store code runs inside its own
// transactions; not part of the package's surface.
#pragma once

#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

// SAML assertions past their expiry, pruned before each new one is
// recorded (by the expiry's index).
inline constexpr const char* kPruneSAMLConsumedSQL = "DELETE FROM saml_consumed WHERE expires < ?";

// LinkItem on q: an item already linked in the project keeps its link.
Result<> linkItemOn(Querier& q, std::string_view project, std::string_view item_id, std::string_view task);

}  // namespace zk::store
