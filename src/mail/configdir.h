// A seat's command-line configuration directory (config.json, mail.env) and
// who holds each role. Every call reads the environment and the file system
// afresh; nothing here keeps state. The cli package is the operators' and
// seats' side of the system: what the zelto program does, and what a seat's
// own files (config.json, mail.env) mean wherever they are read.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zk::cli {

// Role name -> the worker holding it.
using Staffing = std::map<std::string, std::string>;
// Names of the workers that are idle or working.
using LiveWorkers = std::set<std::string>;

struct RoleHolders {
  Staffing Holders;
  LiveWorkers Live;
};

struct ConfigDirResolution {
  std::string Dir;  // empty when none can be named
  int Source = 0;   // one of the configSource codes
  // Per-role directories found, sorted; filled for the discovered and the
  // ambiguous codes only.
  std::vector<std::string> RoleDirs;
};

}  // namespace zk::cli
