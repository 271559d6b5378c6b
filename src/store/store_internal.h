// Internals shared by the store package's .cpp files; not part of the
// package's public surface.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/wire_names.h"
#include "base/digest.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

using base::LowerHex;
using base::Sha256Hex;

// The embedded schema script (schema.cpp).
extern const char* const kSchemaSQL;

// ---- column codecs (codecs.cpp) ----

// A StrList or JSONMap column: NULL and "" read as empty; a number is
// refused with "store: cannot scan %T into StrList".
Result<StrList> scanStrList(const Value& v);
Result<JSONMap> scanJSONMap(const Value& v);
// The string-valued members of a JSON object text; nullopt when the text is
// not a JSON object. Other members are dropped.
std::optional<JSONMap> stringMembersOfObject(std::string_view text);

// ---- package vocabularies (vocab.cpp) ----

const std::vector<std::string>& knownCapabilities();
const std::vector<std::string>& privilegedCapabilities();
// Retired capability name to its replacement.
const std::map<std::string, std::string>& retiredCapabilities();
const std::vector<std::string>& egressClassifiedCapabilities();
const std::vector<std::string>& checkKinds();
const std::vector<std::string>& checkRoutes();
// Legacy message recipient to the seat address that now receives it.
const std::map<std::string, std::string>& legacyRecipientAddresses();
const std::vector<std::string>& reportTriageStatuses();
// "zelto-<unix seconds>-<genID>.db".
std::string snapshotFileName();

// Accepted keys of a check report: an empty key set means any key.
struct keyShape {
  std::set<std::string> keys;
  std::map<std::string, keyShape> children;
  const keyShape* elem = nullptr;
};
const keyShape& checkReportKeyTree();

// ---- roles (store_open.cpp) ----

// Refuses a role RoleRank does not know.
Result<> checkRole(std::string_view role);

// ---- events (events.cpp) ----

Result<> appendEventOn(Querier& q, std::string_view kind, std::string_view task_id, std::string_view worker_id,
                       std::string_view data);
Result<LedgerEntry> scanLedger(const Row& row);

// ---- audit (audit.cpp) ----

// Appends one chained row on q; the caller holds the store's audit lock
// (and, on a transaction, commits it).
Result<> appendAuditOn(Querier& q, AuditEntry e);
std::string auditRowHash(std::string_view prev_hash, const AuditEntry& e);

// ---- pipelines (pipelines.cpp) ----

// The twelve pipeline columns in the order scanPipeline reads them.
extern const char* const kPipelineColumns;
Result<Pipeline> scanPipeline(const Row& row);
// The trimmed remainder of the first ref that starts with prefix, else "".
std::string refValue(const StrList& refs, std::string_view prefix);

// ---- result refs stored by the store (resultref_store.cpp) ----

// What completing task_id with incoming stores, read and validated inside
// the caller's transaction.
Result<std::string> resultRefForOn(Querier& q, std::string_view task_id, std::string_view incoming);

// ---- workers as messages and settings see them (presence.cpp) ----

struct workerPresence {
  std::string id;
  std::string name;
  std::string status;  // stored status, "offline" once stale
  int64_t last_heartbeat = 0;
  JSONMap metadata;
};
// Every worker in name order, with its presence-derived status.
Result<std::vector<workerPresence>> listWorkersWithPresence(Store& s, const Ctx& ctx);

// ---- secrets (secrets.cpp) ----

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// ---- settings (settings.cpp) ----

Result<std::string> encodeEnrollProfile(const EnrollProfile& p);
Result<EnrollProfile> decodeEnrollProfile(std::string_view text);

}  // namespace zk::store
