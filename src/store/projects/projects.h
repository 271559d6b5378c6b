// Projects, their repository settings and quarantine, their protocol texts,
// and the deletion of a project with its data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/project.h"

namespace zk::store {

const Error& ErrInvalidProjectName();  // "invalid project name"
const Error& ErrProjectHasLiveWork();  // "project has live work"

// A new project's name becomes a path segment of its derived forge repo:
// 1 to 100 ASCII letters, digits, '.', '_' or '-', starting with a letter or
// digit.
Result<> ValidateProjectName(std::string_view name);

// The branch a ref names: surrounding blanks, one ref prefix and trailing
// slashes are removed, pass after pass, until nothing changes.
std::string QuarantineBranchName(std::string_view ref);

// Who asks for a project: only one an admin made (or took over by making
// it again) is served by a repository derived from the default forge
// (GetForgeConfig).
enum class ProjectMaker { Admin, User };

// Creates the project unless it exists; only a new row's name is checked.
// The row records its maker; an admin making a project a user made takes it
// over.
Result<> CreateProject(Store& s, const base::Context& ctx, std::string_view name,
                       ProjectMaker maker = ProjectMaker::Admin);
// By name, without the quarantine fields.
Result<std::vector<wire::Project>> ListProjects(Store& s, const base::Context& ctx);
Result<std::optional<wire::Project>> GetProject(Store& s, const base::Context& ctx, std::string_view name);
// Sets the non-empty fields; none still needs the project.
Result<> SetProjectConfig(Store& s, const base::Context& ctx, std::string_view name, std::string_view repo_url,
                          std::string_view base_ref, std::string_view build_test);
// "" (push to the remote) or "bundle".
Result<> SetProjectDelivery(Store& s, const base::Context& ctx, std::string_view name, std::string_view delivery);
// Both set, or both empty to clear the quarantine.
Result<> SetProjectQuarantine(Store& s, const base::Context& ctx, std::string_view name, std::string_view branch,
                              std::string_view root);
Result<> SetProjectStatus(Store& s, const base::Context& ctx, std::string_view name, std::string_view status);
// Deletes the project with its rows in every per-project table, in one
// transaction; refused while it has queued, claimed or blocked tasks or
// active or approved pipelines.
Result<> DeleteProject(Store& s, const base::Context& ctx, std::string_view name);

// Creates the project when it does not exist, as CreateProject does.
Result<> SetProtocol(Store& s, const base::Context& ctx, std::string_view project, std::string_view content,
                     ProjectMaker maker = ProjectMaker::Admin);
// "" when the project has no protocol.
Result<std::string> GetProtocol(Store& s, const base::Context& ctx, std::string_view project);

}  // namespace zk::store
