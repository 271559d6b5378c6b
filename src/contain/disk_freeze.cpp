// A command's tree held still while it is measured: the cgroup each
// bounded command gets for it, probed once, and the freeze around a measure.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/log.h"
#include "contain/contain_internal.h"
#include "contain/shepherd_internal.h"

namespace zk::contain {

namespace {

// v1's state file tells no change: it is read again this often.
constexpr std::chrono::milliseconds kFreezeRecheck{1};

// The first bytes of the file open at fd, read from its start.
std::string_view readFrom(int fd, char* buf, size_t cap) {
  const ssize_t n = ::pread(fd, buf, cap, 0);
  return n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
}

bool frozenNow(bool unified, std::string_view text) {
  if (!unified) return text.starts_with("FROZEN");
  // cgroup.events: "populated <0|1>\nfrozen <0|1>\n".
  return text.find("\nfrozen 1") != std::string_view::npos || text.starts_with("frozen 1");
}

// Waits until the cgroup whose state file (cgroup.events, freezer.state)
// is given reads frozen, at most until deadline. Only system calls:
// nothing here throws.
bool awaitFrozen(const std::string& state, bool unified, std::chrono::steady_clock::time_point deadline) {
  const int fd = ::open(state.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool frozen = false;
  char buf[128];
  for (;;) {
    if (frozenNow(unified, readFrom(fd, buf, sizeof buf))) {
      frozen = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (unified) {
      // cgroup.events wakes a poll for priority data on each change.
      pollfd p{fd, POLLPRI, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, kFreezeRecheck.count())));
    }
  }
  ::close(fd);
  return frozen;
}

}  // namespace

std::string freezeControl(const FreezerCgroup& c) { return c.Dir + (c.Unified ? "/cgroup.freeze" : "/freezer.state"); }

cgroupFreeze::cgroupFreeze(const std::vector<FreezerCgroup>& cgroups) {
  // A command without one runs on whatever the others do: none is frozen.
  if (cgroups.empty() ||
      std::any_of(cgroups.begin(), cgroups.end(), [](const FreezerCgroup& c) { return c.Dir.empty(); })) {
    return;
  }
  // Every path made before the first freeze: from there on nothing
  // allocates, so nothing leaves a cgroup frozen by throwing.
  bool each = true;
  controls_.reserve(cgroups.size());
  for (const auto& c : cgroups) {
    controls_.push_back({freezeControl(c), c.Dir + (c.Unified ? "/cgroup.events" : "/freezer.state"), c.Unified});
  }
  for (const auto& c : controls_) {
    // A cgroup not there (yet, or any more) holds no process of the command
    // that could be frozen: the tree cannot be said to hold still.
    if (writeSmallFile(c.control.c_str(), freezeText(c.unified)) != 0) each = false;
  }
  if (!each) return;
  const auto deadline = std::chrono::steady_clock::now() + kFreezeWait;
  for (const auto& c : controls_) {
    if (!awaitFrozen(c.state, c.unified, deadline)) return;
  }
  whole_ = true;
}

cgroupFreeze::~cgroupFreeze() {
  for (const auto& c : controls_) writeSmallFile(c.control.c_str(), thawText(c.unified));
}

const freezerState& freezer() {
  static const freezerState probed = [] {
    freezerState st;
    auto parent = findCgroupParent({.controller = "freezer",
                                    .v2File = "cgroup.freeze",
                                    .v1File = "freezer.state",
                                    .v2Text = thawText(true),
                                    .v1Text = thawText(false),
                                    .core = true});
    if (parent) {
      st.on = true;
      st.parent = *parent;
      base::Logf(
          "containment: a command's processes are held still while they are measured (a cgroup of its own under %s, "
          "frozen by %s)",
          parent->dir, parent->unified ? "cgroup.freeze" : "the v1 freezer");
    } else {
      st.why = parent.error();
      base::Logf(
          "containment: a command's processes are held still by signal while they are measured (no cgroup to "
          "freeze them in: %v)",
          st.why);
    }
    return st;
  }();
  return probed;
}

}  // namespace zk::contain
