// How the process count of a bounded command is bounded, probed once.
//
// RLIMIT_NPROC counts every process of the real user: for a seat's user it
// would count the runner's threads and whatever else the user runs, and
// root is exempt from it altogether. So a command gets a pids cgroup of
// its own where this process may make one (root, or a delegated cgroup);
// otherwise, for any other user, RLIMIT_NPROC set inside a user namespace
// of the command's own, where the kernel counts only the processes of that
// namespace against it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/shepherd_internal.h"

namespace zk::contain {

namespace {

struct cgroupMount {
  std::string point;     // where it is mounted
  std::string root;      // which part of the hierarchy is mounted there
  bool unified = false;  // cgroup2
};

// The cgroup file systems mounted here: cgroup2, and the v1 hierarchy
// holding controller.
std::vector<cgroupMount> cgroupMounts(std::string_view controller) {
  std::vector<cgroupMount> mounts;
  auto text = base::ReadFile("/proc/self/mountinfo");
  if (!text) return mounts;
  for (auto line : base::TextLines(*text)) {
    auto fields = base::Fields(line);
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash < 5 || dash + 3 > fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    const std::string super = "," + std::string(fields[dash + 3]) + ",";
    if (type == "cgroup2") {
      mounts.push_back({std::string(fields[4]), std::string(fields[3]), true});
    } else if (type == "cgroup" && super.find("," + std::string(controller) + ",") != std::string::npos) {
      mounts.push_back({std::string(fields[4]), std::string(fields[3]), false});
    }
  }
  return mounts;
}

// This process's cgroup path in the unified hierarchy (v2) or in the one
// holding controller (v1), from /proc/self/cgroup.
std::optional<std::string> ownCgroup(bool unified, std::string_view controller) {
  auto text = base::ReadFile("/proc/self/cgroup");
  if (!text) return std::nullopt;
  for (auto line : base::TextLines(*text)) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string controllers = "," + std::string(line.substr(first + 1, second - first - 1)) + ",";
    const bool match = unified ? line.substr(0, first) == "0" && controllers == ",,"
                               : controllers.find("," + std::string(controller) + ",") != std::string::npos;
    if (match) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

// Whether a child cgroup of parent takes its processes: made, its file
// written and a forked process moved into it, then removed.
Error tryCgroupParent(const std::string& parent, const std::string& file, const std::string& limit) {
  const std::string child = base::Sprintf("%s/zelto-probe-%d", parent, ::getpid());
  if (::mkdir(child.c_str(), 0755) != 0 && errno != EEXIST) return base::MakePathError("mkdir", child, errno);
  const std::string max = child + "/" + file, procs = child + "/cgroup.procs";
  Error err;
  if (int e = writeSmallFile(max.c_str(), limit.c_str()); e != 0) {
    err = base::MakePathError("write", max, e);
  } else {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(writeSmallFile(procs.c_str(), "0") == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      err = base::Errorf("cannot move a process into %s", child);
    }
  }
  ::rmdir(child.c_str());
  return err;
}

}  // namespace

Result<cgroupParent> findCgroupParent(std::string_view controller, std::string_view v2_file, std::string_view v1_file,
                                      const std::string& limit) {
  return findCgroupParent(
      {.controller = controller, .v2File = v2_file, .v1File = v1_file, .v2Text = limit, .v1Text = limit});
}

Result<cgroupParent> findCgroupParent(const cgroupTrial& trial) {
  const std::string_view controller = trial.controller;
  Error last = base::Errorf("no cgroup file system with the %s controller", controller);
  std::vector<cgroupMount> mounts = cgroupMounts(controller);
  if (trial.core) {
    std::stable_partition(mounts.begin(), mounts.end(), [](const cgroupMount& m) { return m.unified; });
  }
  for (const auto& m : mounts) {
    auto own = ownCgroup(m.unified, controller);
    if (!own) continue;
    std::string rel = *own;
    if (m.root != "/" && rel.starts_with(m.root)) rel = rel.substr(m.root.size());
    std::string dir = base::CleanPath(m.point + "/" + rel);
    for (;;) {
      bool usable = true;
      if (m.unified && !trial.core) {
        auto control = base::ReadFile(dir + "/cgroup.subtree_control");
        usable = false;
        if (control) {
          for (auto word : base::Fields(*control)) usable = usable || word == controller;
        }
      }
      if (usable) {
        const std::string file(m.unified ? trial.v2File : trial.v1File);
        Error e = tryCgroupParent(dir, file, m.unified ? trial.v2Text : trial.v1Text);
        if (!e) return cgroupParent{dir, m.unified, base::CleanPath(m.point)};
        last = e;
      }
      if (!m.unified || dir == base::CleanPath(m.point)) break;
      dir = base::DirPath(dir);
    }
  }
  return base::Fail(last);
}

namespace {

// Whether a forked process can enter a user namespace of its own and bound
// itself there, as a bounded command's process does.
Error tryOwnUserNamespace() {
  const std::string uid_map = base::Sprintf("%d %d 1", ::getuid(), ::getuid());
  const std::string gid_map = base::Sprintf("%d %d 1", ::getgid(), ::getgid());
  const pid_t pid = ::fork();
  if (pid == 0) {
    int e = enterOwnUserNamespace(uid_map.c_str(), gid_map.c_str());
    struct rlimit procs = {kCommandMaxProcesses, kCommandMaxProcesses};
    if (e == 0 && ::setrlimit(RLIMIT_NPROC, &procs) != 0) e = errno;
    ::_exit(e == 0 ? 0 : (e & 0x7f) + 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return base::NewError("cannot probe a user namespace");
  }
  if (WEXITSTATUS(status) != 0) {
    return base::Errorf("cannot enter a user namespace of its own: %s", base::ErrnoText(WEXITSTATUS(status) - 1));
  }
  return Error();
}

processBoundState probeProcessBound() {
  processBoundState st;
  auto parent = findCgroupParent("pids", "pids.max", "pids.max", std::to_string(kCommandMaxProcesses));
  if (parent) {
    st.kind = processBoundKind::cgroup;
    st.cgroupParent = parent->dir;
    st.unified = parent->unified;
    return st;
  }
  if (::geteuid() == 0) {
    st.why = base::Errorf("root is exempt from RLIMIT_NPROC and no pids cgroup can be made: %v", parent.error());
    return st;
  }
  if (Error e = tryOwnUserNamespace()) {
    st.why = base::Errorf("no pids cgroup: %v; %v", parent.error(), e);
    return st;
  }
  st.kind = processBoundKind::userNamespace;
  return st;
}

}  // namespace

processBoundState processBound() {
  static const processBoundState probed = [] {
    processBoundState st = probeProcessBound();
    switch (st.kind) {
      case processBoundKind::cgroup:
        base::Logf("containment: at most %d processes a command (a pids cgroup of its own under %s)",
                   kCommandMaxProcesses, st.cgroupParent);
        break;
      case processBoundKind::userNamespace:
        base::Logf("containment: at most %d processes a command (RLIMIT_NPROC in a user namespace of its own)",
                   kCommandMaxProcesses);
        break;
      case processBoundKind::none:
        base::Logf("containment: no process-count bound for commands (%v)", st.why);
        break;
    }
    return st;
  }();
  return probed;
}

}  // namespace zk::contain
