#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>

#include "api/auth_internal.h"
#include "api/backup_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "store/backups.h"
#include "store/store.h"

namespace zk::api {

namespace json = base::json;

namespace {

// The directory of this request's snapshots: in multi-tenant mode, the
// tenant's own one under the backups directory.
struct snapshotDir {
  std::string dir;
  std::optional<std::string> tenant;
};

base::Result<snapshotDir> backupDir(const Server& s, const Request& r) {
  if (!r.TenantStore) return snapshotDir{s.Options().BackupsDir, std::nullopt};
  auto dir = zk::store::TenantBackupDir(s.Options().BackupsDir, r.TenantID);
  if (!dir) return base::Fail(dir.error());
  return snapshotDir{*dir, r.TenantID};
}

// text as the caller may read it: a tenant is told the backups directory by
// its last element, never where it is on the host; the operator of a single
// host reads it whole.
std::string hostPathsCut(const Server& s, const snapshotDir& d, std::string text) {
  if (!d.tenant) return text;
  const std::string& root = s.Options().BackupsDir;
  const std::string shown = base::BasePath(root);
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(root, ec).string();
  for (const std::string& host : {ec ? std::string() : absolute, root}) {
    if (host.empty() || host == shown) continue;
    for (std::size_t at = text.find(host); at != std::string::npos; at = text.find(host, at + shown.size())) {
      text.replace(at, host.size(), shown);
    }
  }
  return text;
}

void writeBackupFailure(const Server& s, const snapshotDir& d, Response& w, const base::Error& err) {
  const backupClass c = backupFailure(err);
  writeJSONObject(w, c.status, [&](json::ObjectWriter& o) {
    o.Field("error", hostPathsCut(s, d, err.Message())).Field("class", c.word);
  });
}

// To the nearest second, halves away from zero.
std::chrono::seconds roundedToSeconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  return std::chrono::seconds(ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000));
}

}  // namespace

backupClass backupFailure(const base::Error& err) {
  if (base::Is(err, zk::store::ErrBackupExists())) return {409, "exists"};
  if (base::Is(err, zk::store::ErrBackupWriteFailed())) return {507, "write"};
  if (base::Is(err, zk::store::ErrBackupUnverified())) return {500, "unverified"};
  if (base::Is(err, zk::store::ErrBackupDirUnusable())) return {500, "dir"};
  if (base::Is(err, zk::store::ErrBackupStale())) return {503, "stale"};
  return {500, "error"};
}

void backup(Server& s, Request& r, Response& w) {
  int64_t keep = s.Options().BackupKeep;
  if (const std::string given = r.Query("keep"); !given.empty()) {
    // A user could switch pruning off and fill the disk.
    if (!callerIsAdmin(s, r)) {
      writeError(w, 403, "changing backup retention needs an admin token");
      return;
    }
    auto n = base::Atoi(given);
    if (!n) {
      writeError(w, 400, "keep must be an integer");
      return;
    }
    // A request lengthens retention or switches pruning off, never shortens it.
    if (*n <= 0) {
      keep = 0;
    } else if (keep > 0 && keep < *n) {
      keep = *n;
    }
  }
  auto dir = backupDir(s, r);
  if (!dir) {
    writeBackupFailure(s, snapshotDir{"", r.TenantID}, w, dir.error());
    return;
  }
  // A user's snapshots are kept apart from the operator's: retention never
  // prunes one maker's for the other's.
  const auto maker = callerIsAdmin(s, r) ? zk::store::SnapshotMaker::Admin : zk::store::SnapshotMaker::User;
  auto path =
      zk::store::Backup(*s.StoreFor(r), r.ctx, dir->dir, static_cast<int>(std::min<int64_t>(keep, INT_MAX)), maker);
  if (!path) {
    writeBackupFailure(s, *dir, w, path.error());
    return;
  }
  struct stat st;
  const bool sized = ::stat(path->c_str(), &st) == 0;
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    // A tenant's snapshot by its name: where the host keeps it is not the
    // tenant's to know.
    o.Field("path", dir->tenant ? base::BasePath(*path) : *path).Field("class", std::string("ok"));
    if (sized) o.Field("bytes", static_cast<int64_t>(st.st_size));
  });
}

void backupStatus(Server& s, Request& r, Response& w) {
  std::chrono::nanoseconds limit{0};
  if (const std::string given = r.Query("max_age"); !given.empty()) {
    auto d = base::ParseDuration(given);
    if (!d) {
      writeError(w, 400, "max_age must be a duration such as 26h: " + d.error().Message());
      return;
    }
    limit = *d;
  }
  auto dir = backupDir(s, r);
  if (!dir) {
    writeBackupFailure(s, snapshotDir{"", r.TenantID}, w, dir.error());
    return;
  }
  auto [newest, err] = zk::store::BackupStatus(dir->dir, limit);
  const bool found = newest != std::chrono::system_clock::time_point{};
  const backupClass c = err ? backupFailure(err) : backupClass{200, "ok"};
  writeJSONObject(w, c.status, [&](json::ObjectWriter& o) {
    o.Field("dir", hostPathsCut(s, *dir, dir->dir)).Field("max_age", base::FormatDuration(limit));
    if (dir->tenant) o.Field("tenant", *dir->tenant);
    if (found) {
      o.Field("newest",
              base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(newest.time_since_epoch()).count()));
      o.Field("age", base::FormatDuration(roundedToSeconds(std::chrono::system_clock::now() - newest)));
    }
    if (err) o.Field("error", hostPathsCut(s, *dir, err.Message()));
    o.Field("class", c.word);
  });
}

}  // namespace zk::api
