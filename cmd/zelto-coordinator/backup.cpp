/*
 * Makes the backups that must exist before a pinned downgrade and refuses the downgrade if one
 * cannot be shown to be good. A run lists the main store plus the tenant databases found under the
 * tenant root, prechecks them all, snapshots them all under one shared name, verifies, prunes
 * older snapshots and confirms that the new ones survived. That order matters: nothing is written
 * until every store has passed its precheck, and nothing is pruned until every snapshot has been
 * verified. An entry that cannot be classified stops the run instead of being skipped, because a
 * skipped tenant would go without a backup unnoticed. Only a failed prune is tolerated.
 */
#include "backup.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>

#include "base/file.h"
#include "base/filemode.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/url.h"
#include "store/backups.h"
#include "store/sqlite.h"

namespace zk::coordinator {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr int kBusyTimeoutMS = 5000;

Error refusedFor(const std::string& path, const Error& err) {
  return Errorf(
      "pinned downgrade REFUSED: %s under the tenant root cannot be checked for a tenant database, so the mandatory "
      "pre-downgrade backup cannot show it covers every tenant: %v. Nothing was replaced.",
      path, err);
}

Error notRegular(const struct stat& st) {
  return Errorf("it is not a regular file (mode %v)", base::FileModeString(st.st_mode));
}

Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(base::MakePathError("abs", path, ec.value()));
  return base::CleanPath(abs.string());
}

Error sqliteErr(sqlite3* conn, int rc) {
  // A failed open can leave no handle, so the message then comes from the code alone. The low byte
  // of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff = 5 (SQLITE_BUSY).
  if (conn == nullptr) return base::MakeError<store::SqliteError>(rc & 0xff, rc, sqlite3_errstr(rc));
  return base::MakeError<store::SqliteError>(rc & 0xff, sqlite3_extended_errcode(conn), sqlite3_errmsg(conn));
}

// Why a store has no backup directory: the refusal of its tenant id.
Error noBackupDir(const std::string& backups_dir, const std::string& tenant) {
  // A listed store carries only an empty dir, not the reason, so the lookup is repeated here to
  // recover it.
  auto dir = store::TenantBackupDir(backups_dir, tenant);
  if (!dir) return dir.error();
  return Errorf("%w: tenant id %q has no backup directory", store::ErrBackupDirUnusable(), tenant);
}

