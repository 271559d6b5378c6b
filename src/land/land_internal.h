// The land's own deadlines as the package reads them, which its tests
// shorten.
#pragma once

#include <chrono>

#include "land/land.h"

namespace zk::land {

// How long a land's own work may run once it no longer follows the client:
// the forge merge, and the records written after it.
struct landDeadlines {
  std::chrono::nanoseconds Merge = kLandMergeDeadline;
  std::chrono::nanoseconds Records = kLandRecordsDeadline;
};
// Process-wide: the constants', unless a test set others.
landDeadlines currentLandDeadlines();
void setLandDeadlinesForTest(landDeadlines d);

}  // namespace zk::land
