#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/configdir.h"

namespace zk::mail {

// The directory ResolveConfigDir answers before all else, process-wide;
// empty (the start) puts it out of play.
void setConfigDirOverrideForTest(std::string dir);

// Entries ".zelto-*" of home that are directories (links followed) holding a
// config.json, sorted by bytes.
std::vector<std::string> discoverRoleDirs(std::string_view home);

}  // namespace zk::mail
