// doctor: the health report of this seat and of the fleet it works in. It
// only reads; its exit status is the verdict over a few findings, and
// everything else it prints is advice.
#include <chrono>
#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/frame_internal.h"
#include "cli/setup/doctor_internal.h"
#include "mail/configdir.h"
#include "version/version.h"

namespace zk::cli {

namespace {

// The probe bound a run gets unless told otherwise.
constexpr std::chrono::seconds kChannelTimeout{5};

// Needs no coordinator, so it still tells the user which settings are in force when later steps
// fail. An unresolved config directory is printed and does not stop the run, and empty settings
// get no line.
void printLocalSection(std::ostream& out, std::ostream& err) {
  out << "local\n";
  out << "  CLI version   " << version::Text() << "\n";
  if (auto dir = mail::ConfigDir()) {
    out << "  config        " << base::JoinPath({*dir, "config.json"}) << "\n";
  } else {
    out << base::Sprintf("  config        unresolved: %v", dir.error()) << "\n";
  }
  const Config cfg = LoadConfig(err);
  if (!cfg.Coordinator.empty()) out << "  coordinator   " << cfg.Coordinator << "\n";
  // WorkerName takes precedence and Worker is the fallback. The reference points into cfg, which
  // must therefore outlive it.
  if (const std::string& who = cfg.WorkerName.empty() ? cfg.Worker : cfg.WorkerName; !who.empty()) {
    out << "  worker        " << who << "\n";
  }
  if (!cfg.Project.empty()) out << "  project       " << cfg.Project << "\n";
  out << "\n";
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Prints findings as it goes and chooses the error only at the end, so one problem does not hide
// the checks after it. Two things end the run early: flags that do not parse and a component table
// that cannot be built. The fleet checks from checkUnroutableTasks to checkStalledPipelines return
// nothing, so they cannot change the exit status.
base::Result<> doctorWithOpts(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io, commitLogSource log) {
  base::FlagSet fs("doctor");
  std::string* channel = fs.String("channel", "", "channel URL to check published version against");
  std::chrono::nanoseconds* timeout =
      fs.Duration("channel-timeout", kChannelTimeout, "give up on the channel probe after this long (0 = no deadline)");
  if (base::Error e = parseOrExit(fs, args, io)) return base::Fail(e);
  std::ostream& out = io.Out;
  // A coordinator that takes connections and never answers costs one
  // time-out, not one per question.
  c.StopAfterATimeout();

  printLocalSection(out, io.Err);
  componentOptions opts{*channel, *timeout, std::move(log), unixNow()};
  auto versions = componentTable(ctx, c, out, opts);
  if (!versions) return base::Fail(versions.error());
  // Uses the pin and the channel build found by componentTable, which is why that call has to come
  // first.
  const servedFindings served =
      checkServedBinaries(ctx, c, out, versions->coordinatorPin, versions->channelBuild, versions->channelKnown);
  const workerList& workers = versions->workers;
  // One reading is shared by the worker checks, so all of them judge a heartbeat against the same
  // instant. It is taken after the component table, whose channel probe may have used up several
  // seconds.
  const int64_t now = unixNow();
  checkUnroutableTasks(ctx, c, workers, out, now);
  checkRoleHealth(ctx, c, workers, out, now);
  checkReviewerStaffing(ctx, c, workers, out, now);
  checkPairReviewerCanExecute(workers, out, now);
  checkSoloSetup(ctx, c, workers, out, now);
  checkExecutorRepo(workers, out, now);
  checkExecutorBuildTest(workers, out, now);
  checkStrandedTasks(ctx, c, out);
  checkAwaitingLandPipelines(ctx, c, out);
  // The clock is read again because the requests made by the checks above may have taken a while.
  checkStalledPipelines(ctx, c, out, unixNow());
  // Says outright that checks were skipped, so that missing findings are not taken for a healthy
  // fleet.
  if (c.Silenced("coordinator")) {
    out << base::Sprintf(
               "coordinator checks skipped: %s took the connection but did not answer within the client's time-out, "
               "so the checks after the first time-out were not asked (is it overloaded or stopped in a debugger?)",
               c.BaseURL())
        << "\n";
  }
  // Looks only at local files, so it runs even when the coordinator has fallen silent.
  const auto perms = checkConfigPermissions(out);

  // From here on the order is the priority: the first finding that applies becomes the returned
  // error. If a served binary is unreadable and there is also version drift, the error names only
  // the binary. A new finding has to be placed by its weight.
  if (!perms.empty()) {
    return base::Fail(
        base::Errorf("insecure config permissions: %d path(s) readable beyond their owner, starting with %s",
                     perms.size(), perms.front().path));
  }
  if (!served.unreadable.empty()) {
    return base::Fail(
        base::Errorf("served binary not readable by the coordinator: %s", base::JoinStrings(served.unreadable, ", ")));
  }
  if (!served.notReported.empty()) {
    return base::Fail(base::Errorf("served binary state not reported by the coordinator: %s",
                                   base::JoinStrings(served.notReported, ", ")));
  }
  if (!served.unknownVersion.empty()) {
    return base::Fail(base::Errorf("served binary version unknown: refresh refuses to replace %s",
                                   base::JoinStrings(served.unknownVersion, ", ")));
  }
  if (!versions->pinProblems.empty()) {
    return base::Fail(base::NewError(base::JoinStrings(versions->pinProblems, "; ")));
  }
  // Tested before drift, so when both are set the error is the one that explains why updates will
  // not arrive.
  if (versions->stranded) {
    return base::Fail(base::NewError(
        "host is stranded: channel build is lower than running component — updates will be declined silently"));
  }
  if (versions->drift) return base::Fail(base::NewError("version drift detected: some components are behind"));
  return {};
}

}  // namespace zk::cli
