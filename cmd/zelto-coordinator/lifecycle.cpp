#include "lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>

#include "base/log.h"

namespace zk::coordinator {

using namespace std::chrono_literals;

std::unique_ptr<coord::Reactor> NewCoordinatorReactor(store::Store& st) {
  // A draft gets two work attempts before the failure ladder moves on, and
  // an unfinished draft two continuations on its own branch.
  auto r = coord::NewReactor(st, {.local_caps = {"can-execute"},
                                  .execute_caps = {"can-execute"},
                                  .review_chain = {{"can-review"}},
                                  .max_attempts = 2,
                                  .max_continuations = 2,
                                  .decompose_on_fail = true});
  r->SetPipelineSource(std::make_shared<coord::StorePipelineSource>(st));
  return r;
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string StopSignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal " + std::to_string(sig);
  }
}

SignalStopper::SignalStopper(base::CancelFunc cancel, std::function<bool()> stop_serving) {
  std::thread([stopping = stopping_, cancel = std::move(cancel), stop_serving = std::move(stop_serving)] {
    const sigset_t set = stopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    base::Logf("zelto-coordinator: %s received; stopping", StopSignalName(sig));
    *stopping = true;
    cancel();
    // Serving may not have begun when the signal came; keep asking until it
    // has stopped, and meanwhile still honour a second signal.
    const timespec poll{0, 10'000'000};
    bool stopped = false;
    for (;;) {
      if (!stopped) stopped = stop_serving();
      if (stopped) {
        while (sigwait(&set, &sig) != 0) {
        }
        std::_Exit(1);
      }
      if (sigtimedwait(&set, nullptr, &poll) > 0) std::_Exit(1);
    }
  }).detach();
}

}  // namespace zk::coordinator
