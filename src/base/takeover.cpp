/*
 * Swaps the running program for another executable inside the same process. The signal mask is
 * captured into file-level state by one call and read back by the later exec step, so the capture
 * has to come before signals are blocked. Open descriptors and the signal mask both outlive an
 * exec, which is why both are reset first.
 */
#include "base/takeover.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/log.h"

namespace zk::base {

namespace {

// Written once by main before any thread exists.
sigset_t startup_mask;
bool startup_mask_saved = false;

void closeDescriptorsAbove2() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      // Numbers are gathered now and closed after the listing ends, so the directory does not
      // change while readdir walks it; "." and ".." fail the digit check.
      if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(d);
  } else {
    for (long fd = 3, max = ::sysconf(_SC_OPEN_MAX); fd < max; ++fd) fds.push_back(static_cast<int>(fd));
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace

void SaveStartupSignalMask() { startup_mask_saved = ::pthread_sigmask(SIG_SETMASK, nullptr, &startup_mask) == 0; }

void ExecTakeOver(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  closeDescriptorsAbove2();
  sigset_t mask;
  if (startup_mask_saved) {
    mask = startup_mask;
  } else {
    sigemptyset(&mask);
  }
  sigset_t current;
  ::pthread_sigmask(SIG_SETMASK, &mask, &current);
  ::execv(path.c_str(), argv.data());
  // Taken at once, before later calls can overwrite errno.
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &current, nullptr);
  Logf("self-update: restart into %s failed: %v", path, MakePathError("exec", path, err));
}

}  // namespace zk::base
