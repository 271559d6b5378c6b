#include "httpd/pool_internal.h"

#include <algorithm>

namespace zk::httpd {

namespace {

ShareLimits handlerPlaces(std::size_t threads, std::size_t max_queued) {
  const std::size_t total = threads + max_queued;
  return {.Total = total,
          .PerOwner = std::max<std::size_t>(1, total / 4),
          .PerGroup = std::max<std::size_t>(1, total / 4),
          .Kept = total / 8,
          .QuietOwner = std::max<std::size_t>(1, total / 32),
          .QuietGroup = std::max<std::size_t>(1, total / 32),
          .NewOwnerQuiet = true};
}

}  // namespace

workerPool::workerPool(std::size_t threads, std::size_t max_queued)
    : threads_n_(threads == 0 ? 1 : threads), places_(handlerPlaces(threads_n_, max_queued)) {
  threads_.reserve(threads_n_);
  for (std::size_t i = 0; i < threads_n_; ++i) threads_.emplace_back([this] { run(); });
}

workerPool::~workerPool() { Stop(); }

workerPool::idler* workerPool::takeIdle() {
  if (idle_.empty()) return nullptr;
  idler* w = idle_.back();
  idle_.pop_back();
  idle_count_ = idle_.size();
  w->woken = true;
  return w;
}

// The woken thread is notified after the lock is let go, so that it does
// not wake only to wait for the lock. An idler outlives its thread's loop,
// and a late notification finds it waiting again at worst, which it ignores.
ShareVerdict workerPool::SubmitHandler(ShareKey who, std::function<void()> fn) {
  idler* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return ShareVerdict::Full;
    if (const ShareVerdict v = places_.Take(who, 1); v != ShareVerdict::Taken) return v;
    queue_.push_back({std::move(fn), true, std::move(who)});
    queued_ = queue_.size();
    w = takeIdle();
  }
  if (w) w->cv.notify_one();
  return ShareVerdict::Taken;
}

void workerPool::Submit(std::function<void()> fn) {
  idler* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // fn is destroyed on return, outside the lock
    queue_.push_back({std::move(fn), false, {}});
    queued_ = queue_.size();
    w = takeIdle();
  }
  if (w) w->cv.notify_one();
}

std::size_t workerPool::Handlers() const { return places_.Held(); }

bool workerPool::WaitHandlers(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, d, [&] { return places_.Held() == 0; });
}

void workerPool::Stop() {
  std::deque<task> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    for (const task& t : queue_) {
      if (t.handler) places_.Give(t.who, 1);
    }
    dropped.swap(queue_);
    queued_ = 0;
    while (idler* w = takeIdle()) w->cv.notify_one();
  }
  idle_cv_.notify_all();
  dropped.clear();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void workerPool::run() {
  idler me;
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      me.woken = false;
      idle_.push_back(&me);
      idle_count_ = idle_.size();
      me.cv.wait(lock, [&] { return me.woken; });
    }
    if (queue_.empty()) return;  // stopping
    task t = std::move(queue_.front());
    queue_.pop_front();
    queued_ = queue_.size();
    lock.unlock();
    t.fn();
    t.fn = nullptr;  // its captures go before the handler is counted done
    lock.lock();
    if (!t.handler) continue;
    places_.Give(t.who, 1);
    if (places_.Held() == 0) idle_cv_.notify_all();
  }
}

}  // namespace zk::httpd
