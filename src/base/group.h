// Long-lived work with one owner. Each piece runs on a std::jthread of the
// group under the group's context; Stop cancels that context, then joins the
// threads, the last started first (as destructors run), so work started
// early, such as a watch for a second stop signal, outlasts what it guards.
// No thread of a group outlives it: what a piece uses need only outlive the
// group, and a piece may start more work in the same group.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/context.h"

namespace zk::base {

class Group {
 public:
  // The group's context ends when parent does, or when the group is
  // cancelled.
  explicit Group(const Context& parent = Context());
  // Stops.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  const Context& ctx() const { return cancelable_.ctx; }

  // Runs work(ctx()) on a thread of the group. False, and work never runs,
  // once the group is cancelled.
  bool Go(std::function<void(const Context&)> work);
  // Runs work on a thread of the group whose token is asked to stop only
  // when Stop comes to join it, not when the context ends.
  bool GoUntilJoined(std::function<void(std::stop_token)> work);

  // Ends the context; Go refuses from now on. Callable from any thread,
  // a thread of the group included.
  void Cancel();
  // Cancels, then joins every thread, the last started first. Not from a
  // thread of the group: it would wait for itself.
  void Stop();

  // Threads the group holds: the running ones, and those that finished
  // since the last Go, which reaps them.
  std::size_t Size() const;

 private:
  struct piece {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  bool start(std::function<void(std::stop_token)> body);

  Cancelable cancelable_;
  mutable std::mutex mu_;  // guards cancelled_ and pieces_
  bool cancelled_ = false;
  std::vector<piece> pieces_;
  std::mutex stop_mu_;  // one Stop joins at a time
};

}  // namespace zk::base
