// Projects, their settings and protocol text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "wire/project.h"

namespace zk::cli {

// A project's repository settings as GET /projects/{name}/config gives them
// (absent keys read as empty).
struct ProjectConfig {
  std::string RepoURL;
  std::string BaseRef;
  std::string BuildTest;
  std::string Delivery;
};

Result<std::vector<wire::Project>> ListProjects(const Client& c, const base::Context& ctx);
// An existing project is accepted.
Result<> CreateProject(const Client& c, const base::Context& ctx, const std::string& name);
Result<> RetireProject(const Client& c, const base::Context& ctx, const std::string& name);
Result<> ReactivateProject(const Client& c, const base::Context& ctx, const std::string& name);
Result<> DeleteProject(const Client& c, const base::Context& ctx, const std::string& name);
// Only the settings given are sent (a given empty text too).
Result<> SetProjectConfig(const Client& c, const base::Context& ctx, const std::string& name,
                          const std::optional<std::string>& repo_url, const std::optional<std::string>& base_ref,
                          const std::optional<std::string>& build_test, const std::optional<std::string>& delivery);
// RepoURL, BaseRef and BuildTest of the project.
Result<ProjectConfig> GetProjectConfig(const Client& c, const base::Context& ctx, const std::string& name);
Result<std::string> GetProjectDelivery(const Client& c, const base::Context& ctx, const std::string& name);
Result<std::string> GetProtocol(const Client& c, const base::Context& ctx, const std::string& project);
Result<> SetProtocol(const Client& c, const base::Context& ctx, const std::string& project, const std::string& content);

}  // namespace zk::cli
