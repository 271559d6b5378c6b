// The forge brief poll: an open issue labelled "needs-brief" on a
// project's forge becomes a scoping task for a lead, linked to the issue,
// and the label comes off so that the issue is not taken twice. A
// relabelled issue is scoped again, at most three times in all.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "forge/forge.h"
#include "store/store.h"

namespace zk::coord {

using base::Error;

class BriefPoll {
 public:
  using Interval = std::chrono::steady_clock::duration;

  // A dry run creates, links and relabels nothing; it logs what it would
  // create.
  BriefPoll(store::Store& st, bool dry_run) : st_(st), dry_run_(dry_run) {}

  // Ticks every interval until the context ends (the first tick one
  // interval after the start), logging a failed tick as "brief poll: ..."
  // and going on; returns at once for an interval of zero or less.
  base::Result<> Run(const base::Context& ctx, Interval interval);
  // One pass over every project's forge configuration. Only listing the
  // configurations fails it.
  base::Result<> Tick(const base::Context& ctx);

 private:
  void pollProject(const base::Context& ctx, const forge::Config& cfg);
  // Logs a skip the first time this process skips the issue.
  void noteSkip(const std::string& url, const std::string& project, const char* reason);

  store::Store& st_;
  const bool dry_run_;
  std::mutex mu_;                  // guards would_create_ and skipped_
  int64_t would_create_ = 0;       // this tick's, in a dry run
  std::set<std::string> skipped_;  // issue URLs whose skip was logged
};

}  // namespace zk::coord
