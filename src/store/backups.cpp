// Database snapshots: written beside their final name, promoted by a hard
// link that never replaces a file, verified, then pruned.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope.h"
#include "store/backups.h"
#include "store/store_internal.h"
#include "store/vocab_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// Most failures below lead with one of these through %w and add the cause as text through %v. A
// failed checkpoint, lstat or prune wraps only its own cause.
ZK_FIXED_ERROR(ErrBackupExists, "backup destination already exists")
ZK_FIXED_ERROR(ErrBackupDirUnusable, "backup directory unusable")
ZK_FIXED_ERROR(ErrBackupWriteFailed, "backup write failed")
ZK_FIXED_ERROR(ErrBackupUnverified, "backup reported success but could not be verified")
ZK_FIXED_ERROR(ErrBackupStale, "newest backup is stale")

namespace {

// The two prefixes keep the prunes apart: pruneBackups looks only at names with this one,
// PrunePreDowngrade only at names with kPreDowngradePrefix, and no name can start with both.
constexpr std::string_view kSnapshotPrefix = "zelto-";
// The class word of a user's snapshots, after kSnapshotPrefix.
constexpr std::string_view kUserClass = "user";
constexpr std::string_view kPreDowngradePrefix = "pre-downgrade-";

struct dirEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of dir, symbolic links not followed.
Result<std::vector<dirEntry>> readDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(base::MakePathError("open", dir, ec.value()));
  std::vector<dirEntry> out;
  // A failed increment turns the iterator into the end iterator, so the loop stops and ec must be
  // checked after it; otherwise a partial listing would pass as complete.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    auto type = it->symlink_status(sec).type();
    out.push_back({it->path().filename().string(), type == std::filesystem::file_type::directory});
  }
  if (ec) return Fail(base::MakePathError("readdirent", dir, ec.value()));
  return out;
}

// A file still being written ends in ".db.partial", so it is neither counted as a snapshot nor
// pruned.
bool isSnapshotName(const dirEntry& e, std::string_view prefix) {
  return !e.is_dir && e.name.starts_with(prefix) && e.name.ends_with(".db");
}

// The directory need not exist yet: takeSnapshot resolves the path first and creates it
// afterwards.
Result<std::string> absoluteDir(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return Fail(base::MakePathError("abs", dir, ec.value()));
  return base::CleanPath(abs.string());
}

// Removes path; a file that is already gone is no failure.
Result<> removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::MakePathError("remove", path, errno));
  return {};
}

// Creates path (or finds it) with mode 0600, leaving any content as it is.
Result<> ownerOnlyEmptyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::MakePathError("open", path, errno));
  Error err;
  // The mode given to open is narrowed by the umask and ignored for a file that already exists;
  // fchmod sets exactly 0600 in both cases. The error is built before close can change errno.
  if (::fchmod(fd, 0600) != 0) err = base::MakePathError("chmod", path, errno);
  ::close(fd);
  if (err) return Fail(err);
  return {};
}

// Whether a snapshot's name is of maker's class.
bool madeBy(const dirEntry& e, SnapshotMaker maker) {
  // The closing dash is part of the test: "zelto-user-1.db" is a user's, "zelto-users.db" is not.
  // Every other name counts as the other class.
  const bool user = e.name.starts_with(std::string(kSnapshotPrefix) + std::string(kUserClass) + "-");
  return user == (maker == SnapshotMaker::User);
}

// Removes the oldest snapshots of one maker's class until keep remain, so one class never pushes
// out the other. Keep must be positive, as Backup ensures; 0 would remove the whole class.
Result<> pruneBackups(const std::string& dir, int keep, SnapshotMaker maker) {
  auto entries = readDir(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (isSnapshotName(e, kSnapshotPrefix) && madeBy(e, maker)) names.push_back(e.name);
  if (names.size() <= static_cast<size_t>(keep)) return {};
  // The names carry a ten-digit Unix time: byte order is oldest first.
  std::sort(names.begin(), names.end());
  // With five names and keep 3, indexes 0 and 1 go. The first unlink that fails ends the prune and
  // leaves the rest in place.
  for (size_t i = 0; i + keep < names.size(); ++i) {
    if (::unlink(base::JoinPath({dir, names[i]}).c_str()) != 0)
      return Fail(base::MakePathError("remove", base::JoinPath({dir, names[i]}), errno));
  }
  return {};
}

}  // namespace

