// The watch of a view's shown folders over the runs made with it, whatever
// runs (an attempt's command, a check, a read): a run sees the view as it
// is when it begins, is ended the moment something no command may see
// appears in a shown folder while it runs, and is looked at again once it
// ended. Every run goes through RunGuarded, so none skips the look after
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"

namespace zk::contain {

class RunEnd;  // run_end.h

// A subscription to what appears in a view's shown folders (WatchView),
// ended when it is destroyed.
class ViewWatch {
 public:
  ViewWatch(std::shared_ptr<ScanRecord> record, uint64_t id) : record_(std::move(record)), id_(id) {}
  ~ViewWatch();
  ViewWatch(const ViewWatch&) = delete;
  ViewWatch& operator=(const ViewWatch&) = delete;

 private:
  std::shared_ptr<ScanRecord> record_;
  uint64_t id_;
};
// Watches view's shown folders (inotify, a watch on each folder its scan
// read and on each read since, made before the folder is read; and the
// mount table) for as long as a subscription lives, and calls on_masked
// (which must not refresh the view) with what was masked, the moment
// something no command may see appears in one of them: on the watch's own
// thread, or in the RefreshView that found it. From then on RefreshView
// reads again only the folders the watch saw change, and of those at,
// above or below a mount point that changed, the ones that moved. Fails
// closed when the folders cannot all be watched (the system's bound on
// watches), when the mount table cannot be read, and with a view that has
// no scan record.
Result<std::unique_ptr<ViewWatch>> WatchView(const std::shared_ptr<const View>& view,
                                             std::function<void(const std::string& masked)> on_masked);

class ViewGuard;

// What a guarded run does, given the run's context (ended the moment
// something appears) and the view to make its launch with.
using GuardedBody = std::function<void(const base::Context& ctx, const std::shared_ptr<const View>& view)>;
// The same, given the run's one end too, for a body whose own bounds end
// the run (RunBounded): each guard's reason is the run's, the first one
// standing. Its stop ends ctx.
using EndedBody = std::function<void(const base::Context& ctx, const std::shared_ptr<const View>& view,
                                     const std::shared_ptr<RunEnd>& end)>;

// Runs body once as a run of view under guard (null: only the looks before
// and after): the view brought up to date as it begins (what appeared
// since is masked in it), watched while body runs (what appears ends the
// run's context at once), and looked at again once body returned (a view
// that moved meanwhile counts the same, guard or not; looked at even when
// ctx has ended, or a stop would read as something that appeared). What
// appeared while it ran, "" when nothing did (found names what only the
// look after found), told to the guard too. Fails, with body not run, when
// the look before fails.
Result<std::string> RunGuarded(const base::Context& ctx, const std::shared_ptr<ViewGuard>& guard,
                               const std::shared_ptr<const View>& view, std::string_view found,
                               const GuardedBody& body);
Result<std::string> RunGuarded(const base::Context& ctx, const std::shared_ptr<ViewGuard>& guard,
                               const std::shared_ptr<const View>& view, std::string_view found, const EndedBody& body);

// The watch of one view's shown folders over the runs made with it, one
// after another or together (RunGuarded). What appears while a run runs
// ends that run and is told to appeared; what appears between runs is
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
  friend Result<std::string> RunGuarded(const base::Context& ctx, const std::shared_ptr<ViewGuard>& guard,
                                        const std::shared_ptr<const View>& view, std::string_view found,
                                        const EndedBody& body);
  ViewGuard() = default;
  void masked(const std::string& what);

  std::function<void(const std::string&)> appeared_;
  std::mutex mu_;                              // guards running_
  std::set<std::shared_ptr<RunEnd>> running_;  // the runs under way
  std::unique_ptr<ViewWatch> watch_;           // last: its subscription ends first
};

}  // namespace zk::contain
