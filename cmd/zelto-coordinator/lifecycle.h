// The coordinator's running life: the reactor as start-up builds it, and
// the clean stop on SIGTERM or SIGINT.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "coord/reactor.h"
#include "store/store.h"

namespace zk::coordinator {

// The reactor of a running coordinator: local and execute capabilities
// ["can-execute"], one review stage [["can-review"]], 2 work attempts, 2
// continuations, decomposition on failure, definitions from the store.
std::unique_ptr<coord::Reactor> NewCoordinatorReactor(store::Store& st);

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts afterwards; call it first thing in main, before any thread exists.
void BlockStopSignals();

// The signal name as the stop line writes it ("terminated", "interrupt").
std::string StopSignalName(int sig);

// Waits for SIGTERM or SIGINT on a thread of its own. The first logs
// "zelto-coordinator: <name> received; stopping", calls cancel, then calls
// stop_serving every few milliseconds until it answers true (serving may
// not have started yet); a second signal ends the process with status 1 at
// once. The thread is left to the process's exit.
class SignalStopper {
 public:
  SignalStopper(base::CancelFunc cancel, std::function<bool()> stop_serving);
  SignalStopper(const SignalStopper&) = delete;
  SignalStopper& operator=(const SignalStopper&) = delete;
  // Whether a stop signal has come.
  bool Stopping() const { return stopping_->load(); }

 private:
  // Shared with the thread, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zk::coordinator
