#include "lifecycle.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "tuning.h"

namespace zk::coordinator {

using namespace std::chrono_literals;

std::unique_ptr<coord::Reactor> NewCoordinatorReactor(store::Store& st) {
  // A draft gets two work attempts before the failure ladder moves on, and
  // an unfinished draft two continuations on its own branch.
  auto r = coord::NewReactor(st, {.local_caps = {"can-execute"},
                                  .execute_caps = {"can-execute"},
                                  .review_chain = {{"can-review"}},
                                  .max_attempts = kMaxAttempts,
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

namespace {

// A descriptor closed when it goes.
struct ownedDescriptor {
  int fd;
  ~ownedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SignalStopper::received(int sig) {
  if (stopping_.exchange(true)) std::_Exit(1);
  base::Logf("zelto-coordinator: %s received; stopping", StopSignalName(sig));
  cancel_();
}

void SignalStopper::Watch(std::stop_token stop) {
  const sigset_t set = stopSignals();
  const ownedDescriptor signals{::signalfd(-1, &set, SFD_CLOEXEC)};
  const ownedDescriptor wake{::eventfd(0, EFD_CLOEXEC)};
  if (signals.fd < 0 || wake.fd < 0) {
    // Without the descriptors, ask for a signal a few times a second.
    const timespec poll{0, 50'000'000};
    while (!stop.stop_requested()) {
      if (int sig = ::sigtimedwait(&set, nullptr, &poll); sig > 0) received(sig);
    }
    return;
  }
  // Declared after the descriptors: gone before they close.
  const std::stop_callback on_stop(stop, [fd = wake.fd] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  pollfd watched[2] = {{signals.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(watched, 2, -1) <= 0 || !(watched[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(signals.fd, &info, sizeof info) == sizeof info) received(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace zk::coordinator
