// Stopping a program on SIGTERM or SIGINT: the signals are blocked in every
// thread and one watch, a thread of the program's group, reads them and
// cancels the program's context. What a second signal does is the
// program's choice: a server that hangs in its stop is ended at once, a
// worker seat waits for its runner to wind down.
#pragma once

#include <atomic>
#include <stop_token>
#include <string>

#include "base/context.h"

namespace zk::base {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts afterwards; call it first thing in main, before any thread exists.
void BlockStopSignals();

// The signal name as the stop line writes it ("terminated", "interrupt").
std::string StopSignalName(int sig);

// clang-format off
enum class SecondStopSignal {
  ExitAtOnce,  // the process ends with status 1
  Ignore,      // nothing happens: the stop already asked for goes on
};
// clang-format on

// Watches for SIGTERM and SIGINT. The first logs "<program>: <name>
// received; stopping" (nothing when program is empty) and calls cancel;
// later ones do what second says.
class SignalStopper {
 public:
  SignalStopper(CancelFunc cancel, SecondStopSignal second, std::string program = "")
      : cancel_(std::move(cancel)), second_(second), program_(std::move(program)) {}
  SignalStopper(const SignalStopper&) = delete;
  SignalStopper& operator=(const SignalStopper&) = delete;
  // Whether a stop signal has come; set before cancel is called.
  bool Stopping() const { return stopping_.load(); }

  // The watch, until stop is requested. Run it with Group::GoUntilJoined as
  // the process's first thread: joined last, it still sees a second signal
  // while the stop hangs.
  void Watch(std::stop_token stop);

 private:
  void received(int sig);

  CancelFunc cancel_;
  SecondStopSignal second_;
  std::string program_;
  std::atomic<bool> stopping_{false};
};

}  // namespace zk::base
