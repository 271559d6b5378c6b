// The rows one stall evaluation reads, and the evaluation itself.
#pragma once

#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "wire/stall.h"

namespace zk::store {

struct stallRows {
  std::string parentStatus;
  std::string parentRef;
  std::string templateName;
  std::string draftTask;
  std::string reviewTask;
  std::string pipelineStatus;
  bool draftExists = false;
  std::string draftStatus;
  std::string draftRef;
};

// On the connection (plan) or the apply step's transaction.
Result<stallRows> readStallRows(Querier& q, std::string_view parent);
wire::StallRecovery evaluateStall(std::string_view parent, const stallRows& rows);
// One line, at most 120 bytes: 117 and "..." when longer (a byte cut).
std::string truncateRef(std::string_view ref);

}  // namespace zk::store
