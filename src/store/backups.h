// Database snapshots: written beside their final name, promoted by a hard
// link that never replaces a file, verified, then pruned.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"

namespace zk::store {

const Error& ErrBackupExists();       // "backup destination already exists"
const Error& ErrBackupDirUnusable();  // "backup directory unusable"
const Error& ErrBackupWriteFailed();  // "backup write failed"
const Error& ErrBackupUnverified();   // "backup reported success but could not be verified"
const Error& ErrBackupStale();        // "newest backup is stale"

// Who asked for a snapshot. Retention counts each maker's snapshots apart
// (a user's are named "zelto-user-…"), so one never prunes the other's.
enum class SnapshotMaker { Admin, User };

// A verified snapshot under a fresh name, then the maker's snapshots pruned
// to keep (0: no pruning); returns its absolute path.
Result<std::string> Backup(Store& s, const base::Context& ctx, const std::string& dir, int keep,
                           SnapshotMaker maker = SnapshotMaker::Admin);
// A verified snapshot under the caller's name; never prunes.
Result<std::string> BackupAs(Store& s, const base::Context& ctx, const std::string& dir, std::string_view name);

// root joined with the tenant id, which must be one path component.
Result<std::string> TenantBackupDir(std::string_view root, std::string_view tenant);
// The modification time of the newest regular snapshot; it also comes
// beside the error when that snapshot is older than max_age (0: no limit).
base::WithError<std::chrono::system_clock::time_point> BackupStatus(const std::string& dir,
                                                                    std::chrono::nanoseconds max_age);
// "pre-downgrade-<from or unknown>-to-<to>-<unix>-<id>.db".
std::string PreDowngradeName(int64_t from_build, int64_t to_build, int64_t unix_seconds, std::string_view id);
// The same with a new record identifier as the id.
std::string PreDowngradeName(int64_t from_build, int64_t to_build, int64_t unix_seconds);
// The check every snapshot passes before it counts as written: the file
// opens as a database whose integrity_check reads "ok".
Result<> VerifySnapshot(const std::string& path);
// Keeps the newest keep pre-downgrade snapshots, just_written counting as one.
Result<> PrunePreDowngrade(const std::string& dir, int keep, std::string_view just_written);

}  // namespace zk::store
