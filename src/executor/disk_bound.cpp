// An attempt's disk use, bounded as a check run's scratch is: its folder
// measured while its commands run, and the attempt ended past the bound.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "contain/disk_usage.h"
#include "executor/worktree_internal.h"

namespace zk::executor {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string sizeText(uint64_t bytes) {
  if (bytes % kGiB == 0) return base::Sprintf("%d GiB", bytes / kGiB);
  if (bytes % kMiB == 0) return base::Sprintf("%d MiB", bytes / kMiB);
  return base::Sprintf("%d bytes", bytes);
}

}  // namespace

AttemptDiskBound AttemptDiskBoundInForce() {
  AttemptDiskBound b{kAttemptMaxDiskBytes, kAttemptDiskPoll};
  // Tests make them smaller, never larger: "<bytes>,<milliseconds>".
  if (const char* v = std::getenv("ZELTO_ATTEMPT_DISK_BOUND"); v != nullptr) {
    unsigned long long bytes = 0, ms = 0;
    if (std::sscanf(v, "%llu,%llu", &bytes, &ms) == 2) {
      if (bytes > 0) b.Bytes = std::min<uint64_t>(b.Bytes, bytes);
      if (ms > 0) b.Poll = std::min(b.Poll, std::chrono::milliseconds(ms));
    }
  }
  return b;
}

std::string AttemptDiskLine() {
  const AttemptDiskBound b = AttemptDiskBoundInForce();
  return base::Sprintf(
      "attempt disk: an attempt's folder (its worktree, git dir, private home and build cache) may hold %s, "
      "measured by its allocated blocks every %s, files its commands keep open without a name included; past it the "
      "attempt's commands are ended, the attempt fails and its "
      "folder is removed",
      sizeText(b.Bytes), base::FormatDuration(b.Poll));
}

diskWatch::diskWatch(std::string branch, std::vector<std::string> trees,
                     std::shared_ptr<const contain::CommandTally> tally, AttemptDiskBound bound,
                     std::function<void()> stop)
    : branch_(std::move(branch)),
      trees_(std::move(trees)),
      tally_(std::move(tally)),
      bound_(bound),
      stop_(std::move(stop)),
      watching_(base::WithCancel(base::Context::Background())),
      thread_([this] { watch(watching_.ctx); }) {}

diskWatch::~diskWatch() { Stop(); }

void diskWatch::Stop() {
  watching_.Cancel();
  if (thread_.joinable()) thread_.join();
}

Error diskWatch::Over() const {
  std::lock_guard lock(mu_);
  return over_;
}

void diskWatch::watch(const base::Context& ctx) {
  std::chrono::nanoseconds wait = bound_.Poll;
  bool unreadableSaid = false;
  while (base::SleepFor(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(wait))) {
    const auto started = std::chrono::steady_clock::now();
    contain::DiskUsage use = contain::MeasureDisk(trees_, kAttemptDiskMaxEntries, kAttemptDiskMaxDepth);
    if (tally_) {
      // A file unlinked while open holds its blocks with no name to find.
      const contain::HeldUsage held = tally_->HeldUnnamed(trees_);
      use.Bytes += held.Bytes;
      if (held.Unreadable > 0 && !unreadableSaid) {
        unreadableSaid = true;
        base::Logf(
            "attempt disk: the attempt on %s has %d processes whose open files this runner may not read; what they "
            "hold without a name is not measured",
            branch_, held.Unreadable);
      }
    }
    // A tree that takes long to walk is walked less often: the measure
    // takes at most a tenth of one processor.
    wait = std::max<std::chrono::nanoseconds>(bound_.Poll, (std::chrono::steady_clock::now() - started) * 9);
    Error over;
    if (use.Entries > kAttemptDiskMaxEntries || use.TooDeep) {
      over = base::Errorf(
          "ExecuteTask: the attempt on %s went past its disk bound: its folder holds more than the %d entries or "
          "%d nested folders its measure reads; its commands were ended and the folder is removed",
          branch_, kAttemptDiskMaxEntries, kAttemptDiskMaxDepth);
    } else if (use.Bytes > bound_.Bytes) {
      over = base::Errorf(
          "ExecuteTask: the attempt on %s went past its disk bound: its folder held %d bytes, more than the %s an "
          "attempt may hold; its commands were ended and the folder is removed",
          branch_, use.Bytes, sizeText(bound_.Bytes));
    }
    if (over) {
      {
        std::lock_guard lock(mu_);
        over_ = over;
      }
      base::Logf("%v", over);
      stop_();
      return;
    }
  }
}

}  // namespace zk::executor
