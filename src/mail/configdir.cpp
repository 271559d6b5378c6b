/*
 * Finds the configuration directory by trying sources in a fixed order and stopping at the first
 * that answers: the override, the environment variable, the per-role directories under home, then
 * home/.zelto. ResolveConfigDir reports any outcome as a path and a source code, and ConfigDir
 * turns the outcomes without a path into errors. StaffingFrom stands apart from this and reduces a
 * worker list to role holders and live names.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/host.h"
#include "base/path.h"
#include "base/text.h"
#include "mail/configdir_internal.h"

namespace zk::mail {

namespace {

std::string configDirOverride;

// Unset and set-but-empty both come back as "", so an empty ZELTO_CONFIG_DIR falls through to the
// next source.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Any kind of entry passes, a directory included; stat follows links, so a dangling link fails.
bool examinable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void setConfigDirOverrideForTest(std::string dir) { configDirOverride = std::move(dir); }

std::vector<std::string> discoverRoleDirs(std::string_view home) {
  // The home directory is part of the pattern, as a shell would read it.
  const std::string pattern = base::JoinPath({home, ".zelto-*"});
  const std::string dir = base::DirPath(pattern);
  std::vector<std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A home that cannot be opened counts as having no role directories, so resolution goes on to
  // home/.zelto.
  if (ec) return found;
  for (const auto& entry : it) {
    const std::string path = base::JoinPath({dir, entry.path().filename().string()});
    auto match = base::MatchPath(pattern, path);
    // A pattern that cannot be matched discards what was collected so far as well.
    if (!match) return {};
    if (!*match) continue;
    if (isDir(path) && examinable(base::JoinPath({path, "config.json"}))) found.push_back(path);
  }
  // Directory iteration has no defined order; sorting keeps RoleDirs and the refusal message
  // stable between runs.
  std::sort(found.begin(), found.end());
  return found;
}

ConfigDirResolution ResolveConfigDir() {
  if (!configDirOverride.empty()) return {configDirOverride, kConfigSourceOverride, {}};
  // The value is returned without checking that the directory exists, so a wrong path is not
  // passed over for a later source.
  if (std::string env = envValue("ZELTO_CONFIG_DIR"); !env.empty()) return {env, kConfigSourceEnv, {}};
  auto found = base::UserHomeDir();
  if (!found) return {"", kConfigSourceDefault, {}};
  const std::string home = *found;
  std::vector<std::string> role_dirs = discoverRoleDirs(home);
  if (role_dirs.size() == 1) {
    std::string dir = role_dirs.front();
    return {std::move(dir), kConfigSourceDiscovered, std::move(role_dirs)};
  }
  if (role_dirs.size() > 1) return {"", kConfigSourceAmbiguous, std::move(role_dirs)};
  std::string dir = base::JoinPath({home, ".zelto"});
  // The path is the same either way; only the code tells whether a config.json was found.
  const int source = examinable(base::JoinPath({dir, "config.json"})) ? kConfigSourceHome : kConfigSourceDefault;
  return {std::move(dir), source, {}};
}

base::Result<std::string> ConfigDir() {
  ConfigDirResolution r = ResolveConfigDir();
  // Tested before the empty path, because an ambiguous result has an empty Dir too and would get
  // the wrong message.
  if (r.Source == kConfigSourceAmbiguous) {
    return base::Fail(base::Errorf(
        "ZELTO_CONFIG_DIR is unset and this host has %d per-role config dirs (%s); refusing to guess which one to "
        "use — set ZELTO_CONFIG_DIR",
        r.RoleDirs.size(), base::JoinStrings(r.RoleDirs, ", ")));
  }
  if (r.Dir.empty()) {
    return base::Fail(base::NewError("cannot determine a config directory (no ZELTO_CONFIG_DIR and no home dir)"));
  }
  return r.Dir;
}

RoleHolders StaffingFrom(const std::vector<wire::Worker>& workers) {
  RoleHolders out;
  std::map<std::string, int64_t> holder_heartbeat;
  for (const auto& w : workers) {
    auto role = w.Metadata.find("role");
    if (role == w.Metadata.end() || role->second.empty() || w.Name.empty()) continue;
    auto held = holder_heartbeat.find(role->second);
    // The first candidate is taken whatever its heartbeat, even 0. After that, 100 then 200
    // replaces the holder, while 200 then 100 keeps it. Status plays no part here.
    if (held == holder_heartbeat.end() || w.LastHeartbeat > held->second) {
      out.Holders[role->second] = w.Name;
      holder_heartbeat[role->second] = w.LastHeartbeat;
    }
  }
  // A separate pass, since the loop above skips workers without a role and those can still be
  // live.
  for (const auto& w : workers) {
    if (!w.Name.empty() && (w.Status == "idle" || w.Status == "working")) out.Live.insert(w.Name);
  }
  return out;
}

}  // namespace zk::mail
