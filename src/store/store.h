// The persistence handle of one coordinator database: opening and closing,
// the blob directory, the secret key and the clock its records are stamped
// with. Every operation takes the handle, then the caller's context.
//
// The store stands on three floors.
// The ground, beside this header, includes no area: the handle's private
// parts (store_internal.h), the SQLite layer (sqlite.h), the schema
// (schema.cpp), the column codecs and the small text tests every area shares
// (codecs_internal.h), the settings, the event log and spend ledger
// (events.h), the key file beside the database with its marks and the
// sealing of secret values (secrets.h), the vocabularies, the backups and
// the one-process lock (dblock.h).
// The areas, one folder each, bottom up: each includes the ground and only
// areas listed before it, never another area's _internal.h (scripts/check-deps
// holds the order as STORE_AREAS):
//   audit/         the chained audit log and its verification; its anchor
//                  beside the key (anchor.cpp)
//   access/        accounts, tokens, capabilities and roles
//   fleet/         workers, endpoints, path claims, dispatch policy, jobs,
//                  wakes and messages
//   spend/         budgets and spend reports
//   tasks/         tasks, their files, reviews, check reports, recurring
//                  templates and retry steering
//   pipelines/     pipeline rows and definitions, dependencies, decomposition,
//                  stall recovery
//   land/          land evidence and land policies
//   projects/      projects, roadmaps, facts and reports
//   integrations/  notification targets, trackers, single sign-on, forge
//                  issue links and intake
//   claim/         which queued task a worker takes: the claim, the dry run,
//                  the direct claim, release, reaping and preemption
// The roof stands over every area: the open with every area's migrations
// (store_open.cpp) and the metrics counts (metrics.cpp).
// Each function is defined in a file its header names. Records the API also
// sends are the wire package's and are spelled wire::. Code that must run
// inside a caller's transaction takes a Querier (sqlite.h); what an area
// above needs of an area is a public name in that area's header, and an
// area's own helpers stay in its _internal.h. The connection and the locks
// are reached only through store_internal.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zk::store {

using base::Error;
using base::Result;

using base::ErrCanceled;          // "context canceled"
using base::ErrDeadlineExceeded;  // "context deadline exceeded"

// Whether err is the store itself failing rather than a refusal or a bad
// row: SQLite I/O, busy, locked, full, corrupt or not a database, a closed
// handle, or the request context ended. A loop that works row by row stops
// on these and passes over anything else.
bool IsStorageFailure(const Error& err);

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

  // The key that seals secret columns (access/secrets.h); none leaves them
  // plain and refuses to seal new ones.
  void SetSecretKey(std::string key);

  // The time by the clock the store stamps its records with.
  std::chrono::system_clock::time_point Now() const { return clock_->Now(); }
  // The same in whole Unix seconds, as records are stamped.
  int64_t NowUnix() const { return clock_->NowUnix(); }

 private:
  friend struct StoreAccess;  // store/store_internal.h
  // The connection, the locks, the key, the blob directory and the audit
  // chain's state kept beside the database (store/store_internal.h).
  struct Parts;
  Store(std::unique_ptr<Parts> parts, const base::Clock& clock);

  const base::Clock* clock_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zk::store
