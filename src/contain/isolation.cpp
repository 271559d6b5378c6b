// The isolation every check runs under, and the probe that says whether
// this machine has it: a loopback-only network namespace around a command
// that cannot outlive its bounds. The configuration's check rule probes it,
// so it is built with the configuration.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/disk_guard.h"
#include "contain/disk_usage.h"
#include "contain/isolation.h"

namespace zk::contain {

using base::Error;
using base::Result;

ZK_FIXED_ERROR(ErrCheckIsolationUnsupported, "check isolation needs Linux (network namespaces, child subreaper)")

namespace {

// Inside the namespaces: the marker goes to descriptor 3 only when the
// network lists nothing but loopback, and the check is not run otherwise;
// then the descriptor is closed, so the check cannot write it, and the
// check itself takes over the process.
constexpr std::string_view kIsolationStub =
    "n=0; ok=0\n"
    "while IFS= read -r line; do\n"
    "  n=$((n+1)); [ \"$n\" -le 2 ] && continue\n"
    "  name=${line%%:*}; name=${name##* }\n"
    "  if [ \"$name\" = lo ]; then ok=1; else ok=0; break; fi\n"
    "done < /proc/net/dev\n"
    "[ \"$ok\" = 1 ] || { echo 'zelto-check: its network holds more than loopback: not run' >&2; exit 125; }\n"
    "printf 'zelto-check-isolated\\n' >&3\n"
    "exec 3>&-\n"
    "exec \"$@\"\n";

// The probe is one sandbox start: a machine that takes longer cannot run
// checks either.
constexpr std::chrono::seconds kProbeBound{20};
// The probe runs `true`, which writes nothing: the limit is only there
// because every run has one.
constexpr int64_t kProbeScratch = int64_t{1} << 30;

Error unsupportedBecause(const Error& why) { return base::Errorf("%w: %v", ErrCheckIsolationUnsupported(), why); }

}  // namespace

// ---- isolation ----

Result<Launch> IsolationLaunch(const IsolationPlan& plan) {
  // A command's sandbox, with no network.
  launchPlan p;
  p.kind = LaunchKind::Check;
  p.view = plan.View;
  p.unshareNet = true;
  for (const auto& d : plan.ReadOnly) {
    if (!d.empty() && ::access(d.c_str(), F_OK) == 0) p.shown.push_back(d);
  }
  // A root runner's checks run as the commands' user: what they write is
  // theirs.
  for (const auto& d : plan.Writable) {
    if (::access(d.c_str(), F_OK) != 0) continue;
    p.prep.giveTrees.push_back(d);
    p.given.push_back({.Source = d, .Dest = d, .Writable = true});
  }
  for (const auto& h : plan.Hidden) {
    if (h.starts_with("/")) p.hidden.push_back(base::CleanPath(h));
  }
  p.dir = plan.Dir;
  p.inner = {"/bin/sh", "-c", std::string(kIsolationStub), "zelto-check"};
  if (auto ready = prepareHost(p); !ready) return base::Fail(unsupportedBecause(ready.error()));
  auto l = buildLaunch(namespaces(), p);
  if (!l) return base::Fail(unsupportedBecause(l.error()));
  return l;
}

Error ProbeIsolation() {
  static const Error probed = [] {
    auto dir = base::MakeTempDir(base::TempDirectory(), "zelto-check-probe-");
    if (!dir) return unsupportedBecause(dir.error());
    IsolationPlan plan;
    // `true` reads nothing: the system's folders unscanned do.
    plan.View = std::make_shared<const View>(unscannedSystemView());
    plan.Writable = {*dir};
    plan.Dir = *dir;
    Error err;
    auto launch = IsolationLaunch(plan);
    if (!launch) {
      err = launch.error();
    } else {
      const std::string log = base::JoinPath({*dir, "log"});
      BoundedOutcome o = RunBounded(base::Context(), {.Argv = {"true"},
                                                      .Env = {"PATH=/usr/local/bin:/usr/bin:/bin"},
                                                      .Dir = *dir,
                                                      .LogPath = log,
                                                      .Bound = kProbeBound,
                                                      .Measured = *dir,
                                                      .ScratchLimit = kProbeScratch,
                                                      .Isolation = std::move(*launch)});
      if (o.StartErr) {
        err = unsupportedBecause(o.StartErr);
      } else if (o.NotIsolated || o.ExitCode != 0) {
        err = unsupportedBecause(
            base::Errorf("the sandbox did not confirm a loopback-only network: %s", base::TrimSpace(o.Log)));
      }
    }
    base::RemoveTree(*dir);
    if (err) {
      base::Logf("check isolation: unavailable: %v", err);
    } else {
      base::Logf("check isolation: on (loopback-only network namespace)");
    }
    return err;
  }();
  return probed;
}

// ---- bounded run ----

namespace {

// The waiter's one report: how Run ended.
struct waiterSlot {
  std::mutex mu;  // guards done and err
  std::condition_variable_any cv;
  bool done = false;
  Error err;
};

// The readiness test: the runner's write end closed, at most 64 bytes read
// until end of input or 2 s, the read end closed.
bool readyMarkerSeen(int& write_end, int read_end) {
  if (write_end >= 0) ::close(write_end);
  write_end = -1;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kReadyReadDeadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || got.size() > kReadyReadMax) break;
    pollfd p{read_end, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[kReadyReadMax + 1];
    const ssize_t n = ::read(read_end, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(read_end);
  return got == kIsolationMarker;
}

// A prepared command run on a thread of its own, and the one way to end
// it: cancelling its own context, which only this run's decisions do, so
// that a stop is told apart from the command's own end.
class startedCommand {
 public:
  startedCommand(contain::ContainedCommand& cmd, base::CancelFunc cancel)
      : cancel_(std::move(cancel)), start_(std::chrono::steady_clock::now()), waiter_([this, &cmd] {
          auto ran = cmd.Run();
          std::lock_guard lock(slot_.mu);
          slot_.done = true;
          if (!ran) slot_.err = ran.error();
          slot_.cv.notify_all();
        }) {}
  ~startedCommand() { Join(); }
  startedCommand(const startedCommand&) = delete;
  startedCommand& operator=(const startedCommand&) = delete;

  std::chrono::steady_clock::time_point Start() const { return start_; }
  // True once the command has ended; false when ctx ended or until came.
  bool WaitUntil(const base::Context& ctx, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(slot_.mu);
    return slot_.cv.wait_until(lock, ctx.stop_token(), until, [&] { return slot_.done; });
  }
  // Ends the command and waits for its end; a tree still there after
  // kKillGrace is cancelled once more.
  void End() {
    std::unique_lock lock(slot_.mu);
    cancel_();
    if (!slot_.cv.wait_for(lock, kKillGrace, [&] { return slot_.done; })) {
      cancel_();
      slot_.cv.wait(lock, [&] { return slot_.done; });
    }
  }
  // Cancels the command's context and joins the waiter; Run's error then
  // stands in Err().
  void Join() {
    cancel_();
    if (waiter_.joinable()) waiter_.join();
  }
  const Error& Err() const { return slot_.err; }

 private:
  base::CancelFunc cancel_;
  const std::chrono::steady_clock::time_point start_;
  waiterSlot slot_;
  std::jthread waiter_;  // last: it starts once the rest is in place
};

// How the scratch guard's texts name a check.
DiskSubject scratchSubject(const BoundedRun& run) {
  return {.Lead = "check: scratch over budget: ",
          .Folder = run.Measured,
          .Processes = "the check's processes",
          .Run = "the check",
          .Limit = base::Sprintf("its %d-byte limit", run.ScratchLimit),
          .Tail = ""};
}

// Waits for the command's end under the run's bounds: when a guard ends
// the run first (its scratch guard), the runner stops (ctx) or the bound
// passes, the command is ended, and end keeps the first of them. woken
// ends with ctx and with end. Whether the command ended by itself.
bool watchBounds(const base::Context& ctx, const base::Context& woken, const BoundedRun& run, RunEnd& end,
                 startedCommand& cmd) {
  const auto deadline =
      run.Bound > std::chrono::nanoseconds(0) ? cmd.Start() + run.Bound : std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (cmd.WaitUntil(woken, deadline)) return true;
    if (end.Reason() != EndReason::None) break;
    if (ctx.Err()) {
      end.End(EndReason::Stopping, "runner stopping");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      end.End(EndReason::TimedOut, "ran past its bound of " + base::FormatDuration(run.Bound));
      break;
    }
  }
  cmd.End();
  return false;
}

// What the process's end says: its use of the machine, and its exit code
// unless the watch ended it; a start error when it never started.
void recordEnd(const contain::ProcessState& st, const Error& run_err, BoundedOutcome& o) {
  if (st.Pid == 0) {
    o.StartErr = run_err ? run_err : base::NewError("the command did not start");
    return;
  }
  o.CPUMs = std::chrono::duration_cast<std::chrono::milliseconds>(st.UserTime + st.SystemTime).count();
  o.MaxRSSKiB = st.MaxRSSKiB;
  if (o.Ended == EndReason::None) o.ExitCode = st.ExitCode;
}

}  // namespace

namespace {

BoundedOutcome runBounded(const base::Context& ctx, const BoundedRun& run, bool bare) {
  BoundedOutcome o;
  // Nothing of a check runs where its isolation could not be built.
  if (!bare && !run.Isolation) {
    o.StartErr = base::NewError("no isolation to run it in: nothing is started without one");
    return o;
  }
  // The shepherd of a contained command registers as child subreaper and
  // reaps the check's orphans, so this long-lived process never adopts them.
  const int log_fd = ::open(run.LogPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    o.StartErr = base::MakePathError("open", run.LogPath, errno);
    return o;
  }
  const base::ScopeGuard close_log([log_fd] { ::close(log_fd); });

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    o.StartErr = base::Errorf("ready pipe: %w", base::NewError(base::ErrnoText(errno)));
    o.Log = ReadBack(log_fd);
    return o;
  }
  int ready_w = ready[1];

