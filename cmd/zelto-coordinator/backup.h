// The snapshot every store gets before the coordinator's executable is
// replaced by a build that is not above the running one. It refuses
// whenever it cannot show that a store is covered; it never skips a store it
// is unsure about.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace zk::coordinator {

// One store to back up.
struct downgradeStore {
  std::string label;   // "--db", or "tenant <id>"
  std::string tenant;  // "" for the coordinator's own store
  std::string dbPath;
  std::string dir;  // "" when the tenant id is not one path component
};

// The result of looking at a path: the entry (a symbolic link's target) and
// whether there is one.
struct entryClass {
  struct stat info {};
  bool exists = false;
};

class downgradeBackup {
 public:
  store::Store* db = nullptr;  // the coordinator's own store
  std::string dbPath;          // --db as passed
  std::string backupsDir;
  std::string tenantRoot;  // "" in single-tenant mode
  std::function<void(const std::string&)> logf;

  // Replaceable so that each step can be watched from outside.
  std::function<int64_t()> now;  // Unix seconds; the wall clock when unset
  std::function<base::Result<std::unique_ptr<store::Store>>(const std::string&)> openStore;
  std::function<base::Result<>(store::Store&)> closeStore;
  std::function<void(const std::string&)> afterBackups;  // with the snapshot name
  std::function<void(const std::string&)> afterPrune;

  static constexpr int kKeep = 3;

  // The hook before a replacement; success means every store has a verified
  // snapshot.
  base::Result<> run(const base::Context& ctx, int64_t running, int64_t target) const;

  base::Result<std::vector<downgradeStore>> stores() const;
  base::Error precheck(const base::Context& ctx, const downgradeStore& s) const;
  base::Result<> backupOne(const base::Context& ctx, const std::string& name, const downgradeStore& s) const;
  base::Error check(const std::string& name) const;
  base::Error checkPresent(const std::vector<downgradeStore>& list, const std::string& name) const;
};

base::Result<entryClass> classifyEntry(const std::string& path);
// path with every link resolved, then "-wal", "-shm" and "-journal".
base::Result<std::array<std::string, 3>> sqliteSidecars(const std::string& path);
// An exclusive probe that does not wait, then (when it passed or found the
// database busy) a normal one that waits up to 5 s.
base::Error precheckTenantDB(const base::Context& ctx, const std::string& path);
// Opens the existing file read-write and rewrites its user version inside a
// rolled-back transaction. Its errors wrap a store::SqliteError.
base::Error probeTenantDB(const base::Context& ctx, const std::string& shown, const std::string& abs, bool exclusive);

}  // namespace zk::coordinator