Result<std::string> TenantBackupDir(std::string_view root, std::string_view tenant) {
  // The explicit length 3 puts the NUL byte into the searched set; without it the literal would
  // end before the NUL.
  if (tenant.empty() || tenant == "." || tenant == ".." ||
      tenant.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return Fail(Errorf("%w: tenant id %q is not a single path component", ErrBackupDirUnusable(), tenant));
  return base::JoinPath({root, tenant});
}

// Builds 12 to 9 at 1700000000 with id "ab" give "pre-downgrade-12-to-9-1700000000-ab.db"; a
// from_build of 0 or less reads "unknown". PrunePreDowngrade takes the time from the next-to-last
// dash-separated part, so the id must hold no dash and the order of the fields must stay.
std::string PreDowngradeName(int64_t from_build, int64_t to_build, int64_t unix_seconds, std::string_view id) {
  std::string from = from_build > 0 ? std::to_string(from_build) : "unknown";
  return base::Sprintf("%s%s-to-%d-%d-%s.db", kPreDowngradePrefix, from, to_build, unix_seconds, id);
}

std::string PreDowngradeName(int64_t from_build, int64_t to_build, int64_t unix_seconds) {
  return PreDowngradeName(from_build, to_build, unix_seconds, genID());
}

Result<> VerifySnapshot(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Errorf("%w: %s is missing", ErrBackupUnverified(), path));
    return Fail(Errorf("%w: %s: %v", ErrBackupUnverified(), path, base::MakePathError("stat", path, errno)));
  }
  // SQLite opens a 0-byte file as a valid empty database and integrity_check would answer "ok", so
  // the size has to be tested first.
  if (st.st_size == 0) return Fail(Errorf("%w: %s is 0 bytes", ErrBackupUnverified(), path));

  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  // A failed open usually still yields a handle that must be closed, so the guard stands before
  // the check of rc. Closing a null handle does nothing.
  const base::ScopeGuard guard([conn] { sqlite3_close_v2(conn); });
  if (rc != SQLITE_OK)
    return Fail(Errorf("%w: %s will not open: %v", ErrBackupUnverified(), path,
                       conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc)));
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &stmt, nullptr);
  std::string result;
  if (rc == SQLITE_OK) {
    // A sound database gives the single row "ok"; otherwise the rows describe problems, and the
    // first is enough to fail and to report.
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
    }
  }
  // Copied before sqlite3_finalize, which may change the connection's last error.
  std::string run_err = (rc == SQLITE_ROW) ? "" : sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW)
    return Fail(Errorf("%w: %s integrity_check failed to run: %v", ErrBackupUnverified(), path, run_err));
  if (result != "ok") return Fail(Errorf("%w: %s integrity_check reported %q", ErrBackupUnverified(), path, result));
  return {};
}

