// Taking over after a self-update (the exec itself is base's ExecTakeOver).
#pragma once

#include <atomic>

#include "base/takeover.h"

namespace zk::coordinator {

// A take-over asked for while serving: the hooks set it and stop the
// process; main execs once everything has stopped.
class takeOverRequest {
 public:
  void Request() { requested_.store(true); }
  bool Requested() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

}  // namespace zk::coordinator
