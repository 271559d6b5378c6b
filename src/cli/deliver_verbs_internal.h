// The handlers of the verbs for bundle delivery, check reports, forge
// settings, tokens and accounts, files, render and image requests, reports
// and listings.
#pragma once

#include <vector>

#include "cli/frame_internal.h"

namespace zk::cli {

// Puts these verbs' handlers in the table.
void installDeliverCommands(std::vector<verbRoute>& table);

}  // namespace zk::cli
