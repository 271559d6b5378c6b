// The guards a contained run of a seat's view runs under, whatever runs
// (an attempt's command, a check, a read): the watch of the shown folders
// (view_guard.cpp) and the rule that ends a run and withholds what it gave
// (run_end.h). Each is written once; the callers only say what ran.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"
#include "contain/run_end.h"

namespace zk::contain {

class GuardedRun;

// The watch of one view's shown folders over the runs made with it, one
// after another or together. What appears while a run runs ends that run
// (GuardedRun) and is told to appeared; what appears between runs is
// masked in the next one's view.
class ViewGuard {
 public:
  // Fails closed when the folders cannot all be watched (WatchView).
  static Result<std::shared_ptr<ViewGuard>> Watch(const std::shared_ptr<const View>& view,
                                                  std::function<void(const std::string& what)> appeared = {});
  ~ViewGuard();
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;

 private:
  friend class GuardedRun;
  ViewGuard() = default;
  void masked(const std::string& what);

  std::function<void(const std::string&)> appeared_;
  std::mutex mu_;                              // guards running_
  std::set<std::shared_ptr<RunEnd>> running_;  // the runs under way
  std::unique_ptr<ViewWatch> watch_;           // last: its subscription ends first
};

// One run of a view: the view brought up to date as it begins (what
// appeared since is masked), watched while it runs when a guard is given
// (what appears ends its context at once), and looked at again once it
// ended (a view that moved meanwhile counts the same, guard or not).
class GuardedRun {
 public:
  // guard may be null: only the looks before and after.
  static Result<GuardedRun> Begin(const base::Context& ctx, std::shared_ptr<ViewGuard> guard,
                                  const std::shared_ptr<const View>& view);
  GuardedRun(GuardedRun&&) noexcept;
  GuardedRun& operator=(GuardedRun&&) = delete;
  ~GuardedRun();

  // The view the run is made with.
  const std::shared_ptr<const View>& Current() const { return view_; }
  // The run's context: ended the moment something appears.
  const base::Context& RunContext() const { return ctx_; }
  // Once the run ended (ctx: a stopping caller still looks, or its stop
  // would read as something that appeared): what appeared while it ran,
  // "" when nothing did; found names what only the look found. What it
  // says is told to the guard too.
  std::string After(const base::Context& ctx, std::string_view found);

 private:
  GuardedRun() = default;
  void leave();

  std::shared_ptr<ViewGuard> guard_;
  std::shared_ptr<const View> view_;
  std::shared_ptr<RunEnd> end_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace zk::contain
