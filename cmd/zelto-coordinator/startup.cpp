/*
 * Settles, while the coordinator starts, whether its flags and paths will do, and words the
 * refusals and notices an operator reads. The checks on addresses, folders and tenant flags return
 * a message, empty for no objection, so they can be tried without ending a process;
 * validateMultiTenantFlags, bootstrapAdmin and checkInstallTemplates end it instead. Nothing is
 * remembered between calls except the token that bootstrapAdmin puts in the store.
 */
#include "startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "api/install.h"
#include "api/server.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/path.h"
#include "base/url.h"
#include "selfupdate/served.h"
#include "store/access/tokens.h"
#include "store/secrets.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace zk::coordinator {

// Looks for zelto.db and secret.key in the folder above the tenant root and refuses when either is
// not this coordinator's own. With root /d/other/tenants and database /d/z/zelto.db, the parent is
// /d/other, so a /d/other/zelto.db refuses the start.
std::string multiTenantRefusal(const std::string& tenant, const std::string& tenant_root, const std::string& domain,
                               const std::string& db_path) {
  // The match is exact, so any other value, "Multi" included, skips every check below.
  if (tenant != "multi") return "";
  if (tenant_root.empty()) return "--tenant multi requires --tenant-root";
  if (domain.empty()) return "--tenant multi requires --domain";
  std::error_code ec;
  std::filesystem::path abs_root = std::filesystem::absolute(tenant_root, ec);
  if (ec) {
    return base::Sprintf(
        "--tenant-root %s cannot be resolved to an absolute path (%v); refusing to boot rather than skip the safety "
        "check (see #956)",
        tenant_root, ec.message());
  }
  std::filesystem::path abs_db = std::filesystem::absolute(db_path, ec);
  if (ec) {
    return base::Sprintf(
        "--db %s cannot be resolved to an absolute path (%v); refusing to boot rather than skip the safety check "
        "(see #956)",
        db_path, ec.message());
  }
  // Ownership is decided below by comparing text, so both paths are first made absolute and
  // cleaned: /srv/z//./zelto.db has to equal /srv/z/zelto.db.
  const std::string db = base::CleanPath(abs_db.string());
  const std::string own_key = base::JoinPath({base::DirPath(db), "secret.key"});
  const std::string parent = base::DirPath(base::CleanPath(abs_root.string()));
  for (std::string name : {"zelto.db", "secret.key"}) {
    std::string candidate = base::JoinPath({parent, name});
    // The coordinator's own database and key may sit beside the tenant root: /d/z/tenants goes
    // with /d/z/zelto.db.
    if (candidate == db || candidate == own_key) continue;
    struct stat sb;
    int stat_err = ::stat(candidate.c_str(), &sb) == 0 ? 0 : errno;
    if (stat_err == 0) {
      return base::Sprintf("--tenant-root %s is unsafe: parent %s contains %s (see #956)", tenant_root, parent, name);
    }
    // Only ENOENT counts as proof that the file is absent; another failure, such as a denied
    // search of the parent, refuses.
    if (stat_err == ENOENT) continue;
    return base::Sprintf(
        "--tenant-root %s: cannot determine whether parent %s contains %s (%v); refusing to boot rather than assume "
        "it does not (see #956)",
        tenant_root, parent, name, base::MakePathError("stat", candidate, stat_err));
  }
  return "";
}

void validateMultiTenantFlags(const std::string& tenant, const std::string& tenant_root, const std::string& domain,
                              const std::string& db_path) {
  std::string refusal = multiTenantRefusal(tenant, tenant_root, domain, db_path);
  if (!refusal.empty()) base::Fatalf("%s", refusal);
}

// Both parsers have to accept the address, and the first to fail supplies the reason; the parsed
// parts are dropped.
std::string listenAddrRefusal(const std::string& addr) {
  // The host part as the listener reads it (brackets, colons), then the port.
  if (auto split = base::SplitHostPort(addr); !split) return base::Sprintf("serve: %v", split.error());
  if (auto parsed = api::SplitListenAddr(addr); !parsed) return base::Sprintf("serve: %v", parsed.error());
  return "";
}

