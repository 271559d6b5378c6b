// An attempt whose command may have met what no command may see hands
// nothing back.
#include "base/format.h"
#include "base/log.h"
#include "executor/executor_internal.h"

namespace zk::executor {

namespace {

// Ties the watch on the folders an attempt shows its commands to the end of that attempt. What the
// watch reports ends the run through the shared end_, and Over later turns the recorded reason
// into the attempt's error. The context carries the guard to the tools.
struct guardValue {
  std::shared_ptr<shownGuard> guard;
};

}  // namespace

shownGuard::shownGuard(std::string branch, std::shared_ptr<contain::RunEnd> end)
    : branch_(std::move(branch)), end_(std::move(end)) {}

Error shownGuard::Watch(const std::shared_ptr<const contain::View>& view) {
  // The callback holds a bare this, so the guard must neither move nor die while the watch can
  // still call it.
  auto guard = contain::ViewGuard::Watch(view, [this](const std::string& what) { appeared(what); });
  if (!guard) return guard.error();
  views_ = std::move(*guard);
  return Error();
}

void shownGuard::appeared(const std::string& what) {
  if (end_->End(what)) base::Logf("%v", Over());
}

Error shownGuard::Over() const {
  const contain::EndReason reason = end_->Reason();
  if (reason == contain::EndReason::None) return Error();
  const std::string what = end_->Why();
  // Another guard's reason is already the attempt's failure text.
  if (reason != contain::EndReason::Appeared) return base::NewError(what);
  return base::Errorf(
      "ExecuteTask: the attempt on %s hands nothing back: what no command may see appeared in a shown folder while "
      "its command ran (%s); its commands were ended",
      branch_, what);
}

base::Context withShownGuard(const base::Context& parent, std::shared_ptr<shownGuard> guard) {
  return base::WithValue(parent, guardValue{std::move(guard)});
}

// Null when ctx carries no guard. The pointer is borrowed: the context's shared_ptr keeps the
// guard alive.
shownGuard* shownGuardOf(const base::Context& ctx) {
  const guardValue* v = ctx.Value<guardValue>();
  return v == nullptr ? nullptr : v->guard.get();
}

}  // namespace zk::executor