namespace {

// The steps Backup and BackupAs share; returns the verified snapshot's
// absolute path.
Result<std::string> takeSnapshot(Db& db, const base::Context& ctx, const std::string& dir, const std::string& name) {
  // The order matters: the copy is completed under a temporary name, linked to its final one, and
  // only then verified, so a file named dest is never half written.
  auto abs = absoluteDir(dir);
  if (!abs) return Fail(Errorf("%w: %q: %v", ErrBackupDirUnusable(), dir, abs.error()));
  // A snapshot is the whole database, secrets included: owner-only, as the
  // database itself.
  if (auto r = base::MkdirAll(*abs, 0700); !r)
    return Fail(Errorf("%w: %s: %v", ErrBackupDirUnusable(), *abs, r.error()));
  // The context is consulted only here; a cancellation after this point does not stop the
  // snapshot.
  if (Error e = ctx.Err()) return Fail(Errorf("wal checkpoint: %w", e));
  // The row this returns is not examined, so a checkpoint held up by readers does not fail the
  // backup. VACUUM INTO reads committed pages still in the WAL as well.
  if (auto r = db.Query("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return Fail(Errorf("wal checkpoint: %w", r.error()));

  std::string dest = base::JoinPath({*abs, name});
  struct stat st;
  // lstat makes even a dangling symbolic link count as taken. This early test spares writing a
  // whole copy in vain; the link call below is what decides.
  if (::lstat(dest.c_str(), &st) == 0) return Fail(Errorf("%w: %s", ErrBackupExists(), dest));
  if (errno != ENOENT)
    return Fail(Errorf("backup destination %s: %w", dest, base::MakePathError("lstat", dest, errno)));

  // The path travels as a bound parameter, never inside the SQL text.
  std::string partial = dest + ".partial";
  // SQLite would create the file readable by all; VACUUM INTO fills an
  // empty one it finds, keeping its mode.
  if (auto made = ownerOnlyEmptyFile(partial); !made) {
    return Fail(Errorf("%w: %s: %v", ErrBackupWriteFailed(), dest, made.error()));
  }
  // VACUUM INTO refuses a file that has content, so a leftover partial of the same name fails this
  // run and is removed by the branch below.
  if (auto r = db.Exec("VACUUM INTO ?", {partial}); !r) {
    if (auto rm = removeIfPresent(partial); !rm)
      return Fail(Errorf("%w: %s: %v (and the partial file %s could not be removed: %v)", ErrBackupWriteFailed(), dest,
                         r.error(), partial, rm.error()));
    return Fail(Errorf("%w: %s: %v", ErrBackupWriteFailed(), dest, r.error()));
  }

  // link(2) fails rather than replace a file that appeared meanwhile.
  if (::link(partial.c_str(), dest.c_str()) != 0) {
    // Saved at once, because the unlink below may overwrite errno.
    int link_errno = errno;
    Error link_err = base::MakePathError("link", partial + " " + dest, link_errno);
    if (auto rm = removeIfPresent(partial); !rm)
      return Fail(Errorf("%w: %s: %v (and the partial file %s could not be removed: %v)", ErrBackupWriteFailed(), dest,
                         link_err, partial, rm.error()));
    // The same error kind as from the early lstat, so callers see one answer for a taken name
    // whenever it was taken.
    if (link_errno == EEXIST)
      return Fail(
          Errorf("%w: %s: taken by something else while this run was writing its snapshot", ErrBackupExists(), dest));
    return Fail(Errorf("%w: %s: could not promote the completed snapshot: %v", ErrBackupWriteFailed(), dest, link_err));
  }
  // Both names now refer to one file, so dropping the partial leaves dest intact. If the unlink
  // fails, dest stays on disk although an error is returned.
  if (auto rm = removeIfPresent(partial); !rm)
    return Fail(Errorf("%w: %s: snapshot written but %s could not be unlinked: %v", ErrBackupWriteFailed(), dest,
                       partial, rm.error()));

  // A snapshot that fails verification stays for inspection.
  if (auto v = VerifySnapshot(dest); !v) return Fail(v.error());
  return dest;
}

}  // namespace

// Prunes only after the new snapshot is verified, so a failed run costs no older one. The new file
// counts toward keep, and a keep of 0 or less prunes nothing. When pruning fails the caller gets
// an error, but the snapshot remains.
Result<std::string> Backup(Store& s, const base::Context& ctx, const std::string& dir, int keep, SnapshotMaker maker) {
  auto dest = takeSnapshot(
      db(s), ctx, dir, snapshotFileName(unixNow(s), maker == SnapshotMaker::User ? kUserClass : std::string_view()));
  if (!dest) return Fail(dest.error());
  if (keep > 0) {
    if (auto r = pruneBackups(base::DirPath(*dest), keep, maker); !r)
      return Fail(Errorf("prune backups: %w", r.error()));
  }
  return dest;
}

Result<std::string> BackupAs(Store& s, const base::Context& ctx, const std::string& dir, std::string_view name) {
  // Refuses drive-style names such as "C:x.db". The cast is needed because isalpha is undefined
  // for negative char values.
  bool volume = name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || volume ||
      base::BasePath(name) != name || !name.ends_with(".db"))
    return Fail(Errorf("%w: snapshot name %q is not one file name ending .db", ErrBackupDirUnusable(), name));
  return takeSnapshot(db(s), ctx, dir, std::string(name));
}

// Judges age by modification time, not by the time in the name, and counts both makers' snapshots
// but no pre-downgrade ones. A snapshot that is too old comes back with its time and the error
// together; the other failures carry a default time. A max_age of 0 or less skips the age test but
// still requires one snapshot.
base::WithError<std::chrono::system_clock::time_point> BackupStatus(const std::string& dir,
                                                                    std::chrono::nanoseconds max_age) {
  using clock = std::chrono::system_clock;
  auto abs = absoluteDir(dir);
  if (!abs) return {{}, Errorf("%w: %q: %v", ErrBackupStale(), dir, abs.error())};
  auto entries = readDir(*abs);
  if (!entries) return {{}, Errorf("%w: %s is unreadable: %v", ErrBackupStale(), *abs, entries.error())};

  std::optional<clock::time_point> newest;
  for (const auto& e : *entries) {
    if (!isSnapshotName(e, kSnapshotPrefix)) continue;
    struct stat st;
    // A file may vanish between the listing and this call, for instance through a prune; it is
    // passed over.
    if (::lstat(base::JoinPath({*abs, e.name}).c_str(), &st) != 0) continue;
    auto t = clock::time_point(std::chrono::duration_cast<clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (!newest || t > *newest) newest = t;
  }
  if (!newest) return {{}, Errorf("%w: %s holds no %s*.db snapshot at all", ErrBackupStale(), *abs, kSnapshotPrefix)};

  if (max_age.count() > 0) {
    auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - *newest);
    if (age > max_age) {
      // Rounded to whole seconds, halves away from zero.
      int64_t ns = age.count();
      // Only the message is rounded; the comparison used the exact age. At 90.4 s against a limit
      // of 90 s the snapshot is stale, yet its age reads as 90 s.
      int64_t secs = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
      int64_t newest_unix = std::chrono::floor<std::chrono::seconds>(newest->time_since_epoch()).count();
      return {*newest, Errorf("%w: newest is %s old (%s), limit %s", ErrBackupStale(),
                              base::FormatDuration(std::chrono::seconds(secs)), base::FormatRFC3339(newest_unix),
                              base::FormatDuration(max_age))};
    }
  }
  return {*newest, Error()};
}

// Keeps the newest keep pre-downgrade snapshots by the time in their names. The one just written
// is never a candidate for removal, even if its time sorts as oldest, but it takes one of the
// places.
Result<> PrunePreDowngrade(const std::string& dir, int keep, std::string_view just_written) {
  if (keep <= 0) return {};
  auto entries = readDir(dir);
  if (!entries) return Fail(entries.error());
  // A caller may pass the path it wrote; only its name is compared.
  std::string written = just_written.empty() ? "" : base::BasePath(just_written);
  struct candidate {
    int64_t unix_seconds;
    std::string name;
  };
  std::vector<candidate> others;
  for (const auto& e : *entries) {
    if (!isSnapshotName(e, kPreDowngradePrefix) || e.name == written) continue;
    std::string_view stem(e.name);
    // Drops ".db", which isSnapshotName has already confirmed.
    stem.remove_suffix(3);
    std::vector<std::string_view> parts;
    // "pre-downgrade-12-to-9-1700000000-ab" splits into seven parts, and the next to last is
    // 1700000000.
    for (size_t start = 0;;) {
      size_t dash = stem.find('-', start);
      parts.push_back(stem.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    // A name without a readable time keeps 0, so it sorts as oldest and goes first.
    int64_t t = 0;
    if (parts.size() >= 2) {
      if (auto n = base::Atoi(parts[parts.size() - 2])) t = *n;
    }
    others.push_back({t, e.name});
  }
  // With keep 3 and a name just written, two others may stay; without one, three may.
  size_t allowed = written.empty() ? static_cast<size_t>(keep) : static_cast<size_t>(keep - 1);
  if (others.size() <= allowed) return {};
  std::sort(others.begin(), others.end(), [](const candidate& a, const candidate& b) {
    // Names alone would sort wrongly, because the build numbers stand before the time: "12" comes
    // before "9" in byte order. The name only settles equal times.
    return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.name < b.name;
  });
  // Five others with two allowed lose indexes 0 to 2.
  for (size_t i = 0; i + allowed < others.size(); ++i) {
    std::string path = base::JoinPath({dir, others[i].name});
    if (::unlink(path.c_str()) != 0) return Fail(base::MakePathError("remove", path, errno));
  }
  return {};
}

}  // namespace zk::store