  auto [cmd_ctx, kill_cmd] = base::WithCancel(base::Context());
  contain::ContainedCommand cmd;
  cmd.ctx = cmd_ctx;
  cmd.Argv = run.Argv;
  cmd.Env = run.Env;
  cmd.Dir = run.Dir;
  cmd.StdoutFd = log_fd;
  cmd.StderrFd = log_fd;
  cmd.ExtraFds = {ready_w};
  if (!bare) cmd.Launched = run.Isolation;
  cmd.Bounded = true;
  const auto tally = std::make_shared<CommandTally>();
  cmd.Tally = tally;
  cmd.WaitDelay = contain::ApplyProcessGroup(cmd);

  {
    auto [woken, wake] = base::WithCancel(ctx);
    // A shared end's stop ends ctx, and woken with it.
    const auto end = run.End ? run.End : std::make_shared<RunEnd>(wake);
    // Measured from before the start: what the check takes of the free
    // space counts from its first byte.
    DiskGuard disk({.Trees = {run.Measured},
                    .Tally = tally,
                    .Limit = {.Bytes = static_cast<uint64_t>(std::max<int64_t>(run.ScratchLimit, 0))},
                    .Poll = run.Poll,
                    .Subject = scratchSubject(run)},
                   end);
    startedCommand started(cmd, kill_cmd);
    const bool finished = watchBounds(ctx, woken, run, *end, started);
    o.Wall = std::chrono::steady_clock::now() - started.Start();
    disk.Stop();
    // A measure still under way when the command ended by itself judges
    // nothing that ran on: the check's own end stands.
    o.Ended = finished ? EndReason::None : end->Reason();
    started.Join();
    o.NotIsolated = !readyMarkerSeen(ready_w, ready[0]);
    recordEnd(cmd.State(), started.Err(), o);
  }
  o.Log = ReadBack(log_fd);
  return o;
}

}  // namespace

BoundedOutcome RunBounded(const base::Context& ctx, const BoundedRun& run) { return runBounded(ctx, run, false); }

BoundedOutcome RunBoundedBareForTest(const base::Context& ctx, const BoundedRun& run) {
  return runBounded(ctx, run, true);
}

std::string ReadBack(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) return "";
  std::string notice;
  int64_t want = st.st_size;
  if (st.st_size > kCheckLogCap) {
    notice = base::Sprintf(
        "\n[log truncated: the check wrote %d bytes; this log is its first part, cut at the %d-byte "
        "cap]\n",
        static_cast<int64_t>(st.st_size), kCheckLogCap);
    want = kCheckLogCap - static_cast<int64_t>(notice.size());
  }
  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out + notice;
}

}  // namespace zk::contain
