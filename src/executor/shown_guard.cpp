// An attempt whose command may have met what no command may see hands
// nothing back.
#include "base/format.h"
#include "base/log.h"
#include "executor/executor_internal.h"

namespace zk::executor {

namespace {

struct guardValue {
  std::shared_ptr<shownGuard> guard;
};

}  // namespace

shownGuard::shownGuard(std::string branch, std::function<void()> stop)
    : branch_(std::move(branch)), stop_(std::move(stop)) {}

Error shownGuard::Watch(const std::shared_ptr<const contain::View>& view) {
  auto watch = contain::WatchView(view, [this](const std::string& what) { masked(what); });
  if (!watch) return watch.error();
  watch_ = std::move(*watch);
  return Error();
}

shownGuard::running::running(shownGuard* g) : g_(g) {
  if (g_ == nullptr) return;
  std::lock_guard lock(g_->mu_);
  ++g_->running_;
}

shownGuard::running::~running() {
  if (g_ == nullptr) return;
  std::lock_guard lock(g_->mu_);
  --g_->running_;
}

void shownGuard::masked(const std::string& what) {
  {
    std::lock_guard lock(mu_);
    // Between commands the next one's view masks it.
    if (running_ == 0) return;
  }
  Appeared(what);
}

void shownGuard::Appeared(const std::string& what) {
  {
    std::lock_guard lock(mu_);
    if (over_) return;
    over_ = base::Errorf(
        "ExecuteTask: the attempt on %s hands nothing back: what no command may see appeared in a shown folder while "
        "its command ran (%s); its commands were ended",
        branch_, what);
    base::Logf("%v", over_);
  }
  stop_();
}

Error shownGuard::Over() const {
  std::lock_guard lock(mu_);
  return over_;
}

base::Context withShownGuard(const base::Context& parent, std::shared_ptr<shownGuard> guard) {
  return base::WithValue(parent, guardValue{std::move(guard)});
}

shownGuard* shownGuardOf(const base::Context& ctx) {
  const guardValue* v = ctx.Value<guardValue>();
  return v == nullptr ? nullptr : v->guard.get();
}

}  // namespace zk::executor
