// The disk guard's loop and its texts, one for attempts and checks alike.
#include "contain/disk_guard.h"

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"

namespace zk::contain {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace

// The largest unit that divides the size exactly is used, so nothing is rounded: 1.5 GiB is said
// as "1536 MiB", and one byte more falls through to plain bytes. Zero divides by both units, and
// the check above zero sends it to "0 bytes".
std::string SizeText(uint64_t bytes) {
  if (bytes > 0 && bytes % kGiB == 0) return base::Sprintf("%d GiB", bytes / kGiB);
  if (bytes > 0 && bytes % kMiB == 0) return base::Sprintf("%d MiB", bytes / kMiB);
  return base::Sprintf("%d bytes", bytes);
}

// A finding of None gives an empty text, without even the subject's lead and tail.
std::string DiskOverText(const DiskSubject& s, const DiskFinding& f) {
  std::string why;
  switch (f.Over) {
    case DiskOver::None:
      return "";
    case DiskOver::Entries:
      why = base::Sprintf("%s holds more than the %d entries or %d nested folders its measure reads", s.Folder,
                          kDiskMaxEntries, kDiskMaxDepth);
      break;
    case DiskOver::Bytes:
      why = base::Sprintf("%s held %d bytes, more than %s", s.Folder, f.Bytes, s.Limit);
      break;
    // Both reasons share one text that gives both counts, so either count may read 0.
    case DiskOver::Unreadable:
    case DiskOver::Unmeasured:
      why = base::Sprintf(
          "%d of %s keep their open files from this runner (made themselves non-dumpable) and %d files they map "
          "with no name left cannot be measured",
          f.Unreadable, s.Processes, f.Unmeasured);
      break;
    case DiskOver::FreeSpace:
      why = base::Sprintf(
          "the file system %s lies on lost %d bytes of free space since %s began, more than %s and %s "
          "besides",
          s.Folder, f.Lost, s.Run, s.Limit, SizeText(kDiskFreeSpaceSlack));
      break;
    case DiskOver::Unseen:
      why = base::Sprintf("the measure of %s could not read %s (%s), and what it cannot see is not taken for empty",
                          s.Folder, f.Unseen, base::ErrnoText(f.UnseenErr));
      break;
    case DiskOver::Unsteady:
      why = base::Sprintf("%s could not be held still for the measure of %s within %s, twice in a row", s.Processes,
                          s.Folder, base::FormatDuration(kStopWait));
      break;
  }
  return s.Lead + why + s.Tail;
}

// The verdict is built from plan_, since the parameter has been moved from by then.
DiskGuard::DiskGuard(DiskGuardPlan plan, std::shared_ptr<RunEnd> end)
    : plan_(std::move(plan)),
      end_(std::move(end)),
      verdict_(plan_.Trees, plan_.Tally, plan_.Limit),
      watching_(base::WithCancel(base::Context::Background())),
      thread_([this] { watch(watching_.ctx); }) {}

DiskGuard::~DiskGuard() { Stop(); }

// A measure already under way is not given the context, so the join waits for it to return. A
// second call finds nothing to join, which lets the destructor follow an explicit Stop. It must
// not be called on the guard's own thread, which cannot join itself.
void DiskGuard::Stop() {
  watching_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void DiskGuard::watch(const base::Context& ctx) {
  std::chrono::nanoseconds wait = plan_.Poll;
  // The wait comes first, so the first measure is made one Poll after the start.
  while (base::SleepFor(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(wait))) {
    const auto started = std::chrono::steady_clock::now();
    const DiskFinding f = verdict_.Measure();
    // Nine parts waiting to one measuring: a walk of 2 s is followed by at least 18 s of rest,
    // while a quick one keeps to Poll.
    if (plan_.BackOff)
      wait = std::max<std::chrono::nanoseconds>(plan_.Poll, (std::chrono::steady_clock::now() - started) * 9);
    // Anything but None ends the watch, a failed measure as much as an exceeded limit.
    if (f.Over == DiskOver::None) continue;
    const std::string why = DiskOverText(plan_.Subject, f);
    // Another guard may have ended the run first: its reason stands.
    if (end_->End(EndReason::Disk, why)) base::Logf("%s", why);
    return;
  }
}

}  // namespace zk::contain
