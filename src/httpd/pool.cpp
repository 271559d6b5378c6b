#include "httpd/pool_internal.h"

namespace zk::httpd {

workerPool::workerPool(std::size_t threads, std::size_t max_queued)
    : threads_n_(threads == 0 ? 1 : threads), max_queued_(max_queued) {
  threads_.reserve(threads_n_);
  for (std::size_t i = 0; i < threads_n_; ++i) threads_.emplace_back([this] { run(); });
}

workerPool::~workerPool() { Stop(); }

bool workerPool::SubmitHandler(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || handlers_ >= threads_n_ + max_queued_) return false;
    ++handlers_;
    queue_.push_back({std::move(fn), true});
  }
  work_cv_.notify_one();
  return true;
}

void workerPool::Submit(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // fn is destroyed outside the lock, below
    queue_.push_back({std::move(fn), false});
  }
  work_cv_.notify_one();
}

std::size_t workerPool::Handlers() const {
  std::lock_guard lock(mu_);
  return handlers_;
}

bool workerPool::WaitHandlers(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, d, [&] { return handlers_ == 0; });
}

void workerPool::Stop() {
  std::deque<task> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    for (const task& t : queue_) {
      if (t.handler) --handlers_;
    }
    dropped.swap(queue_);
  }
  work_cv_.notify_all();
  idle_cv_.notify_all();
  dropped.clear();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void workerPool::run() {
  for (;;) {
    task t;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      t = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    t.fn();
    t.fn = nullptr;  // its captures go before the handler is counted done
    {
      std::lock_guard lock(mu_);
      --busy_;
      if (t.handler && --handlers_ == 0) idle_cv_.notify_all();
    }
  }
}

}  // namespace zk::httpd
