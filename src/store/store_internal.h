// Internals shared by the store package's .cpp files: the handle's
// connection, locks, key, blob directory and clock, identifiers and the
// schema. Not part of the package's surface.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/digest.h"
#include "base/error.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

using base::LowerHex;
using base::Sha256Hex;

// ---- the handle's private parts ----

// Locks: claimMu, then auditMu, then the connection. Nothing takes them in
// another order.
struct StoreAccess {
  static Db& DB(Store& s) { return *s.db_; }
  static std::mutex& ClaimMu(Store& s) { return s.claim_mu_; }
  static std::mutex& AuditMu(Store& s) { return s.audit_mu_; }
  static const std::string& BlobDir(const Store& s) { return s.blob_dir_; }
  static const std::string& SecretKey(const Store& s) { return s.secret_key_; }
  static bool& AuditSealed(Store& s) { return s.audit_sealed_; }
  static bool AuditSealed(const Store& s) { return s.audit_sealed_; }
  static Store::auditOutside& AuditOutside(const Store& s) { return s.audit_outside_; }
  static const base::Clock& Clock(const Store& s) { return *s.clock_; }
  static std::atomic<uint64_t>& DefinitionStamp(Store& s) { return s.definition_stamp_; }
  static AuthCache& Auth(Store& s) { return *s.auth_cache_; }
};
inline Db& db(Store& s) { return StoreAccess::DB(s); }
// Serialises claiming, so that no two claims judge the same queue.
inline std::mutex& claimMu(Store& s) { return StoreAccess::ClaimMu(s); }
// Serialises audit appends, so that each row chains to the one before.
inline std::mutex& auditMu(Store& s) { return StoreAccess::AuditMu(s); }
inline const std::string& blobDir(const Store& s) { return StoreAccess::BlobDir(s); }
inline const std::string& secretKey(const Store& s) { return StoreAccess::SecretKey(s); }
inline bool auditSealed(const Store& s) { return StoreAccess::AuditSealed(s); }
// Bumped by each committed pipeline definition write or delete.
inline std::atomic<uint64_t>& definitionStamp(Store& s) { return StoreAccess::DefinitionStamp(s); }

// A new record identifier: 16 lower-case hex characters from 8 secure random
// bytes. A failing random source aborts the process.
std::string genID();

// The current time in whole Unix seconds, from the store's clock.
inline int64_t unixNow(const Store& s) { return s.NowUnix(); }

// The embedded schema script (schema.cpp).
extern const char* const kSchemaSQL;

}  // namespace zk::store
