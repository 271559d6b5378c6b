// The watch of a view's shown folders over its runs: a run sees the view
// as it is when it begins, is ended the moment something no command may
// see appears while it runs, and is looked at again once it ended.
#include "base/log.h"
#include "contain/run_guard.h"

namespace zk::contain {

Result<std::shared_ptr<ViewGuard>> ViewGuard::Watch(const std::shared_ptr<const View>& view,
                                                    std::function<void(const std::string& what)> appeared) {
  std::shared_ptr<ViewGuard> g(new ViewGuard());
  g->appeared_ = std::move(appeared);
  // The guard outlives its subscription (the watch member goes first), so
  // the raw pointer holds for every call.
  auto watch = WatchView(view, [raw = g.get()](const std::string& what) { raw->masked(what); });
  if (!watch) return base::Fail(watch.error());
  g->watch_ = std::move(*watch);
  return g;
}

ViewGuard::~ViewGuard() { watch_.reset(); }

void ViewGuard::masked(const std::string& what) {
  std::set<std::shared_ptr<RunEnd>> running;
  {
    const std::lock_guard lock(mu_);
    // Between runs the next one's view masks it.
    running = running_;
  }
  if (running.empty()) return;
  for (const auto& end : running) end->End(what);
  if (appeared_) appeared_(what);
}

Result<GuardedRun> GuardedRun::Begin(const base::Context& ctx, std::shared_ptr<ViewGuard> guard,
                                     const std::shared_ptr<const View>& view) {
  GuardedRun run;
  auto [rctx, cancel] = base::WithCancel(ctx);
  run.ctx_ = rctx;
  run.cancel_ = cancel;
  run.end_ = std::make_shared<RunEnd>(cancel);
  auto fresh = RefreshView(ctx, view);
  if (!fresh) return base::Fail(fresh.error());
  run.view_ = std::move(*fresh);
  // Counted as running from the look on: what the watch masks after it
  // ends this run, or moves the view its last look compares.
  run.guard_ = std::move(guard);
  if (run.guard_) {
    const std::lock_guard lock(run.guard_->mu_);
    run.guard_->running_.insert(run.end_);
  }
  return run;
}

GuardedRun::GuardedRun(GuardedRun&& o) noexcept
    : guard_(std::move(o.guard_)),
      view_(std::move(o.view_)),
      end_(std::move(o.end_)),
      ctx_(std::move(o.ctx_)),
      cancel_(std::move(o.cancel_)) {}

GuardedRun::~GuardedRun() {
  leave();
  if (cancel_) cancel_();
}

void GuardedRun::leave() {
  if (!guard_) return;
  {
    const std::lock_guard lock(guard_->mu_);
    guard_->running_.erase(end_);
  }
  guard_.reset();
}

std::string GuardedRun::After(const base::Context& ctx, std::string_view found) {
  if (!end_) return "";
  // Looked at while still counted as running: the watch's thread may find
  // it first, and either way it is this run's.
  auto fresh = RefreshView(ctx, view_);
  bool ended_now = false;
  if (!fresh) {
    ended_now = end_->End(fresh.error().Message());
  } else if (*fresh != view_) {
    ended_now = end_->End(std::string(found));
  }
  std::shared_ptr<ViewGuard> guard = guard_;
  leave();
  std::string why = end_->Why();
  // What the watch saw was told to the guard as it came; what only this
  // look found is told now.
  if (ended_now && guard && guard->appeared_) guard->appeared_(why);
  return why;
}

}  // namespace zk::contain
