// The coordinator's running life: the reactor as start-up builds it, and
// the clean stop on SIGTERM or SIGINT.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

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

// Watches for SIGTERM and SIGINT. The first logs "zelto-coordinator: <name>
// received; stopping" and calls cancel; a second ends the process with
// status 1 at once.
class SignalStopper {
 public:
  explicit SignalStopper(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  SignalStopper(const SignalStopper&) = delete;
  SignalStopper& operator=(const SignalStopper&) = delete;
  // Whether a stop signal has come; set before cancel is called.
  bool Stopping() const { return stopping_.load(); }

  // The watch, until stop is requested. Run it with Group::GoUntilJoined as
  // the process's first thread: joined last, it still ends a stop that hangs
  // on a second signal.
  void Watch(std::stop_token stop);

 private:
  void received(int sig);

  base::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
};

}  // namespace zk::coordinator
