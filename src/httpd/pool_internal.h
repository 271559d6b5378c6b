// The worker threads that run handlers and the steps of streamed answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zk::httpd {

class workerPool {
 public:
  workerPool(std::size_t threads, std::size_t max_queued);
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues a handler; false when every thread is busy and max_queued
  // handlers already wait, or the pool has stopped.
  bool SubmitHandler(std::function<void()> task);
  // Queues the follow-up work of an answer already admitted (a piece of a
  // body, a stream's step): never refused while the pool runs.
  void Submit(std::function<void()> task);
  // Handlers queued or running.
  std::size_t Handlers() const;
  // Waits until no handler is queued or running, at most d; whether none is.
  bool WaitHandlers(std::chrono::milliseconds d);
  // Drops what is queued (its closures are destroyed), lets running tasks
  // finish and joins the threads.
  void Stop();

 private:
  struct task {
    std::function<void()> fn;
    bool handler = false;
  };
  void run();

  const std::size_t threads_n_;
  const std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<task> queue_;
  std::size_t handlers_ = 0;  // queued or running
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zk::httpd