int execSQL(sqlite3* conn, const std::string& sql) {
  return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

// Three outcomes: a missing path succeeds with exists unset, a usable one returns its stat data,
// and anything doubtful is an error. For a symlink, info ends up describing the target, so a link
// to a directory counts as a directory.
Result<entryClass> classifyEntry(const std::string& path) {
  entryClass out;
  if (::lstat(path.c_str(), &out.info) != 0) {
    if (errno == ENOENT) return entryClass{};
    return Fail(base::MakePathError("lstat", path, errno));
  }
  out.exists = true;
  if (!S_ISLNK(out.info.st_mode)) return out;
  if (::stat(path.c_str(), &out.info) != 0) {
    // A dangling link must not look like a missing entry, or callers would silently drop a tenant
    // whose storage is, say, not mounted.
    if (errno == ENOENT) return Fail(base::NewError("it is a symlink whose target does not exist"));
    return Fail(base::MakePathError("stat", path, errno));
  }
  return out;
}

Result<std::array<std::string, 3>> sqliteSidecars(const std::string& path) {
  char buf[PATH_MAX];
  // SQLite names its side files after the resolved database file. If zelto.db links to /data/a.db,
  // the log to look at is /data/a.db-wal. The database has to exist, since realpath fails
  // otherwise.
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(base::MakePathError("lstat", path, errno));
  const std::string real(buf);
  return std::array<std::string, 3>{real + "-wal", real + "-shm", real + "-journal"};
}

// Proves that the database can be opened, read, locked and written, without changing it. With
// exclusive set it also demands that no other connection holds the file, and fails at once instead
// of waiting.
Error probeTenantDB(const base::Context&, const std::string& shown, const std::string& abs, bool exclusive) {
  base::URL u;
  u.Path = abs;
  // mode=rw leaves out creation, so a missing file is an error and not a new empty database.
  // Escaping keeps a ? or # in the path from being parsed as URI syntax.
  const std::string uri = "file:" + u.EscapedPath() + "?mode=rw";
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  // Placed after the open because the lambda copies conn, and before the rc check because a failed
  // open usually still returns a handle to close. Closing null does nothing.
  const base::ScopeGuard guard([conn] { sqlite3_close_v2(conn); });
  if (rc != SQLITE_OK) return Errorf("sqlite cannot open %s: %w", shown, sqliteErr(conn, rc));
  sqlite3_busy_timeout(conn, exclusive ? 0 : kBusyTimeoutMS);
  if (exclusive) {
    if (rc = execSQL(conn, "PRAGMA locking_mode = EXCLUSIVE"); rc != SQLITE_OK)
      return Errorf("sqlite cannot set exclusive locking on %s: %w", shown, sqliteErr(conn, rc));
  }
  int64_t version = 0;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(conn, "PRAGMA user_version", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  // Covers both a failed prepare and a failed step, as success here means exactly one row was
  // produced.
  if (rc != SQLITE_ROW) {
    return Errorf(exclusive ? "sqlite cannot lock %s for writing: %w" : "sqlite cannot read %s: %w", shown,
                  sqliteErr(conn, rc));
  }
  if (rc = execSQL(conn, "BEGIN IMMEDIATE"); rc != SQLITE_OK)
    return Errorf("sqlite cannot take the write lock on %s: %w", shown, sqliteErr(conn, rc));
  // Writes the value it read: the lock is proven and nothing changes.
  int wrote = execSQL(conn, "PRAGMA user_version = " + std::to_string(version));
  // Captured before ROLLBACK, which would overwrite the connection's error message.
  Error write_err = wrote == SQLITE_OK ? Error() : sqliteErr(conn, wrote);
  int rolled = execSQL(conn, "ROLLBACK");
  if (write_err) return Errorf("sqlite cannot write %s: %w", shown, write_err);
  if (rolled != SQLITE_OK) return Errorf("sqlite cannot write %s: %w", shown, sqliteErr(conn, rolled));
  return Error();
}

// Runs the exclusive probe, then the shared one. A busy result from the first only means another
// connection is using the database, so the shared probe decides, waiting up to kBusyTimeoutMS for
// locks. Any other failure is final. The shared probe also runs after an exclusive success; the
// first connection is closed by then, so its lock is not in the way.
Error precheckTenantDB(const base::Context& ctx, const std::string& path) {
  auto abs = absolutePath(path);
  if (!abs) return abs.error();
  Error first = probeTenantDB(ctx, path, *abs, true);
  if (first) {
    auto* sq = base::As<store::SqliteError>(first);
    if (sq == nullptr || (sq->extended_code() & 0xff) != SQLITE_BUSY) return first;
  }
  return probeTenantDB(ctx, path, *abs, false);
}

// The main store comes first with an empty tenant id, which the other methods use to tell it from
// tenants.
Result<std::vector<downgradeStore>> downgradeBackup::stores() const {
  std::vector<downgradeStore> out = {{"--db", "", dbPath, backupsDir}};
  if (tenantRoot.empty()) return out;
  if (auto root = classifyEntry(tenantRoot); !root) {
    return Fail(Errorf(
        "pinned downgrade REFUSED: the tenant root %s cannot be checked, so the stores the mandatory pre-downgrade "
        "backup must cover are unknown: %v. Nothing was replaced.",
        tenantRoot, root.error()));
  }
  std::vector<std::string> names;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(tenantRoot, ec);
    // A failed increment also ends the loop, so ec is checked afterwards to keep a partial listing
    // from passing as complete. A tenant root that does not exist is refused there too.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) {
      return Fail(Errorf(
          "pinned downgrade REFUSED: the tenant root %s cannot be listed, so the stores the mandatory pre-downgrade "
          "backup must cover are unknown: %v. Nothing was replaced.",
          tenantRoot, base::MakePathError("open", tenantRoot, ec.value())));
    }
  }
  std::vector<std::string> tenants;
  for (const std::string& name : names) {
    const std::string path = base::JoinPath({tenantRoot, name});
    auto entry = classifyEntry(path);
    if (!entry) return Fail(refusedFor(path, entry.error()));
    // Stray files, and entries removed since the listing, are not tenants.
    if (!entry->exists || !S_ISDIR(entry->info.st_mode)) continue;
    const std::string db = base::JoinPath({path, "zelto.db"});
    auto file = classifyEntry(db);
    if (!file) return Fail(refusedFor(db, file.error()));
    if (!file->exists) continue;
    if (!S_ISREG(file->info.st_mode)) return Fail(refusedFor(db, notRegular(file->info)));
    auto sides = sqliteSidecars(db);
    if (!sides) return Fail(refusedFor(db, sides.error()));
    for (const std::string& side : *sides) {
      auto c = classifyEntry(side);
      if (!c) return Fail(refusedFor(side, c.error()));
      if (c->exists && !S_ISREG(c->info.st_mode)) return Fail(refusedFor(side, notRegular(c->info)));
    }
    tenants.push_back(name);
  }
  // Directory order is unspecified; sorting makes the backup order and the store named first in an
  // error repeatable.
  std::sort(tenants.begin(), tenants.end());
  for (const std::string& id : tenants) {
    // A tenant whose id yields no backup directory stays in the list with an empty dir, so that
    // precheck refuses it by name instead of it vanishing.
    auto dir = store::TenantBackupDir(backupsDir, id);
    out.push_back({"tenant " + id, id, base::JoinPath({tenantRoot, id, "zelto.db"}), dir ? *dir : std::string()});
  }
  return out;
}

