// Internals shared by the store package's .cpp files: the handle's
// connection, locks, key, blob directory and clock, identifiers and the
// schema. Not part of the package's surface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

struct AuthCache;     // store/access/tokens_internal.h
struct auditOutside;  // store/audit/anchor_internal.h

// Kept apart from store.h, so that a change here rebuilds the store's own
// files alone.
struct Store::Parts {
  explicit Parts(std::unique_ptr<Db> db);
  ~Parts();

  std::unique_ptr<Db> db;
  std::mutex claim_mu;  // held through a claim, so that no two in this process take one task
  std::mutex audit_mu;  // held through an audit append, so that each sees the chain's end
  std::string blob_dir;
  std::string secret_key;
  // Set once the chain has been sealed under the key (SealAuditChain): from
  // then on a missing tip is a break, never a chain from before the key.
  bool audit_sealed = false;
  // The chain's state kept outside the database (audit.cpp), guarded by
  // audit_mu once sealed.
  std::unique_ptr<auditOutside> audit_outside;
  std::atomic<uint64_t> definition_stamp{0};
  std::unique_ptr<AuthCache> auth_cache;
};

// Locks: claimMu, then auditMu, then the connection. Nothing takes them in
// another order.
struct StoreAccess {
  static Db& DB(Store& s) { return *s.parts_->db; }
  static std::mutex& ClaimMu(Store& s) { return s.parts_->claim_mu; }
  static std::mutex& AuditMu(Store& s) { return s.parts_->audit_mu; }
  static const std::string& BlobDir(const Store& s) { return s.parts_->blob_dir; }
  static const std::string& SecretKey(const Store& s) { return s.parts_->secret_key; }
  static bool& AuditSealed(Store& s) { return s.parts_->audit_sealed; }
  static bool AuditSealed(const Store& s) { return s.parts_->audit_sealed; }
  static auditOutside& AuditOutside(const Store& s) { return *s.parts_->audit_outside; }
  static const base::Clock& Clock(const Store& s) { return *s.clock_; }
  static std::atomic<uint64_t>& DefinitionStamp(Store& s) { return s.parts_->definition_stamp; }
  static AuthCache& Auth(Store& s) { return *s.parts_->auth_cache; }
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
