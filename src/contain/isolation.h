// The isolation every check runs under, and the probe that says whether
// this machine has it: a loopback-only network namespace around a command
// that cannot outlive its bounds. The configuration's check rule probes it
// (a seat advertises "can-test" only with it), and the runner's check stage
// runs each check in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"
#include "contain/run_end.h"

namespace zk::contain {

// "check isolation needs Linux (network namespaces, child subreaper)".
const base::Error& ErrCheckIsolationUnsupported();

// The readiness marker the launcher writes to descriptor 3 once it has seen
// that its network holds only loopback.
inline constexpr std::string_view kIsolationMarker = "zelto-check-isolated\n";
// What a check may see and change besides what everybody may read.
struct IsolationPlan {
  // What of the host it shows and masks (ReadOnly must lie in what it
  // scanned): the seat's, or SystemView() named. None is refused.
  std::shared_ptr<const contain::View> View;
  std::vector<std::string> Hidden;    // directories or files covered by empty ones
  std::vector<std::string> ReadOnly;  // uncovered again, read-only
  std::vector<std::string> Writable;  // uncovered again, writable, handed to the commands' user whole
  std::string Dir;                    // working directory inside
};
// The launch that runs a command inside a loopback-only network namespace
// (BoundedRun::Isolation), built by the builder of every launch from the
// plan's view, the host prepared for it first (its folders handed to the
// commands' user); ErrCheckIsolationUnsupported (wrapped) where that
// cannot be done.
base::Result<Launch> IsolationLaunch(const IsolationPlan& plan);
// The launcher run once around `true`, needing the marker; the first
// answer is kept for the life of the process.
base::Error ProbeIsolation();

// ---- bounded run ----

// How often the scratch directory is measured against its limit (by the
// disk guard an attempt's folder is, disk_guard.h).
inline constexpr std::chrono::seconds kScratchPollInterval{10};
// How long a killed command's tree has to end before it is killed again.
inline constexpr std::chrono::seconds kKillGrace{10};
// The marker is read once the command has ended, when it is in the pipe or
// never will be; the read is bounded all the same.
inline constexpr std::chrono::seconds kReadyReadDeadline{2};
// Past the marker's length: more bytes are not the marker.
inline constexpr size_t kReadyReadMax = 64;
// A check's log kept in full up to 16 MiB, cut beyond it.
inline constexpr int64_t kCheckLogCap = 16777216;

struct BoundedOutcome {
  std::optional<int> ExitCode;
  // What ended it first, when it did not end by itself: its scratch guard
  // (EndReason::Disk), its bound (TimedOut), the runner's stop (Stopping)
  // or, through a shared End, another guard's reason (Appeared).
  EndReason Ended = EndReason::None;
  bool NotIsolated = false;
  base::Error StartErr;
  std::string Log;
  std::chrono::nanoseconds Wall{0};
  int64_t CPUMs = 0;
  int64_t MaxRSSKiB = 0;
};

// One command run contained and bounded: what it runs, where its output
// goes, and the bounds that end it.
struct BoundedRun {
  // The command; Argv[0] without a "/" is looked up in this program's PATH.
  std::vector<std::string> Argv;
  // Its whole environment: nothing of this process's is passed on, so the
  // command sees only what its caller chose.
  std::vector<std::string> Env;
  // Its working directory.
  std::string Dir;
  // Its output and error, together: a file that must not exist yet, made
  // 0600, so that no file planted under that name is written through.
  std::string LogPath;
  // How long it may run; zero or less leaves it to the context alone.
  std::chrono::nanoseconds Bound{0};
  // The directory whose allocated blocks are held to ScratchLimit bytes
  // (MeasureDisk). Every caller
  // names its own limit: the default 0 allows the directory nothing.
  std::string Measured;
  int64_t ScratchLimit = 0;
  // How often Measured is measured (kScratchPollInterval); a test that
  // needs the limit to bite sooner measures more often.
  std::chrono::nanoseconds Poll = kScratchPollInterval;
  // The launch it runs in (IsolationLaunch). None: it is not started (a
  // start error says so).
  std::optional<contain::Launch> Isolation;
  // The run's one end, when it runs under a guard too (RunGuarded's,
  // whose stop ends the ctx it is run with): its scratch guard, its bound
  // and the runner's stop end the run through it, and what ended it first
  // is Ended. None: one of its own.
  std::shared_ptr<RunEnd> End = nullptr;
};

// run.Argv in run.Isolation, its output in a new run.LogPath, ended at
// run.Bound, when run.Measured grows over run.ScratchLimit bytes (what is
// under it by name and what the command's processes keep open there with
// no name, read every run.Poll), or when ctx ends. Without a launch
// nothing is started.
BoundedOutcome RunBounded(const base::Context& ctx, const BoundedRun& run);
// The same run with no launch at all, for the tests of the bounds alone.
BoundedOutcome RunBoundedBareForTest(const base::Context& ctx, const BoundedRun& run);
// The log from its start, at most kCheckLogCap bytes, ending in a notice
// when cut.
std::string ReadBack(int fd);

}  // namespace zk::contain
