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
#include "base/error.h"
#include "forge/forge.h"
#include "store/records.h"

namespace zk::store {

using base::Error;
using base::Result;

class Db;

// The request context: an optional deadline and a cancel flag shared with
// whoever may cancel the request. A default Ctx never expires.
struct Ctx {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;

  static Ctx Background() { return Ctx{}; }
  static Ctx WithTimeout(std::chrono::steady_clock::duration d);
  // ErrCanceled or ErrDeadlineExceeded once the request is over, else nil.
  Error Err() const;
  void Cancel() const;
 private:
  // The authenticated caller; none when authentication is off or the call
  // comes from inside the coordinator (capabilities.h).
  std::shared_ptr<const Principal> principal_;
  friend Ctx WithPrincipal(const Ctx& ctx, const Principal& p);
  friend const Principal* principalOf(const Ctx& ctx);
};

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A new record identifier: 16 lower-case hex characters from 8 secure random
// bytes. A failing random source aborts the process.
std::string genID();

// The current time in whole Unix seconds, from the store's clock.
int64_t unixNow();
// Replaces the clock unixNow reads (nullptr restores the system clock). Tests.
void SetStoreClock(const base::Clock* clock);

// Role ranks: "user" 1, "runner" 2, "admin" 3, anything else 0.
int RoleRank(std::string_view role);

// The key file is "secret.key" beside the database file.
std::string KeyPathFor(const std::string& db_path);
// Loads the 32-byte key at path, creating it (mode 0600, race-free) when the
// file does not exist.
Result<std::string> LoadOrCreateKey(const std::string& path);

// Message sentinels.
const Error& ErrMalformedAddress();  // "malformed address"
const Error& ErrRoleUnheld();        // "role unheld"
const Error& ErrNotDelivered();      // "message was recorded but not delivered"
// Splits a seat address "seat:role" (exactly one colon, both sides non-empty).
Result<std::pair<std::string, std::string>> ParseAddress(std::string_view address);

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

  // ---- messages (messages.cpp) ----

  // Stores and delivers one message. The id comes back whenever the message
  // row was written, also beside an error of a later step.
  std::pair<std::string, Error> SendMessage(const Ctx& ctx, Message msg);
  // Delivers messages stored for legacy recipient names to the seats that
  // now hold those roles; existing deliveries stay. Returns the rows added.
  Result<int64_t> BackfillLegacyDeliveries(const Ctx& ctx);

  // ---- path claims (pathclaims.cpp) ----

  // The claim's time is always the store's own; an empty id or project is
  // filled in.
  Result<std::string> CreateClaim(const Ctx& ctx, const Claim& claim);
  // Oldest first; project "" lists every project.
  Result<std::vector<Claim>> ListClaims(const Ctx& ctx, std::string_view project);
  // Only the holder's own claim; anything else wraps base::ErrNoRows.
  Result<> ReleaseClaim(const Ctx& ctx, std::string_view id, std::string_view worker);

  // ---- task files and the blob store (files.cpp) ----

  // Streams content into the blob store while hashing it; a failure leaves
  // neither a temporary file nor a row.
  Result<File> PutInlineFile(const Ctx& ctx, const File& file, std::istream& content);
  Result<File> PutDirectFile(const Ctx& ctx, const File& file);
  Result<File> GetFile(const Ctx& ctx, std::string_view id);
  // The caller reads and drops the stream.
  Result<std::pair<std::unique_ptr<std::istream>, File>> OpenInlineContent(const Ctx& ctx, std::string_view id);
  // Oldest first; kind "" means every kind.
  Result<std::vector<File>> ListTaskFiles(const Ctx& ctx, std::string_view task_id, std::string_view kind);
  Result<> insertFile(const Ctx& ctx, std::string_view id, std::string_view task_id, std::string_view name,
                      std::string_view sha256, int64_t size, std::string_view mode, std::string_view src,
                      std::string_view kind);

  // ---- jobs registry and run statistics (jobs.cpp) ----

  Result<> SetJob(const Ctx& ctx, const Job& job);
  // By name; "" host or project does not filter.
  Result<std::vector<Job>> ListJobs(const Ctx& ctx, std::string_view host, std::string_view project);
  Result<> DeleteJob(const Ctx& ctx, std::string_view name);
  // In no fixed order; "" project or worker does not filter.
  Result<std::vector<WorkerStats>> StatsSince(const Ctx& ctx, std::string_view project, int64_t since,
                                              std::string_view worker);

  // ---- database backups (backups.cpp) ----

  // A verified snapshot under a fresh name, then pruned to keep (0: no
  // pruning); returns its absolute path.
  Result<std::string> Backup(const Ctx& ctx, const std::string& dir, int keep);
  // A verified snapshot under the caller's name; never prunes.
  Result<std::string> BackupAs(const Ctx& ctx, const std::string& dir, std::string_view name);

  // ---- facts, diagnostics and forge integration records (facts.cpp) ----

