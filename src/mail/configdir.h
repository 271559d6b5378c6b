// A seat's command-line configuration directory (config.json, mail.env) and
// who holds each role. Every call reads the environment and the file system
// afresh; nothing here keeps state. The command line reads its config.json
// here, and the mail account and escalations read mail.env from the same
// place, in whichever program they run.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/fleet.h"

namespace zk::mail {

// Role name -> the worker holding it.
using Staffing = std::map<std::string, std::string>;
// Names of the workers that are idle or working.
using LiveWorkers = std::set<std::string>;

struct RoleHolders {
  Staffing Holders;
  LiveWorkers Live;
};

// Where the directory came from. The client stores the number in its
// configuration record, so the values never change.
inline constexpr int kConfigSourceDefault = 0;     // home/.zelto without a config.json, or no home
inline constexpr int kConfigSourceEnv = 1;         // ZELTO_CONFIG_DIR
inline constexpr int kConfigSourceDiscovered = 2;  // the one ".zelto-*" directory with a config.json
inline constexpr int kConfigSourceHome = 3;        // home/.zelto with a config.json
inline constexpr int kConfigSourceOverride = 4;    // a test's (setConfigDirOverrideForTest)
inline constexpr int kConfigSourceUnparsable = 5;  // set by the client, never by the resolution
inline constexpr int kConfigSourceAmbiguous = 6;   // several ".zelto-*" directories; no path

struct ConfigDirResolution {
  std::string Dir;  // empty when none can be named
  int Source = 0;   // one of the kConfigSource codes
  // Per-role directories found, sorted; filled for the discovered and the
  // ambiguous codes only.
  std::vector<std::string> RoleDirs;
};

ConfigDirResolution ResolveConfigDir();
// The resolved directory, refusing the ambiguous and the empty result.
base::Result<std::string> ConfigDir();

// Each role's holder is the worker with the newest heartbeat (the first
// listed on a tie); live are the idle and working ones, holders or not.
RoleHolders StaffingFrom(const std::vector<wire::Worker>& workers);

}  // namespace zk::mail
