#include "startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/tokens.h"

namespace zk::coordinator {

std::string multiTenantRefusal(const std::string& tenant, const std::string& tenantRoot, const std::string& domain,
                               const std::string& dbPath) {
  if (tenant != "multi") return "";
  if (tenantRoot.empty()) return "--tenant multi requires --tenant-root";
  if (domain.empty()) return "--tenant multi requires --domain";
  std::error_code ec;
  std::filesystem::path absRoot = std::filesystem::absolute(tenantRoot, ec);
  if (ec) {
    return base::Sprintf(
        "--tenant-root %s cannot be resolved to an absolute path (%v); refusing to boot rather than skip the safety "
        "check (see #956)",
        tenantRoot, ec.message());
  }
  std::filesystem::path absDB = std::filesystem::absolute(dbPath, ec);
  if (ec) {
    return base::Sprintf(
        "--db %s cannot be resolved to an absolute path (%v); refusing to boot rather than skip the safety check "
        "(see #956)",
        dbPath, ec.message());
  }
  const std::string db = base::CleanPath(absDB.string());
  const std::string ownKey = base::JoinPath({base::DirPath(db), "secret.key"});
  const std::string parent = base::DirPath(base::CleanPath(absRoot.string()));
  for (std::string name : {"zelto.db", "secret.key"}) {
    std::string candidate = base::JoinPath({parent, name});
    if (candidate == db || candidate == ownKey) continue;
    struct stat sb;
    int statErr = ::stat(candidate.c_str(), &sb) == 0 ? 0 : errno;
    if (statErr == 0) {
      return base::Sprintf("--tenant-root %s is unsafe: parent %s contains %s (see #956)", tenantRoot, parent, name);
    }
    if (statErr == ENOENT) continue;
    return base::Sprintf(
        "--tenant-root %s: cannot determine whether parent %s contains %s (%v); refusing to boot rather than assume "
        "it does not (see #956)",
        tenantRoot, parent, name, base::MakePathError("stat", candidate, statErr));
  }
  return "";
}

void validateMultiTenantFlags(const std::string& tenant, const std::string& tenantRoot, const std::string& domain,
                              const std::string& dbPath) {
  std::string refusal = multiTenantRefusal(tenant, tenantRoot, domain, dbPath);
  if (!refusal.empty()) base::Fatalf("%s", refusal);
}

std::string describeDatabase(const std::string& path, bool existed, const std::string& workingDir) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string full = absolute || workingDir.empty() ? path : base::JoinPath({workingDir, path});
  full = base::CleanPath(full);
  std::string line = base::Sprintf("database: %s (%s)", full, existed ? "opened existing" : "created new");
  if (absolute || existed) return line;
  if (!workingDir.empty()) {
    return line + base::Sprintf(" — started from %s; run from the same directory next time or pass --db", workingDir);
  }
  return line + " — run from the same directory next time or pass --db";
}

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string resolveSiblingBin(const std::string& flagValue, const std::string& name, const std::string& exeDir) {
  if (!flagValue.empty()) return flagValue;
  if (exeDir.empty()) return "";
  std::string candidate = base::JoinPath({exeDir, name});
  struct stat sb;
  return ::stat(candidate.c_str(), &sb) == 0 ? candidate : "";
}

namespace {
std::string exeDir() {
  std::string exe = executablePath();
  return exe.empty() ? "" : base::DirPath(exe);
}
}  // namespace

std::string resolveRunnerBin(const std::string& v) { return resolveSiblingBin(v, "zelto-runner", exeDir()); }
std::string resolveWorkBin(const std::string& v) { return resolveSiblingBin(v, "zelto-work", exeDir()); }
std::string resolveCLIBin(const std::string& v) { return resolveSiblingBin(v, "zelto", exeDir()); }

base::Result<int64_t> resolveBuildSetting(const std::string& flagName, const std::string& envName,
                                          const std::string& flagValue,
                                          const std::function<std::string(const std::string&)>& getenv) {
  std::string value = flagValue, source = flagName;
  if (value.empty()) {
    value = getenv(envName);
    source = envName;
  }
  if (value.empty()) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  bool canonical = ec == std::errc() && end == value.data() + value.size() && n >= 0 && std::to_string(n) == value;
  if (!canonical) {
    return base::Fail(base::Errorf("%s %q is not a build number: give a decimal build such as 1520, or 0 for %s", source,
                                   value,
                                   envName == "ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA" ? "no assertion" : "no pin"));
  }
  return n;
}

void bootstrapAdmin(zk::store::Store& st, std::ostream& out) {
  zk::store::Ctx ctx;
  auto n = store::CountAdminTokens(st, ctx);
  if (!n) base::Fatalf("count admin tokens: %v", n.error());
  if (*n > 0) return;
  auto tok = store::CreateToken(st, ctx, "bootstrap-admin", "admin", "");
  if (!tok) base::Fatalf("bootstrap admin token: %v", tok.error());
  out << base::Sprintf("BOOTSTRAP ADMIN TOKEN (shown once) id=%s secret=%s", tok->ID, tok->Secret) << std::endl;
}

}  // namespace zk::coordinator
