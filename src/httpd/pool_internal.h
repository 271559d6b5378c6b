// The worker threads that run handlers and the steps of streamed answers.
// The thread that went idle last is woken first, so a light load keeps
// running on a few threads whose stacks and caches are warm.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "httpd/share.h"

namespace zk::httpd {

class workerPool {
 public:
  workerPool(std::size_t threads, std::size_t max_queued);
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues a handler counted against who until it has run: refused when
  // who's share of the places (a thread or a place in the queue behind
  // them, threads + max_queued in all) is full, or only the kept part is
  // left and who is not quiet, or the pool has stopped (Full).
  ShareVerdict SubmitHandler(ShareKey who, std::function<void()> task);
  // Queues the follow-up work of an answer already admitted (a piece of a
  // body, a stream's step): never refused while the pool runs.
  void Submit(std::function<void()> task);
  // Handlers queued or running.
  std::size_t Handlers() const;
  // Whether work is queued while no thread is idle to take it.
  bool Waiting() const {
    return queued_.load(std::memory_order_relaxed) > 0 && idle_count_.load(std::memory_order_relaxed) == 0;
  }
  // Waits until no handler is queued or running, at most d; whether none is.
  bool WaitHandlers(std::chrono::milliseconds d);
  // Drops what is queued (its closures are destroyed), lets running tasks
  // finish and joins the threads.
  void Stop();

 private:
  struct task {
    std::function<void()> fn;
    bool handler = false;
    ShareKey who;  // a handler's, whose place it holds
  };
  struct idler {
    std::condition_variable cv;
    bool woken = false;
  };
  void run();
  // The thread idle the shortest time, marked woken; call with mu_ held.
  idler* takeIdle();

  const std::size_t threads_n_;
  // Handlers queued or running, by client (or checked caller) and network:
  // each holds at most a quarter, and the last eighth goes only to a client
  // holding little, or none while its network is within its share, so an
  // operator's request still finds a place while other networks fill the
  // rest, and one network's many addresses take no more than its quarter.
  Share places_;
  mutable std::mutex mu_;  // guards queue_, idle_, stopping_ and what places_ holds changing
  std::condition_variable idle_cv_;
  std::deque<task> queue_;
  std::atomic<std::size_t> queued_{0};      // queue_.size(), read without the lock
  std::vector<idler*> idle_;                // the threads waiting for work, last idle at the back
  std::atomic<std::size_t> idle_count_{0};  // idle_.size(), read without the lock
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zk::httpd
