/*
 * Turns flags, environment and the config file into either a one-shot wake command or a running
 * seat. PrepareConfig loads the file and lays flags and environment over it, so RunSeat receives
 * the merged result. RunSeat builds the runner, takes the seat's lock and stays in runner::Run
 * until a stop signal cancels its context or the run ends by itself. WakeCommand stands apart from
 * that path and needs only the flags, the home directory and the operations passed in.
 * PrepareConfig returns its failures as results and WakeCommand as exit codes, while RunSeat ends
 * the process through base::Fatalf.
 */
#include "start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/group.h"
#include "base/host.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "runner/runner.h"
#include "selfupdate/selfupdate.h"

namespace zk::runnerprog {

void DefineFlags(base::FlagSet& fs, Flags& flags) {
  fs.StringVar(&flags.Config, "config", "", "path to the runner config JSON (required)");
  fs.StringVar(&flags.Coordinator, "coordinator", "", "override the coordinator URL from config");
  fs.StringVar(&flags.UpdatePin, "update-pin", "",
               "update pin: a build number this runner updates up to and never past, read from the coordinator's "
               "/runner/v/<N>/; a running build above it is a deliberate downgrade. Overrides updatePin in the "
               "config; empty means the config decides, 0 means no pin.");
  fs.BoolVar(&flags.WakeStatus, "wake-status", false, "print which role-wake payload this seat is running, and exit");
  fs.BoolVar(&flags.WakeConverge, "wake-converge", false, "refresh the role-wake payload once and exit");
  fs.BoolVar(&flags.WakeDryRun, "wake-dry-run", false, "with -wake-converge: decide and report, write nothing");
}

int WakeCommand(const Flags& flags, const wake::Ops& ops, const std::string& version, std::ostream& out,
                std::ostream& err) {
  auto home = base::UserHomeDir();
  if (!home) {
    err << base::Sprintf("cannot resolve home dir: %v\n", home.error());
    return 1;
  }
  wake::ConvergeOptions opts = wake::DefaultOptions(*home, version);
  opts.DryRun = flags.WakeDryRun;
  // WakeStatus is not consulted here: without WakeConverge the status branch runs, so the caller
  // must already have decided that a wake command was asked for.
  if (!flags.WakeConverge) {
    const auto lines = ops.Status(opts);
    out << base::Sprintf("role-wake payload on this seat (binary build %s):\n", version) << wake::StatusReport(lines);
    // The exit status hangs on this exact state text, so a change of wording in the status lines
    // must be made here too.
    const bool modified = std::any_of(lines.begin(), lines.end(),
                                      [](const wake::StatusLine& l) { return l.State == "locally modified"; });
    return modified ? 2 : 0;
  }
  auto results = ops.Converge(opts);
  if (!results) {
    err << base::Sprintf("role-wake converge: %v\n", results.error());
    return 1;
  }
  out << ops.Report(*results) << wake::OutcomeLine(version, *results) << "\n";
  auto any = [&](wake::Outcome o) {
    return std::any_of(results->begin(), results->end(), [o](const wake::Result& r) { return r.Outcome == o; });
  };
  // Failed is tested first, so results holding both a failure and a local modification give 1, not
  // 2.
  if (any(wake::Outcome::Failed)) return 1;
  return any(wake::Outcome::LocallyModified) ? 2 : 0;
}

base::Result<seat::Config> PrepareConfig(const Flags& flags, const Getenv& getenv) {
  if (flags.Config.empty()) return base::Fail(base::NewError("--config is required"));
  auto cfg = seat::LoadConfig(flags.Config);
  if (!cfg) return base::Fail(base::Errorf("load config: %v", cfg.error()));
  if (!flags.Coordinator.empty()) cfg->Coordinator = flags.Coordinator;
  // With 1520 in the config, an empty flag leaves 1520, "0" gives 0 and "1600" gives 1600.
  auto pin = selfupdate::ResolveUpdatePin(flags.UpdatePin, cfg->UpdatePin);
  if (!pin) return base::Fail(base::Errorf("update: %v", pin.error()));
  cfg->UpdatePin = *pin;
  // An empty variable counts as unset. "250ms" is taken, while "soon" and "0s" both stop the
  // start.
  if (std::string wait = getenv("ZELTO_SELF_UPDATE_FIRST_WAIT"); !wait.empty()) {
    auto d = base::ParseDuration(wait);
    if (!d || *d <= std::chrono::nanoseconds::zero()) {
      return base::Fail(
          base::Errorf("ZELTO_SELF_UPDATE_FIRST_WAIT must be a positive duration such as 30s, got %q", wait));
    }
    cfg->SelfUpdateFirstWait = *d;
  }
  if (std::string token = getenv("ZELTO_TOKEN"); !token.empty()) {
    cfg->Token = token;
  } else if (std::string legacy = getenv("QUARVEL_TOKEN"); !legacy.empty()) {
    cfg->Token = legacy;
  }
  return cfg;
}

namespace {

// One runner per seat: two processes on one configuration would register
// the same worker and claim as one. The lock is the file's descriptor,
// held until the process ends; close-on-exec, so that a command a task
// runs never holds it past the runner.
base::Result<> lockSeat(const std::string& config_path) {
  if (config_path.empty()) return {};
  const std::string path = config_path + ".lock";
  // The file is opened without O_TRUNC, because a second process must still find the holder's pid
  // in it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("lock seat: %w", base::MakePathError("open", path, errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before pread and close can overwrite it.
    const int err = errno;
    std::string holder;
    char buf[32] = {};
    if (err == EWOULDBLOCK && ::pread(fd, buf, sizeof buf - 1, 0) > 0) holder = base::TrimSpace(buf);
    ::close(fd);
    if (err != EWOULDBLOCK) return base::Fail(base::Errorf("lock seat: %w", base::MakePathError("flock", path, err)));
    return base::Fail(base::Errorf("another zelto-runner runs the seat of %s%s; stop it before starting this one",
                                   config_path, holder.empty() ? std::string() : " (pid " + holder + ")"));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a short pid from leaving the tail of a longer one: "99\n" over
  // "12345\n" would read "99\n45\n". Both results are ignored, since the pid only serves the
  // message and the lock holds without it.
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
  return {};  // the descriptor stays open: it is the lock
}

}  // namespace

int RunSeat(const seat::Config& cfg) {
  auto seat = runner::NewRunner(cfg);
  if (!seat) base::Fatalf("create runner: %v", seat.error());
  // The lock is taken before Run, so a second process stops here without registering a worker.
  if (auto locked = lockSeat(cfg.Path); !locked) base::Fatalf("%v", locked.error());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  {
    // Declared before the group, so it is destroyed after it: the watch task holds a reference to
    // it.
    base::SignalStopper stopper(cancel, base::SecondStopSignal::Ignore);
    base::Group watch;
    watch.GoUntilJoined([&stopper](std::stop_token stop) { stopper.Watch(std::move(stop)); });
    base::Logf("zelto-runner starting: coordinator=%s name=%s", httpc::URLWithoutSecrets(cfg.Coordinator), cfg.Name);
    // The error is kept rather than reported here, so that the watch is stopped before Fatalf can
    // end the process.
    if (auto ran = runner::Run(**seat, ctx); !ran) err = ran.error();
    watch.Stop();
  }
  cancel();
  if (err && !base::Is(err, base::ErrCanceled())) base::Fatalf("runner: %v", err);
  base::Log("zelto-runner: stopped");
  return 0;
}

}  // namespace zk::runnerprog
