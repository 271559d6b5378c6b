#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wake/wake.h"

namespace zk::wake {

// The start of a stamp's first line; the version follows up to a blank.
inline constexpr std::string_view kStampMarker = "# zelto-role-wake: version ";
inline constexpr std::string_view kOutcomeNoteName = "role-wake.converge.last";

// ZELTO_SESSION_PIPELINES when not blank, else ZELTO_PIPELINES: split at
// commas, trimmed, empty pieces dropped.
std::vector<std::string> scopeFromEnv();

// The version in a stamp: the text after the marker up to the first blank or
// line feed; empty without a marker or without either after it.
std::string stampedVersion(std::string_view data);

// Replaces path whole by renaming a temporary file (".role-wake-*.tmp" in the
// same directory) written with data and mode over it. A failure leaves the
// target as it was and no temporary file; errors are the platform's.
base::Result<> writeAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace zk::wake
