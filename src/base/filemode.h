// A file's type and permission bits as text ("drwxr-xr-x").
#pragma once

#include <sys/types.h>

#include <string>

namespace zk::base {

// The type letters of "dalTLDpSugct?" that apply (a character device is
// "Dc"), then the nine permission letters: "drwxr-xr-x", "prw-r--r--",
// "-rw-------".
std::string FileModeString(mode_t mode);

}  // namespace zk::base
