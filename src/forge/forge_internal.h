// Internals of the forge package.
#pragma once

#include <string>
#include <string_view>

#include "forge/forge.h"

namespace zk::forge {

// Trimmed and lower-cased; "" and "gitea" become "forgejo".
std::string normalize(std::string_view name);

// The provider values the registry holds, one per dialect.
const Provider& forgejoProvider();
const Provider& gitHubProvider();
const Provider& gitLabProvider();

}  // namespace zk::forge
