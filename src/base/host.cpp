#include "base/host.h"

#include <sys/stat.h>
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
  // A renamed-over or deleted executable reads as "<path> (deleted)": the
  // file at the path is no longer this program's, and replacing it would
  // replace someone else's install. Only a file that really bears that name
  // and is this program is taken.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    struct stat named {
    }, mine{};
    if (::stat(path.c_str(), &named) != 0 || ::stat("/proc/self/exe", &mine) != 0 || named.st_ino != mine.st_ino ||
        named.st_dev != mine.st_dev) {
      return Fail(Errorf("executable %s was replaced or removed since this process started", path));
    }
  }
  return path;
}

}  // namespace zk::base
