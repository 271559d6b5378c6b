// The watch of a view's shown folders over its runs: a run sees the view
// as it is when it begins, is ended the moment something no command may
// see appears while it runs, and is looked at again once it ended.
#include "contain/view_guard.h"

#include "base/log.h"
#include "base/scope.h"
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
  for (const auto& end : running) end->Tell(what);
  if (appeared_) appeared_(what);
}

Result<std::string> RunGuarded(const base::Context& ctx, const std::shared_ptr<ViewGuard>& guard,
                               const std::shared_ptr<const View>& view, std::string_view found,
                               const GuardedBody& body) {
  return RunGuarded(ctx, guard, view, found,
                    EndedBody([&body](const base::Context& c, const std::shared_ptr<const View>& v,
                                      const std::shared_ptr<RunEnd>&) { body(c, v); }));
}

Result<std::string> RunGuarded(const base::Context& ctx, const std::shared_ptr<ViewGuard>& guard,
                               const std::shared_ptr<const View>& view, std::string_view found, const EndedBody& body) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  const base::ScopeGuard cancelling([cancel] { cancel(); });
  const auto end = std::make_shared<RunEnd>(cancel);
  auto fresh = RefreshView(ctx, view);
  if (!fresh) return base::Fail(fresh.error());
  const std::shared_ptr<const View> current = std::move(*fresh);
  // Counted as running from the look on: what the watch masks after it
  // ends this run, or moves the view its last look compares.
  bool running = guard != nullptr;
  const auto leave = [&] {
    if (!running) return;
    const std::lock_guard lock(guard->mu_);
    guard->running_.erase(end);
    running = false;
  };
  if (running) {
    const std::lock_guard lock(guard->mu_);
    guard->running_.insert(end);
  }
  const base::ScopeGuard leaving(leave);
  body(run_ctx, current, end);
  // Looked at while still counted as running: the watch's thread may find
  // it first, and either way it is this run's.
  auto after = RefreshView(base::WithoutCancel(ctx), current);
  bool ended_now = false;
  if (!after) {
    ended_now = end->Tell(after.error().Message());
  } else if (*after != current) {
    ended_now = end->Tell(std::string(found));
  }
  leave();
  // Whichever guard ended the run, what appeared withholds what it gave.
  std::string why = end->Appeared();
  // What the watch saw was told to the guard as it came; what only this
  // look found is told now.
  if (ended_now && guard && guard->appeared_) guard->appeared_(why);
  return why;
}

}  // namespace zk::contain
