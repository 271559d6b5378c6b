// The tracker sync: once a tick, every project's tracker items that are not
// linked yet become execute-review tasks of that project, and every linked
// task whose status moved since it was last reported gets a comment on its
// item and, where the status calls for one, a tracker status move. It keeps
// nothing between ticks; links and their last reported status are in the
// store.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace zk::coord {

using base::Error;

class TrackerSync {
 public:
  using Interval = std::chrono::steady_clock::duration;

  explicit TrackerSync(store::Store& st) : st_(st) {}

  // Ticks every interval until the context ends (the first tick one
  // interval after the start), logging a failed tick as "tracker sync: ..."
  // and going on; returns at once for an interval of zero or less.
  base::Result<> Run(const base::Context& ctx, Interval interval);
  // One pass over every project's tracker configuration. Only listing the
  // configurations fails it; everything after is logged and passed over.
  base::Result<> Tick(const base::Context& ctx);

 private:
  store::Store& st_;
};

TrackerSync NewTrackerSync(store::Store& st);

}  // namespace zk::coord
