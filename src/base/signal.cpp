/*
 * Turns SIGTERM and SIGINT into a plain call of the cancel function on the watching thread. The
 * blocked signals stay pending until Watch reads them through a signalfd, and received decides
 * between the first signal and a later one. An eventfd sits in the same poll, so a stop request
 * can end a wait that has no timeout.
 */
#include "base/signal.h"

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

namespace zk::base {

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// A descriptor closed when it goes.
struct ownedSignalDescriptor {
  int fd;
  ~ownedSignalDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignalSet();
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

void SignalStopper::received(int sig) {
  // exchange returns the old value, so one signal alone gets past this test and cancel_ runs once.
  if (stopping_.exchange(true)) {
    if (second_ == SecondStopSignal::ExitAtOnce) std::_Exit(1);
    return;
  }
  if (!program_.empty()) Logf("%s: %s received; stopping", program_, StopSignalName(sig));
  cancel_();
}

void SignalStopper::Watch(std::stop_token stop) {
  const sigset_t set = stopSignalSet();
  const ownedSignalDescriptor signals{::signalfd(-1, &set, SFD_CLOEXEC)};
  const ownedSignalDescriptor wake{::eventfd(0, EFD_CLOEXEC)};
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
    // Nobody reads the counter back, so the descriptor stays readable and poll cannot block again
    // before the loop sees the stop.
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  pollfd watched[2] = {{signals.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
  while (!stop.stop_requested()) {
    // An interrupted poll and a wake by the eventfd alone both go back to the loop's test.
    if (::poll(watched, 2, -1) <= 0 || !(watched[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(signals.fd, &info, sizeof info) == sizeof info) received(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace zk::base
