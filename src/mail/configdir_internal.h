#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/configdir.h"
#include "wire/fleet.h"

namespace zk::cli {

// Where the directory came from. The client stores the number in its
// configuration record, so the values never change.
inline constexpr int configSourceDefault = 0;     // home/.zelto without a config.json, or no home
inline constexpr int configSourceEnv = 1;         // ZELTO_CONFIG_DIR
inline constexpr int configSourceDiscovered = 2;  // the one ".zelto-*" directory with a config.json
inline constexpr int configSourceHome = 3;        // home/.zelto with a config.json
inline constexpr int configSourceOverride = 4;    // configDirOverride
inline constexpr int configSourceUnparsable = 5;  // set by the client, never by the resolution
inline constexpr int configSourceAmbiguous = 6;   // several ".zelto-*" directories; no path

// Process-wide; empty by default, and while empty it plays no part.
extern std::string configDirOverride;

ConfigDirResolution resolveConfigDir();
// Entries ".zelto-*" of home that are directories (links followed) holding a
// config.json, sorted by bytes.
std::vector<std::string> discoverRoleDirs(std::string_view home);
// The resolved directory, refusing the ambiguous and the empty result.
base::Result<std::string> configDir();

// Each role's holder is the worker with the newest heartbeat (the first
// listed on a tie); live are the idle and working ones, holders or not.
RoleHolders staffingFrom(const std::vector<wire::Worker>& workers);

}  // namespace zk::cli
