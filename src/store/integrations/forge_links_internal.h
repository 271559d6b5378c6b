// The forge-issue link write that other store code runs inside its own
// transactions; not part of the package's surface.
#pragma once

#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

// LinkForgeIssue on q, which should be a transaction: the link's state is
// read and then written.
Result<> linkForgeIssueOn(Querier& q, std::string_view issue_url, std::string_view project, std::string_view task_id);

}  // namespace zk::store