  Result<> SetFact(const Ctx& ctx, std::string_view project, std::string_view key, std::string_view value);
  Result<std::string> GetFact(const Ctx& ctx, std::string_view project, std::string_view key);
  // By key; project "" lists every project. A stream error comes with the
  // rows read so far.
  std::pair<std::vector<Fact>, Error> ListFacts(const Ctx& ctx, std::string_view project);
  Result<> AppendDiag(const Ctx& ctx, DiagEntry entry);
  // Newest first.
  std::pair<std::vector<DiagEntry>, Error> ListDiag(const Ctx& ctx, const DiagFilter& filter);
  Result<> SetDefaultForge(const Ctx& ctx, DefaultForge forge);
  // found is false (and no error) when none is configured.
  Result<std::pair<DefaultForge, bool>> GetDefaultForge(const Ctx& ctx);
  Result<> SetForgeConfig(const Ctx& ctx, forge::Config cfg);
  Result<> SetGenericMergeTitle(const Ctx& ctx, std::string_view project, bool on);
  // A project without a record derives one from the default forge.
  Result<std::pair<forge::Config, bool>> GetForgeConfig(const Ctx& ctx, std::string_view project);
  std::pair<std::vector<forge::Config>, Error> AllForgeConfigs(const Ctx& ctx);
  Result<> DeleteForgeConfig(const Ctx& ctx, std::string_view project);

  // ---- spend and cost reports (spend_reports.cpp) ----

  Result<CostSummary> CostSince(const Ctx& ctx, int64_t since);
  // Oldest first, then by ledger id.
  Result<std::vector<RunRow>> LedgerRuns(const Ctx& ctx, const RunsQueryParams& params);

  // ---- metrics snapshot (metrics.cpp) ----

  // On a failure the lists gathered so far come beside the error.
  std::pair<zk::store::MetricsSnapshot, Error> MetricsSnapshot(const Ctx& ctx);

  // ---- forge issue links (forge_links.cpp) ----

  Result<> LinkForgeIssue(const Ctx& ctx, std::string_view issue_url, std::string_view project,
                          std::string_view task_id);
  struct ForgeIssueLink {
    bool linked = false;
    DelabelState state = DelabelUnknown;
    int64_t attempts = 0;
  };
  Result<ForgeIssueLink> ForgeIssueLinkDelabelState(const Ctx& ctx, std::string_view issue_url);
  // (linked, label removal succeeded, attempts).
  Result<std::tuple<bool, bool, int64_t>> ForgeIssueLinkState(const Ctx& ctx, std::string_view issue_url);
  Result<bool> ForgeIssueLinked(const Ctx& ctx, std::string_view issue_url);
  // No row is no error.
  Result<> MarkDelabelOK(const Ctx& ctx, std::string_view issue_url);

  // ---- capabilities and model capability scores (capabilities.cpp) ----

  Result<> SetModelCapability(const Ctx& ctx, std::string_view model, double score);
  // 0 when the model has no score or the read fails.
  double ModelCapabilityScore(const Ctx& ctx, std::string_view model);
  // Highest score first.
  Result<std::vector<ModelCapability>> ListModelCapability(const Ctx& ctx);

 private:
  friend struct StoreAccess;  // store/store_internal.h
  explicit Store(std::unique_ptr<Db> db);

  std::unique_ptr<Db> db_;
  std::mutex claim_mu_;
  std::mutex audit_mu_;
  std::string blob_dir_;
  std::string secret_key_;
};

// ---- database backups (backups.cpp) ----

const Error& ErrBackupExists();       // "backup destination already exists"
const Error& ErrBackupDirUnusable();  // "backup directory unusable"
const Error& ErrBackupWriteFailed();  // "backup write failed"
const Error& ErrBackupUnverified();   // "backup reported success but could not be verified"
const Error& ErrBackupStale();        // "newest backup is stale"

// root joined with the tenant id, which must be one path component.
Result<std::string> TenantBackupDir(std::string_view root, std::string_view tenant);
// The modification time of the newest regular snapshot; it also comes
// beside the error when that snapshot is older than max_age (0: no limit).
std::pair<std::chrono::system_clock::time_point, Error> BackupStatus(const std::string& dir,
                                                                     std::chrono::nanoseconds max_age);
// "pre-downgrade-<from or unknown>-to-<to>-<unix>-<id>.db".
std::string PreDowngradeName(int64_t from_build, int64_t to_build, int64_t unix_seconds, std::string_view id);
// Keeps the newest keep pre-downgrade snapshots, just_written counting as one.
Result<> PrunePreDowngrade(const std::string& dir, int keep, std::string_view just_written);
// The file opens as a database whose integrity_check reads "ok".
Result<> verifySnapshot(const std::string& path);

// ---- diagnostics (facts.cpp) ----

// White space runs become one space, the ends are trimmed, and more than
// 240 bytes are cut to 240 followed by "…".
std::string ScrubDetail(std::string_view text);

}  // namespace zk::store