Error downgradeBackup::precheck(const base::Context& ctx, const downgradeStore& s) const {
  if (s.dir.empty()) return noBackupDir(backupsDir, s.tenant);
  auto abs = absolutePath(s.dir);
  if (!abs) return abs.error();
  if (auto r = base::MkdirAll(*abs, 0700); !r) return r.error();
  // mkstemp writes the chosen name back into tmpl, which is what unlink and the error messages
  // then use.
  std::string tmpl = base::JoinPath({*abs, ".pre-downgrade-write-check-XXXXXX"});
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return Errorf("the backup directory %s is not writable: %v", *abs, base::MakePathError("open", tmpl, errno));
  }
  ::close(fd);
  if (::unlink(tmpl.c_str()) != 0) return base::MakePathError("remove", tmpl, errno);
  // The main store is not probed, since backupOne snapshots it through the already open db handle.
  if (!s.tenant.empty()) return precheckTenantDB(ctx, s.dbPath);
  return Error();
}

base::Result<> downgradeBackup::backupOne(const base::Context& ctx, const std::string& name,
                                          const downgradeStore& s) const {
  if (s.dir.empty()) return base::Fail(noBackupDir(backupsDir, s.tenant));
  if (s.tenant.empty()) {
    auto r = store::BackupAs(*db, ctx, s.dir, name);
    if (!r) return base::Fail(r.error());
    return {};
  }
  auto opened = openStore ? openStore(s.dbPath) : store::Store::Open(s.dbPath);
  if (!opened) return base::Fail(opened.error());
  auto snap = store::BackupAs(**opened, ctx, s.dir, name);
  // Closed before either result is looked at, so a failed snapshot does not leave the store open.
  // The snapshot error wins, but a failed close alone also fails the backup.
  auto closed = closeStore ? closeStore(**opened) : (*opened)->Close();
  if (!snap) return base::Fail(snap.error());
  if (!closed) return base::Fail(closed.error());
  return {};
}

