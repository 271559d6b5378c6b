// Taking over after a self-update: the stopped process replaces its image
// with the installed executable, keeping its pid and arguments, so that the
// service manager sees the same process carry on.
#pragma once

#include <string>
#include <vector>

namespace zk::base {

// The signal mask main started with, saved before the stop signals are
// blocked and put back for the new image.
void SaveStartupSignalMask();

// Closes every descriptor above 2, restores the start-up signal mask and
// execs path with args (args[0] included). Returns only on failure, after
// logging "self-update: restart into <path> failed: <error>"; the caller
// exits 1.
void ExecTakeOver(const std::string& path, const std::vector<std::string>& args);

}  // namespace zk::base
