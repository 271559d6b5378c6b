// The shepherd: the process forked for one contained command. Everything it
// needs is prepared before the fork, because a fork of a threaded program
// may only make async-signal-safe calls (no allocation, no locks, no
// logging) until it execs, and the shepherd never does.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zk::contain {

struct shepherdPlan {
  const char* path = nullptr;   // the program executed
  char* const* argv = nullptr;  // null-terminated
  char* const* envp = nullptr;  // null-terminated
  const char* dir = nullptr;    // nullptr: stay where the runner is
  pid_t runner = 0;             // the starting process
  int control = -1;             // read end: a byte or end of file ends the tree
  int report = -1;              // write end of shepherdReport records
  int out = -1, err = -1;       // standard output and error; -1: /dev/null
  const int* extra = nullptr;   // become 3, 4, ...
  size_t extras = 0;
  rlim_t maxOpenFiles = 0;  // already within the runner's hard limits
  rlim_t maxFileSize = 0;
  // The bounds of a bounded command; 0 and nullptr: none.
  rlim_t maxAddressSpace = 0;
  // Cgroups made for the command: its pids cgroup (with its memory bound
  // under cgroup2) and, where the memory controller has a hierarchy of its
  // own (v1), its memory cgroup. Each a directory and the limit files
  // written into it in order; an optional file is skipped where absent.
  struct cgroupFile {
    const char* name = nullptr;
    const char* text = nullptr;
    bool optional = false;
  };
  struct cgroupPlan {
    const char* dir = nullptr;
    cgroupFile files[3];
    int count = 0;
  };
  static constexpr int kMaxCgroups = 3;
  cgroupPlan cgroups[kMaxCgroups];
  // The file that thaws the command's frozen cgroup, and its text: written
  // before the tree is ended, whose processes die only once thawed under
  // the v1 freezer. nullptr: none.
  const char* thawFile = nullptr;
  const char* thawText = nullptr;
  // The command cannot gain privileges by exec, and (Landlock) reaches no
  // abstract unix socket made outside it.
  bool noNewPrivs = false;
  bool scopeSockets = false;
  // No new user namespace below it (a seccomp filter on CLONE_NEWUSER):
  // for a sandbox without a user namespace of its own, where bubblewrap
  // cannot refuse them itself.
  bool refuseUserNamespaces = false;
  // RLIMIT_NPROC, set inside a user namespace of the command's own whose
  // maps are these ("<uid> <uid> 1"), so that only its processes count.
  rlim_t maxProcesses = 0;
  const char* uidMap = nullptr;
  const char* gidMap = nullptr;
};

// What failed before the command ran.
enum class setupStage : int32_t {
  none = 0,
  subreaper,
  deathSignal,
  descriptors,
  signals,
  fork,
  group,
  limits,
  chdir,
  exec,
  cgroup,
  userNamespace,
  noNewPrivs,
  socketScope,
  userNamespaceFilter,
};

enum class reportKind : int32_t {
  started = 1,  // pid: the command's main process
  failed,       // stage, err: nothing ran
  exited,       // the tree is gone: status of the main process and usage
};

// One record on the report pipe; smaller than PIPE_BUF, so written whole.
struct shepherdReport {
  int32_t kind = 0;
  int32_t stage = 0;
  int32_t err = 0;
  int32_t pid = 0;
  int32_t status = 0;     // the wait status
  int32_t hasStatus = 0;  // 0 when the main process was never waited for
  int32_t ended = 0;      // the tree was ended on request before the main process exited
  int32_t pad = 0;
  int64_t userMicros = 0, systemMicros = 0, maxRSSKiB = 0;
};

// Runs in the forked child and never returns.
[[noreturn]] void shepherdMain(const shepherdPlan& plan);

// The name of a set-up step for error texts ("prctl(PR_SET_CHILD_SUBREAPER)").
const char* setupStageName(setupStage stage);

// Async-signal-safe pieces the probe of the process bound shares with the
// shepherd; each answers 0 or an errno value.
// text written to the file at path (which must exist).
int writeSmallFile(const char* path, const char* text);
// This process into a new user namespace mapping only its own ids.
int enterOwnUserNamespace(const char* uid_map, const char* gid_map);
// This process (no new privileges already set, or CAP_SYS_ADMIN) into a
// Landlock domain that scopes abstract unix sockets to it.
int scopeAbstractSockets();
// This process (no new privileges already set, or CAP_SYS_ADMIN) under a
// seccomp filter that fails clone and unshare asking for CLONE_NEWUSER with
// EPERM, and clone3 (whose flags it cannot read) with ENOSYS, so that
// callers fall back to clone.
int refuseNewUserNamespaces();

}  // namespace zk::contain
