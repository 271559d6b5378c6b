// zelto-work from its prepared configuration to its exit: the manager, the
// page, the update poller and the browser, until a stop signal or an
// installed update.
#include <unistd.h>

#include <cstdio>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/process.h"
#include "base/signal.h"
#include "base/takeover.h"
#include "base/url.h"
#include "httpd/server.h"
#include "version/version.h"
#include "work_internal.h"

namespace zk::workprog {

namespace {

// Open page requests get this long to finish once the program stops.
constexpr std::chrono::seconds kPageStopGrace{3};
// The page serves one contributor's browser.
constexpr std::size_t kPageWorkers = 8;
constexpr std::size_t kPageIOThreads = 1;
// The main thread only waits for the stop: SleepFor returns as soon as ctx
// ends, so this sets no delay, only how rarely an idle thread wakes.
constexpr std::chrono::hours kIdleWake{1};
// A stopped run ends its claim, says the seat is going (within 5 s) and
// returns; past this the program ends without it.
constexpr std::chrono::seconds kRunStopWait{15};

}  // namespace

selfupdate::Options pinnedChannelUpdateOptions(const Flags& flags, int64_t pin, int64_t local) {
  selfupdate::Options o;
  o.BaseURL = flags.UpdateURL;
  o.Interval = flags.UpdateInterval;
  o.LocalVersion = local;
  o.Logf = [](const std::string& line) { base::Log(line); };
  o.Frozen = flags.FreezeUpdates;
  o.Pin = pin;
  return o;
}

void openBrowser(base::Group& group, const std::string& url, const std::string& program) {
  const bool started = group.GoUntilJoined([url, program](std::stop_token stop) {
    base::RunOptions ro;
    ro.Argv = {program, url};
    ro.StdoutMode = base::OutputMode::Discard;
    ro.StderrMode = base::OutputMode::Discard;
    ro.Stop = std::move(stop);
    auto r = base::RunProgram(ro);
    if (!r) base::Logf("open browser (%s): %v — visit %s manually", program, r.error(), url);
  });
  if (!started) base::Logf("open browser (%s): the program is stopping — visit %s manually", program, url);
}

int RunWork(const Flags& flags, const seat::Config& cfg, const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::SignalStopper stopper(cancel, base::SecondStopSignal::Ignore);
  base::Group group(ctx);
  group.GoUntilJoined([&stopper](std::stop_token stop) { stopper.Watch(std::move(stop)); });
  // Where this program lives, found now: after an update replaced it the
  // path no longer reads as this program's.
  const auto exe = base::Executable();

  workerManager manager(cfg, ctx, group);
  if (flags.Contribute) {
    if (auto r = manager.Start(); !r) base::Logf("could not start contributing: %v", r.error());
  }

  httpd::Limits limits;
  limits.StopGrace = kPageStopGrace;
  limits.Workers = kPageWorkers;
  limits.IOThreads = kPageIOThreads;
  httpd::Server server(limits);
  std::unique_ptr<controlPage> page;
  auto serve = [&]() -> base::Error {
    auto hp = base::SplitHostPort(flags.Addr);
    if (!hp) return hp.error();
    auto port = base::Atoi(hp->Port);
    if (!port) return base::Errorf("listen tcp %s: invalid port", flags.Addr);
    auto token = newControlToken();
    if (!token) return token.error();
    const int bound = server.Listen(hp->Host, static_cast<int>(*port));
    if (bound < 0) return base::Errorf("listen tcp %s: %s", flags.Addr, base::ErrnoText(errno));
    page = std::make_unique<controlPage>(manager, cfg, pageHosts(flags.Addr, bound), *token,
                                         ownerOnly(bound, ::geteuid()));
    server.Handle([&page](httpd::Request& req, httpd::Response& resp) { page->Serve(req, resp); });
    group.Go([&server](const base::Context&) { server.Serve(); });
    return {};
  };
  if (base::Error err = serve()) base::Logf("control UI: %v", err);

  std::atomic<bool> take_over{false};
  selfupdate::Options opts = pinnedChannelUpdateOptions(flags, cfg.UpdatePin, version::Build());
  const int64_t local = opts.LocalVersion;
  const bool frozen = opts.Frozen;
  opts.OnCheck = [local, frozen](const selfupdate::Plan& plan, const base::Error&) {
    if (!plan.Note.empty()) base::Log(plan.Note);
    if (frozen && plan.Status == selfupdate::kAvailable) {
      base::Logf("self-update: build %d (%s) is available but WITHHELD by --freeze-updates; still running build %d",
                 plan.Target, plan.Manifest.Version, local);
    }
  };
  opts.AfterReplace = [&take_over, cancel](const selfupdate::Plan&) {
    base::Log("self-update: stopping to restart into the installed build");
    take_over.store(true);
    cancel();
  };
  group.Go([opts](const base::Context& c) { selfupdate::Run(c, opts); });

  const std::string url = "http://" + flags.Addr;
  base::Logf("zelto-work control UI: %s", url);
  if (!flags.NoBrowser) openBrowser(group, url);

  while (base::SleepFor(ctx, kIdleWake)) {
  }
  manager.Stop();
  // The run's own end tells the coordinator the seat is going, as a
  // runner's clean stop does; a run that does not end in time is left to
  // the process's end and the coordinator's stale sweep.
  if (!manager.WaitReturned(kRunStopWait)) {
    base::Logf("stop: the runner did not end within %v; the coordinator learns this seat is gone from its stale sweep",
               kRunStopWait);
  }
  server.Stop();
  if (take_over.load() && exe) {
    base::ExecTakeOver(*exe, args);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }
  // The run is not waited for: it ends with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace zk::workprog
