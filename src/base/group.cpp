/*
 * Runs callables on owned threads and ends them in reverse order of starting. Both Go variants
 * pass through start, which checks cancelled_ and adds to pieces_ under one lock. Stop sets
 * cancelled_ under that lock before draining, so no piece can slip in once the list is empty.
 */
#include "base/group.h"

namespace zk::base {

Group::Group(const Context& parent) : cancelable_(WithCancel(parent)) {}

Group::~Group() { Stop(); }

bool Group::Go(std::function<void(const Context&)> work) {
  return start([work = std::move(work), ctx = cancelable_.ctx](std::stop_token) { work(ctx); });
}

bool Group::GoUntilJoined(std::function<void(std::stop_token)> work) { return start(std::move(work)); }

bool Group::start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  // Work started on demand (a fill per request) would otherwise pile up
  // finished threads for the life of the process.
  std::erase_if(pieces_, [](piece& p) {
    if (!p.done->load()) return false;
    // The body has already returned, so this waits only for the thread's exit, though mu_ is held.
    p.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  pieces_.push_back({std::jthread([body = std::move(body), done](std::stop_token stop) {
                       body(std::move(stop));
                       done->store(true);
                     }),
                     done});
  return true;
}

void Group::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cancelable_.Cancel();
}

void Group::Stop() {
  std::lock_guard stopping(stop_mu_);
  Cancel();
  for (;;) {
    piece last;
    {
      std::lock_guard lock(mu_);
      if (pieces_.empty()) return;
      // Moved out so the join runs without mu_: a piece still winding down may call Go, Size or
      // Cancel, which lock it.
      last = std::move(pieces_.back());
      pieces_.pop_back();
    }
    last.thread.request_stop();
    last.thread.join();
  }
}

std::size_t Group::Size() const {
  std::lock_guard lock(mu_);
  return pieces_.size();
}

}  // namespace zk::base
