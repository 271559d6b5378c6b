// Taking over after a self-update: the stopped process replaces its image
// with the installed executable, keeping its pid and arguments, so that the
// service manager sees the same process carry on.
#pragma once

#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

namespace zk::coordinator {

// The signal mask main started with, saved before the stop signals are
// blocked and put back for the new image.
void saveStartupSignalMask();

// Closes every descriptor above 2, restores the start-up signal mask and
// execs path with args (args[0] included). Returns only on failure, after
// logging "self-update: restart into <path> failed: <error>"; the caller
// exits 1.
void execTakeOver(const std::string& path, const std::vector<std::string>& args);

// A take-over asked for while serving: the hooks set it and stop the
// process; main execs once everything has stopped.
class takeOverRequest {
 public:
  void Request() { requested_.store(true); }
  bool Requested() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

}  // namespace zk::coordinator
