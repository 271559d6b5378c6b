// A role-set authorizer: a caller holds a set of role names and an action
// names the roles it needs. Names are compared exactly; no role outranks
// another here.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zk::directory {

// "directory: unauthorized"; every refusal of Check wraps it.
const base::Error& ErrUnauthorized();

struct Requirement {
  bool AllowAll = false;
  std::string Action;
  std::vector<std::string> Roles;  // the caller must hold every one
};

// Nil when the caller may act; requirement may be null ("no requirement").
base::Error Check(const std::vector<std::string>& callerRoles, const Requirement* requirement);
// Check's verdict alone, for a caller that never shows the refusal.
bool Allows(const std::vector<std::string>& callerRoles, const Requirement* requirement);

}  // namespace zk::directory
