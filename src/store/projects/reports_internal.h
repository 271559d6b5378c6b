// The report listing's statement, shared with the query-plan test.
#pragma once

#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace zk::store {

// The reports matching each non-empty filter exactly, newest first; each
// filter is served by an index that ends in created.
struct reportListQuery {
  std::string sql;
  Params params;
};
reportListQuery reportsListed(std::string_view kind, std::string_view status, std::string_view project);

}  // namespace zk::store
