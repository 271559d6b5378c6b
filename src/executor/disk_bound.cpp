// An attempt's disk use, bounded as a check run's scratch is: its folder
// measured while its commands run, and the attempt ended past the bound.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "contain/disk_verdict.h"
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
      "measured by its allocated blocks every %s, files its commands keep open without a name included; past it, "
      "when a process of the attempt keeps what it holds from the runner, or when, while its processes keep a "
      "socket or io_uring open, the file system loses more free space than the bound and %s besides, the attempt's "
      "commands "
      "are ended, the attempt fails and its folder is removed",
      sizeText(b.Bytes), base::FormatDuration(b.Poll), sizeText(kAttemptFreeSpaceSlack));
}

diskWatch::diskWatch(std::string branch, std::vector<std::string> trees,
                     std::shared_ptr<const contain::CommandTally> tally, AttemptDiskBound bound,
                     std::function<void()> stop)
    : branch_(std::move(branch)),
      bound_(bound),
      stop_(std::move(stop)),
      verdict_(std::move(trees), std::move(tally),
               {.Bytes = bound.Bytes,
                .MaxEntries = kAttemptDiskMaxEntries,
                .MaxDepth = kAttemptDiskMaxDepth,
                .FreeSpaceSlack = kAttemptFreeSpaceSlack}),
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
  while (base::SleepFor(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(wait))) {
    const auto started = std::chrono::steady_clock::now();
    const contain::DiskFinding f = verdict_.Measure();
    // A tree that takes long to walk is walked less often: the measure
    // takes at most a tenth of one processor.
    wait = std::max<std::chrono::nanoseconds>(bound_.Poll, (std::chrono::steady_clock::now() - started) * 9);
    Error over;
    switch (f.Over) {
      case contain::DiskOver::None:
        break;
      case contain::DiskOver::Entries:
        over = base::Errorf(
            "ExecuteTask: the attempt on %s went past its disk bound: its folder holds more than the %d entries or "
            "%d nested folders its measure reads; its commands were ended and the folder is removed",
            branch_, kAttemptDiskMaxEntries, kAttemptDiskMaxDepth);
        break;
      case contain::DiskOver::Bytes:
        over = base::Errorf(
            "ExecuteTask: the attempt on %s went past its disk bound: its folder held %d bytes, more than the %s an "
            "attempt may hold; its commands were ended and the folder is removed",
            branch_, f.Bytes, sizeText(bound_.Bytes));
        break;
      case contain::DiskOver::Unreadable:
      case contain::DiskOver::Unmeasured:
        over = base::Errorf(
            "ExecuteTask: the attempt on %s went past its disk bound: %d of its processes keep their open files from "
            "this runner (made themselves non-dumpable) and %d files they map with no name left cannot be measured; "
            "its commands were ended and the folder is removed",
            branch_, f.Unreadable, f.Unmeasured);
        break;
      case contain::DiskOver::FreeSpace:
        over = base::Errorf(
            "ExecuteTask: the attempt on %s went past its disk bound: the file system its folder lies on lost %d "
            "bytes of free space since the attempt began, more than the %s an attempt may hold and %s besides; its "
            "commands were ended and the folder is removed",
            branch_, f.Lost, sizeText(bound_.Bytes), sizeText(kAttemptFreeSpaceSlack));
        break;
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
