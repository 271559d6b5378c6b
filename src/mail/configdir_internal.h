#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/configdir.h"

namespace zk::mail {

// Process-wide; empty by default, and while empty it plays no part.
extern std::string configDirOverride;

// Entries ".zelto-*" of home that are directories (links followed) holding a
// config.json, sorted by bytes.
std::vector<std::string> discoverRoleDirs(std::string_view home);

}  // namespace zk::mail
