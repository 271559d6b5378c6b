/*
 * Decides whether a caller's roles satisfy a requirement, and words the refusal when they do not.
 * Both functions refuse a missing requirement and an empty role list, unless AllowAll is set.
 */
#include "directory/directory.h"

#include <algorithm>

#include "base/format.h"

namespace zk::directory {

ZK_FIXED_ERROR(ErrUnauthorized, "directory: unauthorized")

bool Allows(const std::vector<std::string>& callerRoles, const Requirement* requirement) {
  if (requirement == nullptr) return false;
  if (requirement->AllowAll) return true;
  // Needed before all_of, which is true for an empty list and would let everyone through.
  if (requirement->Roles.empty()) return false;
  return std::all_of(requirement->Roles.begin(), requirement->Roles.end(), [&](const std::string& role) {
    return std::find(callerRoles.begin(), callerRoles.end(), role) != callerRoles.end();
  });
}

// Takes its verdict from Allows, so the two cannot disagree; the rest only finds the reason, and
// every refusal wraps ErrUnauthorized.
base::Error Check(const std::vector<std::string>& callerRoles, const Requirement* requirement) {
  if (requirement == nullptr) return base::Errorf("%w: no requirement provided", ErrUnauthorized());
  if (Allows(callerRoles, requirement)) return {};
  if (requirement->Roles.empty()) {
    return base::Errorf("%w: action %q has no roles required and AllowAll is false", ErrUnauthorized(),
                        requirement->Action);
  }
  std::vector<std::string> missing;
  for (const std::string& role : requirement->Roles) {
    if (std::find(callerRoles.begin(), callerRoles.end(), role) == callerRoles.end()) missing.push_back(role);
  }
  return base::Errorf("%w: action %q requires roles %v but caller is missing %v", ErrUnauthorized(),
                      requirement->Action, requirement->Roles, missing);
}

}  // namespace zk::directory
