// The operator's cancel as a running stage learns of it: a watch that asks
// the coordinator whether the task was cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "client/client.h"

namespace zk::runner {

// How often a running stage asks whether its task was cancelled.
inline constexpr std::chrono::seconds kCancelPollInterval{2};

// Watches a task's cancel flag until closed. Close stops the watch and
// waits for its thread, so nothing of it outlives the stage.
class cancelWatcher {
 public:
  cancelWatcher() = default;
  ~cancelWatcher() { Close(); }
  cancelWatcher(const cancelWatcher&) = delete;
  cancelWatcher& operator=(const cancelWatcher&) = delete;

  bool wasCancelled() const { return cancelled_->load(); }
  void Close();

 private:
  friend std::unique_ptr<cancelWatcher> watchCancel(const base::Context& ctx, client::Client& client,
                                                    const std::string& task_id, std::chrono::nanoseconds interval,
                                                    std::function<void()> on_cancel);
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  base::CancelFunc stop_;
  std::jthread thread_;
};

// Asks once at once, then every interval; a yes sets the flag and runs
// on_cancel once. A failed ask is logged and counts as not cancelled.
std::unique_ptr<cancelWatcher> watchCancel(const base::Context& ctx, client::Client& client, const std::string& task_id,
                                           std::chrono::nanoseconds interval, std::function<void()> on_cancel);

}  // namespace zk::runner
