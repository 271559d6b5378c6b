// What the process knows about its user and machine, as the programs need it
// to find their files and name their seat.
#pragma once

#include <string>

#include "base/error.h"

namespace zk::base {

// The user's home directory: $HOME, else the error "$HOME is not defined".
Result<std::string> UserHomeDir();

// The machine's host name as the kernel reports it.
Result<std::string> Hostname();

// The absolute path of the running program's own executable, as the kernel
// names it. Fails once that file was replaced or removed ("executable
// <path> (deleted) was replaced or removed since this process started"):
// the path no longer leads to this program.
Result<std::string> Executable();

}  // namespace zk::base