Error downgradeBackup::check(const std::string& name) const {
  // Lists the stores afresh instead of reusing the list from run, so a tenant that appeared during
  // the backups is reported as having no snapshot.
  auto list = stores();
  if (!list) return list.error();
  std::vector<std::string> failing;
  std::string first;
  for (const downgradeStore& s : *list) {
    Error why;
    if (s.dir.empty()) {
      why = base::NewError("it has no backup directory");
    } else if (auto v = store::VerifySnapshot(base::JoinPath({s.dir, name})); !v) {
      why = v.error();
    }
    if (!why) continue;
    // Only the first failure is explained; later ones are named by label. With tenants a and c
    // failing out of four stores, the text gives a's reason, "2 of 4", then "Also failing: tenant
    // c."
    if (failing.empty()) first = base::Sprintf("%s is missing or failed verification (%v)", s.label, why);
    failing.push_back(s.label);
  }
  if (failing.empty()) return Error();
  const int64_t passed = static_cast<int64_t>(list->size() - failing.size());
  std::string text =
      base::Sprintf("pinned downgrade REFUSED: the pre-downgrade backup of %s; %d of %d stores are backed up.", first,
                    passed, static_cast<int64_t>(list->size()));
  if (failing.size() > 1) {
    std::vector<std::string> others(failing.begin() + 1, failing.end());
    text += " Also failing: " + base::JoinStrings(others, ", ") + ".";
  }
  return base::NewError(text + " Nothing was replaced.");
}

// A light check after the prune: the contents were already verified, so only presence, type and
// size are tested. lstat makes a symlink under the snapshot name fail.
Error downgradeBackup::checkPresent(const std::vector<downgradeStore>& list, const std::string& name) const {
  for (const downgradeStore& s : list) {
    const std::string path = base::JoinPath({s.dir, name});
    struct stat st;
    Error why;
    if (::lstat(path.c_str(), &st) != 0) {
      why = base::MakePathError("lstat", path, errno);
    } else if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      why = base::NewError("it is not a non-empty regular file");
    }
    if (why) {
      return Errorf(
          "pinned downgrade REFUSED: after the pre-downgrade prune, the pre-downgrade backup of %s is gone (%v). "
          "Nothing was replaced.",
          s.label, why);
    }
  }
  return Error();
}

base::Result<> downgradeBackup::run(const base::Context& ctx, int64_t running, int64_t target) const {
  const int64_t seconds =
      now ? now()
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Computed once, so every store's snapshot has the same file name and the later checks can find
  // it in each directory.
  const std::string name = store::PreDowngradeName(running, target, seconds);
  auto list = stores();
  if (!list) return base::Fail(list.error());
  auto refused = [](const downgradeStore& s, const Error& err) {
    return Errorf(
        "pinned downgrade REFUSED: the mandatory pre-downgrade backup of %s failed: %v. Nothing was replaced.",
        s.dbPath, err);
  };
  // A separate pass, so a problem with the last store is found before the first snapshot is
  // written.
  for (const downgradeStore& s : *list) {
    if (Error e = precheck(ctx, s)) return base::Fail(refused(s, e));
  }
  for (const downgradeStore& s : *list) {
    if (auto backed = backupOne(ctx, name, s); !backed) return base::Fail(refused(s, backed.error()));
  }
  if (afterBackups) afterBackups(name);
  if (Error e = check(name)) return base::Fail(e);
  for (const downgradeStore& s : *list) {
    // Leftover old snapshots do not endanger the downgrade, so this is logged if logf is set and
    // the loop goes on.
    if (auto r = store::PrunePreDowngrade(s.dir, kKeep, name); !r && logf) {
      logf(base::Sprintf("update: pre-downgrade snapshots of %s could not be pruned to the newest %d: %v", s.label,
                         kKeep, r.error()));
    }
  }
  if (afterPrune) afterPrune(name);
  if (Error e = checkPresent(*list, name)) return base::Fail(e);
  return {};
}

}  // namespace zk::coordinator
