// Times in the process's local zone (TZ, else the system's zone).
#pragma once

#include <cstdint>
#include <string>

namespace zk::base {

// RFC1123Z, "Mon, 02 Jan 2006 15:04:05 -0700", with the zone's offset at
// that instant.
std::string FormatRFC1123ZLocal(int64_t unix_seconds);

}  // namespace zk::base
