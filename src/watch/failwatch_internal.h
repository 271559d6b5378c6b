#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "watch/failwatch.h"

namespace zk::watch {

struct escalation {
  std::string TaskID;
  std::string Cause;
};

struct pendingSet {
  std::vector<Item> Items;  // key "<task>:<cause>"
  std::map<std::string, escalation> ByKey;
  std::vector<wire::Task> Failed;  // as listed
};

// The operational failures among the failed tasks.
Result<pendingSet> pendingEscalations(const base::Context& ctx, FailWatchStore& st);

}  // namespace zk::watch
