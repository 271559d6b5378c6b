// The persistence handle of one coordinator database.
//
// Every record operation is a Store method taking the request context first.
// The methods are grouped by concern below; each group lives in its own .cpp
// file (store_open.cpp, events.cpp, audit.cpp, secrets.cpp, settings.cpp,
// pipelines.cpp, messages.cpp, ...). Code of the package that must run inside
// a caller's transaction takes a Querier (store/sqlite.h) instead; those
// functions are declared in store/store_internal.h.
//
// Locks: claimMu, then auditMu, then the connection. Nothing takes them in
// another order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "forge/forge.h"
#include "store/wire_names.h"

namespace zk::store {

using base::Error;
using base::Result;

class Db;

// The request context; the authenticated caller rides in its value slot
// (capabilities.h).
using Ctx = base::Context;
using base::ErrCanceled;          // "context canceled"
using base::ErrDeadlineExceeded;  // "context deadline exceeded"

// A new record identifier: 16 lower-case hex characters from 8 secure random
// bytes. A failing random source aborts the process.
std::string genID();

// The current time in whole Unix seconds, from the store's clock.
int64_t unixNow();
// Replaces the clock unixNow reads (nullptr restores the system clock). Tests.
void SetStoreClock(const base::Clock* clock);

// The key file is "secret.key" beside the database file.
std::string KeyPathFor(const std::string& db_path);
// Loads the 32-byte key at path, creating it (mode 0600, race-free) when the
// file does not exist.
Result<std::string> LoadOrCreateKey(const std::string& path);

class Store {
 public:
  // ---- open and close (store_open.cpp) ----

  // Opens (creating when absent) the database file, applies the schema and
  // the migrations in one transaction, then logs the endpoint-rate audit.
  // The returned store has no blob directory and no key yet.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Result<> Close();

  // Sets the blob directory, creating it with mode 0755.
  Result<> SetBlobDir(const std::string& dir);

  // ---- secrets at rest (secrets.cpp) ----

  void SetSecretKey(std::string key);

 private:
  friend struct StoreAccess;  // store/store_internal.h
  explicit Store(std::unique_ptr<Db> db);

  std::unique_ptr<Db> db_;
  std::mutex claim_mu_;
  std::mutex audit_mu_;
  std::string blob_dir_;
  std::string secret_key_;
  std::atomic<uint64_t> definition_stamp_{0};
};

}  // namespace zk::store