std::string databaseFolderRefusal(const std::string& path) {
  const std::string dir = base::DirPath(path);
  struct stat sb;
  if (::stat(dir.c_str(), &sb) != 0) {
    // ENOTDIR means that something higher in the path is not a folder, so this folder cannot exist
    // either.
    if (errno == ENOENT || errno == ENOTDIR)
      return base::Sprintf("open store %s: the folder %s does not exist", path, dir);
    // Other failures, such as a denied search, do not show the folder to be missing, so no refusal
    // is made here.
    return "";
  }
  // stat follows symbolic links, so a link to a folder passes.
  if (!S_ISDIR(sb.st_mode)) return base::Sprintf("open store %s: %s is not a folder", path, dir);
  // Before anything is made in it.
  if (std::string why = store::DataFolderRefusal(dir); !why.empty())
    return base::Sprintf("open store %s: %s", path, why);
  return "";
}

// The advice is added only for a newly created database at a relative path, since the same flag
// given in another directory would name another file. From /home/op, var/zelto.db shows as
// /home/op/var/zelto.db; with no working directory known, the path is shown relative, only
// cleaned.
std::string describeDatabase(const std::string& path, bool existed, const std::string& working_dir) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string full = absolute || working_dir.empty() ? path : base::JoinPath({working_dir, path});
  full = base::CleanPath(full);
  std::string line = base::Sprintf("database: %s (%s)", full, existed ? "opened existing" : "created new");
  if (absolute || existed) return line;
  if (!working_dir.empty()) {
    return line + base::Sprintf(" — started from %s; run from the same directory next time or pass --db", working_dir);
  }
  return line + " — run from the same directory next time or pass --db";
}

std::string executablePath() {
  auto p = base::Executable();
  return p ? *p : std::string();
}

// A value from the flag is returned without a look at the disk. An unknown executable folder ends
// the search with an empty result.
std::string resolveSiblingBin(const std::string& flag_value, const std::string& name, const std::string& exe_dir) {
  if (!flag_value.empty()) return flag_value;
  if (exe_dir.empty()) return "";
  std::string candidate = base::JoinPath({exe_dir, name});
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

base::Result<int64_t> resolveBuildSetting(const std::string& flag_name, const std::string& env_name,
                                          const std::string& flag_value,
                                          const std::function<std::string(const std::string&)>& getenv) {
  // An empty flag counts as not given, but "0" does not: it overrides a 77 in the environment and
  // yields 0. source changes together with value, so the error names the setting that was really
  // read.
  std::string value = flag_value, source = flag_name;
  if (value.empty()) {
    value = getenv(env_name);
    source = env_name;
  }
  if (value.empty()) return 0;
  auto n = selfupdate::CanonicalBuildSetting(value);
  if (!n) {
    return base::Fail(base::Errorf("%s %q is not a build number: give a decimal build such as 1520, or 0 for %s",
                                   source, value,
                                   env_name == "ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA" ? "no assertion" : "no pin"));
  }
  return *n;
}

std::string localCoordinatorURL(const std::string& host, int port) {
  std::string h = host;
  // A listener on every address is reached on this machine by loopback.
  if (auto a = base::ParseIP(h, base::IPSpelling::Plain); h.empty() || (a && a->IsUnspecified())) h = "127.0.0.1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return base::Sprintf("http://%s:%d", h, port);
}

void bootstrapAdmin(zk::store::Store& st, const std::string& coordinator_url, std::ostream& out) {
  zk::base::Context ctx;
  auto n = store::CountAdminTokens(st, ctx);
  if (!n) base::Fatalf("count admin tokens: %v", n.error());
  if (*n > 0) return;
  auto tok = store::CreateToken(st, ctx, "bootstrap-admin", "admin", "");
  if (!tok) base::Fatalf("bootstrap admin token: %v", tok.error());
  // The secret stays last on its line: scripts take what follows "secret=".
  out << base::Sprintf("BOOTSTRAP ADMIN TOKEN (shown once) id=%s secret=%s", tok->ID, tok->Secret) << "\n"
      << base::Sprintf(
             "  next step: zelto init --coordinator %s --token -, and paste the token when it asks (init keeps it "
             "in the client's config.json; give it to no runner, and put it on no command line, which other local "
             "users and the shell's history see)",
             coordinator_url)
      << std::endl;
}

void checkInstallTemplates() {
  for (const auto& t : api::InstallTemplates()) {
    if (auto ok = api::CheckInstallTemplate(t.Text); !ok) base::Fatalf("install template %s: %v", t.Name, ok.error());
  }
}

}  // namespace zk::coordinator
