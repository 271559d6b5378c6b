#include "base/host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"

namespace zk::base {

Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(NewError("$HOME is not defined"));
  return std::string(home);
}

Result<std::string> Hostname() {
  // The kernel's own record first: it is not cut at HOST_NAME_MAX as a
  // gethostname buffer may be.
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string name;
  if (in && std::getline(in, name)) {
    name = TrimSpace(name);
    if (!name.empty()) return name;
  }
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Errorf("hostname: %s", ErrnoText(errno)));
  return std::string(buf);
}

Result<std::string> Executable() {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Fail(MakePathError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // A renamed-over or deleted executable reads as "<path> (deleted)"; the
  // path is still where the program lives.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace zk::base
