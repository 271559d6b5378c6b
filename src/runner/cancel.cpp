/*
 * Polls for a task's cancel: one ask on the caller's thread and, unless that says yes, a thread
 * that asks again after each sleep.
 */
#include "base/log.h"
#include "runner/cancel_internal.h"

namespace zk::runner {

void cancelWatcher::Close() {
  // The stop must come before the join, because it ends the sleep the thread may be in.
  if (stop_) stop_();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<cancelWatcher> watchCancel(const base::Context& ctx, client::Client& client, const std::string& task_id,
                                           std::chrono::nanoseconds interval, std::function<void()> on_cancel) {
  auto w = std::make_unique<cancelWatcher>();
  auto [wctx, stop] = base::WithCancel(ctx);
  w->stop_ = stop;
  // The client is held by reference, so it must outlive the watcher.
  auto asked = [&client, task_id](const base::Context& c) {
    auto yes = client.TaskCancelled(c, task_id);
    if (!yes) {
      base::Logf("task %s: cancel check failed, continuing as NOT cancelled: %v", task_id, yes.error());
      return false;
    }
    return *yes;
  };
  if (asked(wctx)) {
    w->cancelled_->store(true);
    if (on_cancel) on_cancel();
    return w;
  }
  w->thread_ = std::jthread([wctx, interval, asked, flag = w->cancelled_, on_cancel = std::move(on_cancel)] {
    while (base::SleepFor(wctx, interval)) {
      if (!asked(wctx)) continue;
      flag->store(true);
      if (on_cancel) on_cancel();
      return;
    }
  });
  return w;
}

}  // namespace zk::runner
