// Whether a command's abstract unix sockets can be scoped to its own:
// abstract sockets are not files, so no mount hides them; a command that
// shares the host's network namespace could connect to any of them (a
// display server, a session bus). Landlock's scope (ABI 6, Linux 6.12)
// refuses a connection to one made outside the command's domain.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/shepherd_internal.h"

namespace zk::contain {

namespace {

// landlock_create_ruleset's flag that asks for the ABI version.
constexpr unsigned kLandlockVersionFlag = 1;
// The first ABI version with the abstract-socket scope.
constexpr long kScopeABI = 6;

socketScopeState probeSocketScope() {
  socketScopeState st;
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockVersionFlag);
  if (abi < 0) {
    st.why = base::Errorf("Landlock is not available: %s", base::ErrnoText(errno));
    return st;
  }
  st.abi = static_cast<int>(abi);
  if (abi < kScopeABI) {
    st.why = base::Errorf("Landlock ABI %d; scoping abstract sockets needs 6 (Linux 6.12)", abi);
    return st;
  }
  // Tried as a command's process does it, in a child of its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? scopeAbstractSockets() : errno;
    ::_exit(e == 0 ? 0 : (e & 0x7f) + 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    st.why = base::NewError("cannot probe Landlock");
  } else if (WEXITSTATUS(status) != 0) {
    st.why = base::Errorf("Landlock refused the scope: %s", base::ErrnoText(WEXITSTATUS(status) - 1));
  } else {
    st.on = true;
  }
  return st;
}

}  // namespace

socketScopeState socketScope() {
  static const socketScopeState probed = [] {
    socketScopeState st = probeSocketScope();
    if (st.on) {
      base::Logf("containment: the host's abstract unix sockets are out of commands' reach (Landlock ABI %d scope)",
                 st.abi);
    } else {
      base::Logf(
          "containment: commands can reach the host's abstract unix sockets unless they have a network of their "
          "own (%v)",
          st.why);
    }
    return st;
  }();
  return probed;
}

}  // namespace zk::contain
