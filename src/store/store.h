// The persistence handle of one coordinator database: opening and closing,
// the blob directory, the secret key and the clock its records are stamped
// with, and the request context.
//
// The record operations are free functions taking the handle and then the
// request context, declared by area beside their .cpp files (store/tasks.h,
// store/claim.h, store/tokens.h, ...). Code of the package that must run
// inside a caller's transaction takes a Querier (store/sqlite.h) instead and
// is declared in the area's _internal.h header, as are the area's lower-case
// helpers. The connection and the locks are reached only through
// store/store_internal.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "forge/forge.h"
#include "store/wire_names.h"

namespace zk::store {

using base::Error;
using base::Result;

class Db;
struct AuthCache;

using base::ErrCanceled;          // "context canceled"
using base::ErrDeadlineExceeded;  // "context deadline exceeded"

// Whether err is the store itself failing rather than a refusal or a bad
// row: SQLite I/O, busy, locked, full, corrupt or not a database, a closed
// handle, or the request context ended. A loop that works row by row stops
// on these and passes over anything else.
bool IsStorageFailure(const Error& err);

// The key file is "secret.key" beside the database file.
std::string KeyPathFor(const std::string& db_path);
// Why the folder dir may not hold a database and its key, in an operator's
// words; "" when it may (or when it is no folder, which opening says). It
// may not when another user may write it: a folder another user owns (root
// aside), one whose mode lets others write, a shared one such as /tmp.
std::string DataFolderRefusal(const std::string& dir);
// Loads the 32-byte key at path, creating it (mode 0600, race-free) when the
// file does not exist.
Result<std::string> LoadOrCreateKey(const std::string& path);

class Store {
 public:
  // Opens (creating when absent, mode 0600) the database file, applies the
  // schema and the migrations in one transaction, then logs the
  // endpoint-rate audit. A database that others may read is first made
  // owner-only, with a log line saying so.
  // The returned store has no blob directory and no key yet. Every time it
  // records is read from clock, which must outlive it.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const base::Clock& clock = base::SystemClock());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Result<> Close();

  // Sets the blob directory, creating it (and missing parents) with mode
  // 0700; the blobs in it are written 0600.
  Result<> SetBlobDir(const std::string& dir);

  // The key that seals secret columns (secrets.h); none leaves them plain
  // and refuses to seal new ones.
  void SetSecretKey(std::string key);

  // The time by the clock the store stamps its records with.
  std::chrono::system_clock::time_point Now() const { return clock_->Now(); }
  // The same in whole Unix seconds, as records are stamped.
  int64_t NowUnix() const { return clock_->NowUnix(); }

 private:
  friend struct StoreAccess;  // store/store_internal.h
  Store(std::unique_ptr<Db> db, const base::Clock& clock);

  std::unique_ptr<Db> db_;
  const base::Clock* clock_;
  std::mutex claim_mu_;  // held through a claim, so that no two in this process take one task
  std::mutex audit_mu_;  // held through an audit append, so that each sees the chain's end
  std::string blob_dir_;
  std::string secret_key_;
  // Set once the chain has been sealed under the key (SealAuditChain): from
  // then on a missing tip is a break, never a chain from before the key.
  bool audit_sealed_ = false;
  // The chain's state kept outside the database (audit.cpp), guarded by
  // audit_mu_ once sealed.
  struct auditOutside {
    std::string anchor_path;  // the tip file beside the key; "" until sealed, and while it is lost
    int64_t anchor_id = 0;    // the newest keyed row it names (0: none yet)
    std::string anchor_hash;
    std::size_t next_slot = 0;  // the anchor file's slot the next tip goes to
    int64_t pending_id = 0;     // a tip an append recorded, anchored once its transaction commits
    std::string pending_hash;
    std::string unverifiable;  // why the chain cannot be checked under this key
    std::string key_path;      // the key file, whose mark says a tip is kept beside it
    bool tip_kept = false;     // whether it carries that mark
    bool tip_apart = false;    // whether it says the tip file's records are sealed with their own key
    std::string tip_lost;      // why the tip beside the key, once kept, vouches for nothing now
  };
  mutable auditOutside audit_outside_;
  std::atomic<uint64_t> definition_stamp_{0};
  std::unique_ptr<AuthCache> auth_cache_;
};

// LoadOrCreateKey for the store s, which it is given, refusing a data
// folder that DataFolderRefusal refuses and a key file that another user
// owns or may write or read (never read through a symbolic link). A file
// missing beside
// a database that already holds audit rows or sealed secrets is no first
// start: the key made then carries a mark that the database's own key was
// lost, and SealAuditChain never seals that chain under it.
Result<> LoadStoreKey(Store& s, const std::string& path);

}  // namespace zk::store
