// The coordinator's running life: the reactor as start-up builds it, and
// the clean stop on SIGTERM or SIGINT.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/signal.h"
#include "coord/reactor.h"
#include "store/store.h"

namespace zk::coordinator {

// The reactor of a running coordinator: local and execute capabilities
// ["can-execute"], one review stage [["can-review"]], 2 work attempts, 2
// continuations, decomposition on failure, definitions from the store.
std::unique_ptr<coord::Reactor> NewCoordinatorReactor(store::Store& st);

using base::BlockStopSignals;
using base::StopSignalName;

// The first SIGTERM or SIGINT logs "zelto-coordinator: <name> received;
// stopping" and calls cancel; a second ends the process with status 1 at
// once, so that a stop that hangs can still be ended.
class SignalStopper : public base::SignalStopper {
 public:
  explicit SignalStopper(base::CancelFunc cancel)
      : base::SignalStopper(std::move(cancel), base::SecondStopSignal::ExitAtOnce, "zelto-coordinator") {}
};

}  // namespace zk::coordinator
