// Dispatch and land policy: the frontier switch, the land stage's
// capability, data-egress and land policies, the identity deny-list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "wire/evidence.h"
#include "wire/task.h"

namespace zk::cli {

// Declares the calls that read and change dispatch and land policy through a Client. The frontier
// and land-capability setters return the same type as their getters, so the answer to a change can
// be used directly. The remaining setters and the deletions return an empty Result, and a caller
// who needs the new state must ask for it with the matching getter. Apart from the frontier and
// the capability, settings belong to a project, named by an argument or carried in the policy
// object.
Result<wire::FrontierInfo> GetFrontier(const Client& c, const base::Context& ctx);
Result<wire::FrontierInfo> SetFrontier(const Client& c, const base::Context& ctx, const std::string& mode);
Result<wire::LandCapability> GetLandCapability(const Client& c, const base::Context& ctx);
Result<wire::LandCapability> SetLandCapability(const Client& c, const base::Context& ctx,
                                               const std::string& capability);
Result<wire::PolicyView> GetPolicy(const Client& c, const base::Context& ctx, const std::string& project);
Result<> SetPolicy(const Client& c, const base::Context& ctx, const wire::ProjectPolicy& policy);
Result<> DeletePolicy(const Client& c, const base::Context& ctx, const std::string& project);
Result<wire::LandPolicyView> GetLandPolicy(const Client& c, const base::Context& ctx, const std::string& project);
Result<> SetLandPolicy(const Client& c, const base::Context& ctx, const wire::LandPolicy& policy);
// Sends just the project and the effect, where SetLandPolicy sends a complete LandPolicy object.
Result<> SetLandEffect(const Client& c, const base::Context& ctx, const std::string& project,
                       const std::string& effect);
Result<> DeleteLandPolicy(const Client& c, const base::Context& ctx, const std::string& project);
Result<> AddDeniedIdentity(const Client& c, const base::Context& ctx, const std::string& project,
                           const std::string& email);
Result<> RemoveDeniedIdentity(const Client& c, const base::Context& ctx, const std::string& project,
                              const std::string& email);
// Gives the emails as plain strings, in the order in which the answer lists them.
Result<std::vector<std::string>> DeniedIdentities(const Client& c, const base::Context& ctx,
                                                  const std::string& project);

}  // namespace zk::cli
