// Integration settings: issue tracker, notifications, code forge, GitHub.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "cli/client.h"
#include "wire/integrations.h"

namespace zk::cli {

Result<TrackerInfo> GetTracker(const Client& c, const base::Context& ctx, const std::string& project);
Result<> SetTracker(const Client& c, const base::Context& ctx, const wire::TrackerConfig& config);
Result<> DeleteTracker(const Client& c, const base::Context& ctx, const std::string& project);
Result<NotifyInfo> GetNotify(const Client& c, const base::Context& ctx, const std::string& project);
Result<> SetNotify(const Client& c, const base::Context& ctx, const wire::NotifyTarget& target);
// Every target of the project, or only the named one.
Result<> DeleteNotify(const Client& c, const base::Context& ctx, const std::string& project, const std::string& target);
// The coordinator's object as it came.
Result<base::json::Value> TestNotify(const Client& c, const base::Context& ctx, const std::string& project);
Result<> SetForge(const Client& c, const base::Context& ctx, const std::string& project, const std::string& provider,
                  const std::string& server_url, const std::string& repo, const std::string& token,
                  std::optional<bool> generic_merge_title);
Result<> SetForgeDefault(const Client& c, const base::Context& ctx, const std::string& provider,
                         const std::string& server_url, const std::string& owner, const std::string& token);
// The default forge new projects map to, as the coordinator words it.
Result<base::json::Value> GetForgeDefault(const Client& c, const base::Context& ctx);
base::WithError<base::json::Value> GetForge(const Client& c, const base::Context& ctx, const std::string& project);
Result<> DeleteForge(const Client& c, const base::Context& ctx, const std::string& project);
Result<wire::ForgeTokenHealth> CheckForgeToken(const Client& c, const base::Context& ctx, const std::string& project);
Result<> SetGitHub(const Client& c, const base::Context& ctx, const std::string& project, const std::string& repo,
                   const std::string& token);
base::WithError<base::json::Value> GetGitHub(const Client& c, const base::Context& ctx, const std::string& project);

// A decoded JSON value as text: objects as map[k:v ...] with sorted keys,
// lists as [a b], numbers as a double in the shortest form that reads back
// (1e+06 for a million), null and a missing value (nullptr) as <nil>.
std::string GoValueText(const base::json::Value* v);

}  // namespace zk::cli
