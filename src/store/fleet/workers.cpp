// The worker registry: seats register by name, heartbeat, carry metadata
// with gated keys, and are listed with a presence view.
#include "store/fleet/workers.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/access/capabilities.h"
#include "store/codecs_internal.h"
#include "store/events.h"
#include "store/fleet/workers_internal.h"
#include "store/settings.h"
#include "store/store_internal.h"
#include "wire/fleet.h"
#include "wire/messages.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::HeartbeatReport;
using wire::JSONMap;
using wire::StrList;
using wire::Worker;

namespace {

// The order is a contract with scanWorker, which reads these columns by position, so a column
// added here needs its read at the same place there. A NULL max_tier comes back as 0.
constexpr const char* kWorkerColumns =
    "id, name, capabilities, status, last_heartbeat, metadata, COALESCE(max_tier, 0), pipelines";

// Reads follow the order of kWorkerColumns exactly. The list and map columns are decoded from text
// and can fail one by one, so each is checked before its value is moved out; the plain reads
// return bare values, and the final Done gives the Result for the row.
Result<Worker> scanWorker(const Row& row) {
  RowReader c(row);
  Worker w;
  w.ID = c.Text();
  w.Name = c.Text();
  auto caps = scanStrList(c);
  if (!caps) return Fail(caps.error());
  w.Capabilities = std::move(*caps);
  w.Status = c.Text();
  w.LastHeartbeat = c.Int();
  auto meta = scanJSONMap(c);
  if (!meta) return Fail(meta.error());
  w.Metadata = std::move(*meta);
  w.MaxTier = c.Int();
  auto pipes = scanStrList(c);
  if (!pipes) return Fail(pipes.error());
  w.Pipelines = std::move(*pipes);
  return c.Done(std::move(w));
}

// A missing key and an empty value look the same to callers, so a role stored as "" counts as no
// role.
std::string metaValue(const JSONMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// The gated keys that proposed would change: set ones that differ byte for byte.
StrList gatedChanges(const JSONMap& stored, const JSONMap& proposed) {
  StrList out;
  for (const auto& key : wire::GatedMetadataKeys()) {
    std::string have = metaValue(stored, key);
    // A gated key with no stored value may be set freely and is not listed. Once it holds "a",
    // proposing "b", "" or leaving the key out all count as a change, so removal is gated as well.
    if (!have.empty() && metaValue(proposed, key) != have) out.push_back(key);
  }
  return out;
}

// Whether name is a registered worker's, a role some worker holds or a
// seat's address, read on q.
Result<bool> nameIsSeatOn(Querier& q, std::string_view name) {
  // An empty name speaks for no seat, and is answered without a query.
  if (name.empty()) return false;
  // The statements yield one integer, and non-zero means yes. A query without a row is an error
  // here, not a no.
  auto any = [&](std::string_view sql, const Params& params) -> Result<bool> {
    auto row = q.QueryRow(sql, params);
    if (!row) return Fail(row.error());
    RowReader c(*row);
    return c.Done(c.Int() != 0);
  };
  // Tries worker name, then role, then address, and stops at the first yes or the first error;
  // each condition lets both of those out through the same return. The lambda gathers the errors
  // so that they are wrapped in one place below.
  auto seat = [&]() -> Result<bool> {
    if (auto named = any(kWorkerNamedSQL, {name}); !named || *named) return named;
    if (auto role = any(kWorkerOfRoleSQL, {name}); !role || *role) return role;
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    // Splits at the first colon only: "a:b:c" is looked up as seat "a" with role "b:c".
    return any(kSeatAddressSQL, {name.substr(0, colon), name.substr(colon + 1)});
  }();
  if (!seat) return Fail(Errorf("whether %q names a seat: %w", name, seat.error()));
  return seat;
}

}  // namespace

// Defined between two unnamed namespaces because the header declares it, so it must have external
// linkage.
ZK_FIXED_ERROR(ErrWorkerNameHeld, "worker name is held by another seat")

namespace {

// Why a new worker's name of the seat-address form would speak for another
// token's seat: that token's worker is named the seat part, or bears the
// role part (the ordinary role makes no seat). Nil for any other name.
Error seatAddressRefusalOn(Querier& q, std::string_view name, std::string_view token) {
  // A name that does not parse as an address cannot collide in this way, so it passes.
  auto address = wire::ParseAddress(name);
  if (!address) return {};
  auto another = [&](std::string_view sql, const std::string& value) -> Result<bool> {
    // The empty middle parameter stands where roleDeclarationRefusalOn passes a worker's id: the
    // worker judged here is not registered yet and has none.
    auto row = q.QueryRow(sql, {value, "", token});
    if (!row) return Fail(row.error());
    RowReader c(*row);
    return c.Done(c.Int() != 0);
  };
  // Stays empty as long as nothing speaks against the name. For "alpha:ops" the worker name
  // "alpha" is asked about first; the role "ops" is looked up only if that finds nothing and the
  // role makes a session seat.
  std::string why;
  auto named = another(kOtherTokensWorkerNamedSQL, address->Seat);
  if (!named) return Errorf("whether %q is another token's seat: %w", name, named.error());
  if (*named) {
    why = base::Sprintf("another token's worker is named %q", address->Seat);
  } else if (wire::DeclaredSeatKind({{"role", address->Role}}) == "session") {
    auto held = another(kOtherTokensRoleHolderSQL, address->Role);
    if (!held) return Errorf("whether %q is another token's seat: %w", name, held.error());
    if (*held) why = base::Sprintf("another token's seat holds the role %q", address->Role);
  }
  if (why.empty()) return {};
  return base::WrapWithMessage(
      base::Sprintf("worker name %q is the address of another token's seat (%s), so messages sent to it would reach "
                    "this worker instead; register under another name",
                    name, why),
      {ErrWorkerNameHeld()});
}

}  // namespace

ZK_FIXED_ERROR(ErrRoleHeld, "role is held by another token's seat")

// The role decides where the role's messages and wakes go, so it is
// declared only by a caller that could have registered the seat with it,
// and never over another token's seat or worker of that name.
Error roleDeclarationRefusalOn(Querier& q, const base::Context& ctx, std::string_view id, std::string_view name,
                               const JSONMap& stored, const JSONMap& proposed) {
  const wire::Principal* caller = PrincipalOf(ctx);
  // A call without a principal is treated like an admin's, as it is for below_admin in
  // RegisterWorkerSeat.
  if (caller == nullptr || wire::RoleAtLeast(caller->Role, "admin")) return {};
  // Trimmed before it is compared, so " ops " is judged as "ops", and a role of blanks only counts
  // as none declared.
  const std::string role = base::TrimSpace(metaValue(proposed, "role"));
  if (role.empty() || !metaValue(stored, "role").empty()) return {};
  // What is sent to a name the coordinator sends as would reach the seat
  // as the coordinator's own. The roles it writes to (lead, manager) stay
  // declarable: a seat is meant to hold them.
  if (const std::string as = wire::ReservedNameReadAs(role);
      as == wire::kSenderFailwatch || as == wire::kSenderPipelineHandoff || as == wire::kSenderOperationalCap ||
      as == wire::kSenderBudgetGuard) {
    // Both sentinels are wrapped, so a caller can match the refusal as a held role or as a
    // reserved name. This test stands before the ordinary-role exit below, so a sender's name is
    // refused whatever seat kind it would give.
    return base::WrapWithMessage(
        base::Sprintf("role %q reads as %q, a name the coordinator sends as; declare another role", role, as),
        {ErrRoleHeld(), wire::ErrReservedName()});
  }
  // The ordinary role makes no seat: any number of workers, whoever's,
  // bear it, as every session does by default.
  if (wire::DeclaredSeatKind({{"role", role}}) != "session") return {};
  // Asks whether the caller may have a session seat at all before asking whose role it is; the
  // refusal is handed back as it came.
  if (auto r = CheckSessionKindGrant(ctx, name); !r) return r.error();
  // The role is checked first as another token's worker name, then as a role held under another
  // token. Either count above zero refuses, and a failed read refuses too rather than letting the
  // role through.
  for (std::string_view sql : {kOtherTokensWorkerNamedSQL, kOtherTokensRoleHolderSQL}) {
    auto row = q.QueryRow(sql, {role, id, caller->ID});
    if (!row) return Errorf("whether role %q is another token's: %w", role, row.error());
    RowReader c(*row);
    auto n = c.Done(c.Int());
    if (!n) return Errorf("whether role %q is another token's: %w", role, n.error());
    if (*n == 0) continue;
    return base::WrapWithMessage(
        base::Sprintf("role %q is another token's worker's name or another token's seat holds it, so messages sent "
                      "to it would reach this worker instead; declare another role, or ask an admin to assign it",
                      role),
        {ErrRoleHeld()});
  }
  return {};
}

// Runs on the store's own connection, outside any transaction, so its answer can be outdated by
// the time of a write. Registration and SetWorkerMetadataGated therefore ask
// roleDeclarationRefusalOn again inside their transactions.
Error RoleDeclarationRefusal(Store& s, const base::Context& ctx, std::string_view id, const JSONMap& proposed) {
  if (PrincipalOf(ctx) == nullptr) return {};
  JSONMap stored;
  std::string name;
  // With an empty id the stored metadata and the name stay empty, so the role is judged as a first
  // declaration.
  if (!id.empty()) {
    auto w = GetWorker(s, ctx, id);
    if (!w) return w.error();
    stored = std::move(w->Metadata);
    name = std::move(w->Name);
  }
  return roleDeclarationRefusalOn(db(s), ctx, id, name, stored, proposed);
}

// ---- registration ----

Result<Worker> RegisterWorkerSeat(Store& s, const base::Context& ctx, std::string_view name,
                                  const StrList& capabilities, const StrList& pipelines, const JSONMap& metadata,
                                  std::optional<int64_t> max_tier) {
  if (auto r = wire::ValidateWorkerName(name); !r) return Fail(r.error());
  const wire::Principal* caller = PrincipalOf(ctx);
  // No principal means not below admin: the name refusals that follow are skipped for such a call.
  const bool below_admin = caller != nullptr && !wire::RoleAtLeast(caller->Role, "admin");
  // An existing worker of such a name came before the rule: it is not kept
  // alive by registering it again either.
  if (below_admin) {
    if (Error refused = wire::ReservedNameRefusal(name, "a worker's name", "register under another name")) {
      return Fail(refused);
    }
  }
  if (auto r = CheckCapabilityGrant(ctx, capabilities); !r) return Fail(r.error());
  // Filled in as for a new worker. If the name turns out to be registered, the fresh id is
  // replaced by the stored one further down.
  Worker w{genID(), std::string(name), capabilities, "idle", unixNow(s), {}, max_tier.value_or(0), pipelines};
  // Both lists are encoded before the transaction begins, so an encoding failure never opens one.
  auto caps_text = wire::EncodeStrList(capabilities);
  if (!caps_text) return Fail(Errorf("register worker: %w", caps_text.error()));
  auto pipes_text = wire::EncodeStrList(pipelines);
  if (!pipes_text) return Fail(Errorf("register worker: %w", pipes_text.error()));

  // The name lookup, the refusals and the write share this transaction. For a new worker every
  // refusal comes before the insert, so nothing has been written when one is returned.
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("register worker %q: begin: %w", name, tx.error()));
  std::string declared = wire::DeclaredSeatKind(metadata);
  // Should several rows share a name, the one with the lowest rowid is taken. GetWorkerByName and
  // WorkerMaxTier use the same order, so all three settle on the same worker.
  auto existing =
      (*tx)->QueryRow("SELECT id, COALESCE(kind, '') FROM workers WHERE name = ? ORDER BY rowid LIMIT 1", {name});
  // Only "no rows" means a new worker. Any other error must stop here, or a failed read would lead
  // to a second row under the same name.
  if (!existing && !base::Is(existing.error(), base::ErrNoRows())) {
    return Fail(Errorf("lookup worker %q: %w", name, existing.error()));
  }

  if (!existing) {
    // A new worker named as a role or a seat's address would take the
    // messages sent to it; an admin may name one so on purpose.
    if (below_admin) {
      // The lookup above has already found no worker of this name, so a yes here can only come
      // from a role or an address, which is what the message says.
      auto held = nameIsSeatOn(**tx, name);
      if (!held) return Fail(Errorf("lookup worker %q: %w", name, held.error()));
      if (*held) {
        return Fail(base::WrapWithMessage(
            base::Sprintf("worker name %q is a role a registered worker holds or a registered seat's address, so "
                          "messages sent to it would reach this worker instead; register under another name",
                          name),
            {ErrWorkerNameHeld()}));
      }
      // Goes further than nameIsSeatOn, which needs the address itself to be registered: here it
      // is enough that the seat part or the role part belongs to another token. The caller is not
      // null, since below_admin requires one.
      if (Error refused = seatAddressRefusalOn(**tx, name, caller->ID)) return Fail(refused);
    }
    // Unlike the two checks above, this one is not limited to callers below admin;
    // CheckSessionKindGrant decides for everyone.
    if (declared == "session") {
      if (auto r = CheckSessionKindGrant(ctx, name); !r) return Fail(r.error());
    }
    if (Error refused = roleDeclarationRefusalOn(**tx, ctx, "", name, {}, metadata)) return Fail(refused);
    // The metadata goes in as '{}': what the caller passed serves only to derive the kind and to
    // judge the role. The kind is written here and not by the update for an existing worker, and
    // the token column is empty when there is no principal.
    auto ins = (*tx)->Exec(
        "INSERT INTO workers (id, name, capabilities, pipelines, status, last_heartbeat, metadata, kind, "
        "registered_token, max_tier) VALUES (?, ?, ?, ?, 'idle', ?, '{}', ?, ?, ?)",
        {w.ID, w.Name, *caps_text, *pipes_text, w.LastHeartbeat, declared, caller ? caller->ID : std::string(),
         w.MaxTier});
    if (!ins) return Fail(Errorf("register worker: %w", ins.error()));
    if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("register worker %q: commit: %w", name, c.error()));
    tx->reset();  // the connection stays held until the transaction is gone
    if (declared == "session") {
      base::Logf(
          "worker registration: %s (%s) recorded as kind=%s \u2014 its dispatch is billed against a subscription "
          "quota, so the frontier switch and the budget hard-stop do not pause it, and local-only still refuses it",
          w.Name, w.ID, declared);
    }
    // The row is already committed, so an error here does not undo the registration. A retry under
    // the same name finds the row and takes the re-registration path.
    if (auto r = AppendEvent(s, ctx, "worker.registered", "", w.ID, w.Name); !r) return Fail(r.error());
    return w;
  }

  RowReader c(*existing);
  // A returning worker keeps its stored id, so whatever refers to that id stays valid.
  w.ID = c.Text();
  std::string recorded = c.Text();
  if (auto r = c.Done(); !r) return Fail(Errorf("lookup worker %q: %w", name, r.error()));
  // Comes before the update and in the same transaction, so a caller refused by the token rule
  // cannot change the worker's capabilities, pipelines or tier.
  if (auto r = rebindWorkerOn(**tx, w.LastHeartbeat, w.ID, w.Name, caller); !r) return Fail(r.error());
  // The tier fragment is fixed text; the value goes in as a placeholder.
  auto up = (*tx)->Exec(std::string("UPDATE workers SET capabilities = ?, pipelines = ?, status = 'idle', "
                                    "last_heartbeat = ?") +
                            (max_tier ? ", max_tier = ?" : ", max_tier = max_tier") + " WHERE id = ?",
                        max_tier ? Params{*caps_text, *pipes_text, w.LastHeartbeat, *max_tier, w.ID}
                                 : Params{*caps_text, *pipes_text, w.LastHeartbeat, w.ID});
  if (!up) return Fail(Errorf("re-register worker: %w", up.error()));
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("re-register worker %q: commit: %w", name, c.error()));
  // A differing kind is logged and is no error: the registration has succeeded and the recorded
  // kind stands.
  if (declared != recorded) {
    base::Logf(
        "worker re-registration: %s (%s) declared kind %q, but the recorded kind %q is write-once and is unchanged; a "
        "dispatch exemption follows the RECORDED kind",
        w.Name, w.ID, declared, recorded);
  }
  return w;
}

// Passes empty metadata, so no role is declared, and no max_tier, so an existing worker's stored
// tier is left alone.
Result<Worker> RegisterWorkerScoped(Store& s, const base::Context& ctx, std::string_view name,
                                    const StrList& capabilities, const StrList& pipelines) {
  return RegisterWorkerSeat(s, ctx, name, capabilities, pipelines, {});
}

// Passes an empty pipeline list, which on an existing worker replaces the stored pipelines.
Result<Worker> RegisterWorker(Store& s, const base::Context& ctx, std::string_view name, const StrList& capabilities) {
  return RegisterWorkerScoped(s, ctx, name, capabilities, {});
}

// ---- heartbeat ----

Result<> HeartbeatWithReport(Store& s, const base::Context& ctx, std::string_view id, std::string_view status,
                             std::optional<int64_t> max_tier, std::string_view expected_name,
                             const HeartbeatReport& report) {
  // Guards against a configured id that points at another worker's row: the names are compared
  // before anything is written, and a mismatch leaves the heartbeat unrecorded.
  if (!expected_name.empty()) {
    auto row = db(s).QueryRow("SELECT COALESCE(name, '') FROM workers WHERE id = ?", {id});
    if (!row) return Fail(Errorf("heartbeat %q: %w", id, row.error()));
    RowReader c(*row);
    auto row_name = c.Done(c.Text());
    if (!row_name) return Fail(Errorf("heartbeat %q: %w", id, row_name.error()));
    if (*row_name != expected_name) {
      return Fail(Errorf("%w (configured id=%s, row name=%q, expected=%q)", wire::ErrWorkerNameMismatch(), id,
                         *row_name, expected_name));
    }
  }
  // Only fixed fragments and placeholders go into the statement.
  std::string sql = "UPDATE workers SET status = ?, last_heartbeat = ?";
  // Parameters must be appended in the order their placeholders appear in the statement: status,
  // time, tier, report values and, last, the id.
  Params params = {status, unixNow(s)};
  if (max_tier) {
    sql += ", max_tier = ?";
    params.emplace_back(*max_tier);
  }
  // json_set needs valid JSON to work on, so a NULL or empty column starts as an empty object.
  std::string merge = "CASE WHEN metadata IS NULL OR metadata = '' THEN '{}' ELSE metadata END";
  bool merged = false;
  for (const auto& [path, value] : {std::pair<const char*, const std::string*>{"'$.version'", &report.Version},
                                    {"'$.updatePin'", &report.UpdatePin},
                                    {"'$.updateSource'", &report.UpdateSource}}) {
    // An empty report field means "not reported" and keeps the stored value; a heartbeat cannot
    // clear one of these keys.
    if (value->empty()) continue;
    // Each pass wraps the previous expression. With version and updateSource given, it becomes
    // json_set(json_set(CASE ..., '$.version', ?), '$.updateSource', ?), whose placeholders run
    // from the inside out, in the order the values are appended. The other metadata keys are kept.
    merge = "json_set(" + merge + ", " + path + ", ?)";
    params.emplace_back(*value);
    merged = true;
  }
  if (merged) sql += ", metadata = " + merge;
  sql += " WHERE id = ?";
  params.emplace_back(id);
  auto up = db(s).Exec(sql, params);
  if (!up) return Fail(Errorf("heartbeat: %w", up.error()));
  // An UPDATE that matches no row is not an SQL error, so an unknown id is detected by the row
  // count.
  if (up->RowsAffected == 0) return Fail(Errorf("heartbeat %q: %w", id, base::ErrNoRows()));
  return AppendEvent(s, ctx, "worker.heartbeat", "", id, status);
}

// The other two report fields go in empty, so their stored values stay as they are.
Result<> HeartbeatWithVersion(Store& s, const base::Context& ctx, std::string_view id, std::string_view status,
                              std::optional<int64_t> max_tier, std::string_view expected_name,
                              std::string_view version) {
  return HeartbeatWithReport(s, ctx, id, status, max_tier, expected_name,
                             HeartbeatReport{std::string(version), "", ""});
}

Result<> Heartbeat(Store& s, const base::Context& ctx, std::string_view id, std::string_view status,
                   std::optional<int64_t> max_tier, std::string_view expected_name) {
  return HeartbeatWithReport(s, ctx, id, status, max_tier, expected_name, HeartbeatReport{});
}

// ---- reading ----

Result<std::vector<Worker>> ListWorkers(Store& s, const base::Context& ctx) {
  auto ttl = WorkerStaleTTL(s, ctx);
  if (!ttl) return Fail(Errorf("worker stale TTL: %w", ttl.error()));
  int64_t ttl_sec = ttl->count();
  auto rows = db(s).Query(std::string("SELECT ") + kWorkerColumns + " FROM workers ORDER BY name");
  if (!rows) return Fail(Errorf("list workers: %w", rows.error()));
  int64_t now = unixNow(s);
  std::vector<Worker> out;
  for (const auto& r : *rows) {
    // One row that cannot be decoded fails the whole listing; it is not skipped.
    auto w = scanWorker(r);
    if (!w) return Fail(Errorf("scan worker: %w", w.error()));
    // With a TTL of 90, a worker heard 90 seconds ago keeps its status and one heard 91 seconds
    // ago shows as offline. A TTL of zero or less turns the rule off. Only the returned copy
    // changes, not the row.
    if (ttl_sec > 0 && (w->LastHeartbeat == 0 || now - w->LastHeartbeat > ttl_sec)) w->Status = "offline";
    out.push_back(std::move(*w));
  }
  return out;
}

Result<Worker> GetWorker(Store& s, const base::Context&, std::string_view id) {
  auto row = db(s).QueryRow(std::string("SELECT ") + kWorkerColumns + " FROM workers WHERE id = ?", {id});
  if (!row) return Fail(Errorf("get worker %q: %w", id, row.error()));
  auto w = scanWorker(*row);
  if (!w) return Fail(Errorf("get worker %q: %w", id, w.error()));
  return w;
}

Result<std::optional<Worker>> GetWorkerByName(Store& s, const base::Context&, std::string_view name) {
  auto row = db(s).QueryRow(
      std::string("SELECT ") + kWorkerColumns + " FROM workers WHERE name = ? ORDER BY rowid LIMIT 1", {name});
  if (!row) {
    // An absent worker is an ordinary answer here, while other read errors are still reported, so
    // the two cannot be confused.
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<Worker>();
    return Fail(Errorf("get worker by name %q: %w", name, row.error()));
  }
  auto w = scanWorker(*row);
  if (!w) return Fail(Errorf("get worker by name %q: %w", name, w.error()));
  return std::optional<Worker>(std::move(*w));
}

Result<bool> NameIsSeat(Store& s, const base::Context&, std::string_view name) { return nameIsSeatOn(db(s), name); }

int64_t WorkerMaxTier(Store& s, const base::Context&, std::string_view name) {
  auto row = db(s).QueryRow("SELECT COALESCE(max_tier, 0) FROM workers WHERE name = ? ORDER BY rowid LIMIT 1", {name});
  if (!row) return 0;
  RowReader c(*row);
  auto tier = c.Done(c.Int());
  return tier ? *tier : 0;
}

// Reads the kind column written at registration, not the role now in the metadata; the two can
// differ.
Result<std::string> workerRecordedKind(Store& s, const base::Context&, std::string_view id) {
  auto row = db(s).QueryRow("SELECT COALESCE(kind, '') FROM workers WHERE id = ?", {id});
  if (!row) return Fail(Errorf("recorded kind for worker %s: %w", id, row.error()));
  RowReader c(*row);
  return c.Done(c.Text());
}

// ---- metadata ----

Result<StrList> GatedMetadataChanges(Store& s, const base::Context& ctx, std::string_view id, const JSONMap& proposed) {
  // Only a preview, read outside a transaction: SetWorkerMetadataGated works out the changes again
  // against the row it is about to update.
  auto w = GetWorker(s, ctx, id);
  if (!w) return Fail(w.error());
  return gatedChanges(w->Metadata, proposed);
}

base::WithError<StrList> SetWorkerMetadataGated(Store& s, const base::Context& ctx, std::string_view id,
                                                const JSONMap& metadata, bool caller_is_admin) {
  auto text = wire::EncodeJSONMap(wire::NormalizeGatedMetadata(metadata));
  if (!text) return {{}, Errorf("set worker metadata %q: %w", id, text.error())};
  auto tx = db(s).Begin();
  if (!tx) return {{}, Errorf("set worker metadata %q: begin: %w", id, tx.error())};
  // Read within the transaction that writes, so the gate is judged against the stored values this
  // update replaces.
  auto row = (*tx)->QueryRow("SELECT metadata, COALESCE(name, '') FROM workers WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return {{}, Errorf("set worker metadata %q: %w", id, row.error())};
    return {{}, Errorf("read worker metadata %q: %w", id, row.error())};
  }
  RowReader c(*row);
  auto stored = scanJSONMap(c);
  if (!stored) return {{}, Errorf("read worker metadata %q: %w", id, stored.error())};
  const std::string name = c.Text();
  if (auto r = c.Done(); !r) return {{}, Errorf("read worker metadata %q: %w", id, r.error())};
  StrList changes = gatedChanges(*stored, metadata);
  // An admin may change gated keys, yet the list of changes is still returned with the success.
  if (!changes.empty() && !caller_is_admin) {
    (void)(*tx)->Rollback();
    return {changes, base::MakeError<wire::GatedMetadataRefusal>(changes)};
  }
  // This rule takes the caller from ctx and not from caller_is_admin, so passing the flag as true
  // lifts the gate above but not the role check.
  if (Error refused = roleDeclarationRefusalOn(**tx, ctx, id, name, *stored, metadata)) {
    (void)(*tx)->Rollback();
    return {changes, refused};
  }
  // Replaces the whole map: a key absent from the new metadata is gone afterwards. It is no merge
  // as in HeartbeatWithReport.
  auto up = (*tx)->Exec("UPDATE workers SET metadata = ? WHERE id = ?", {*text, id});
  if (!up) return {changes, Errorf("set worker metadata %q: %w", id, up.error())};
  if (auto c = (*tx)->Commit(); !c) return {changes, Errorf("set worker metadata %q: commit: %w", id, c.error())};
  tx->reset();
  // The metadata is already committed, so an error from the event comes back beside changes that
  // did take effect.
  auto ev = AppendEvent(s, ctx, "worker.metadata", "", id, "");
  return {changes, ev ? Error() : ev.error()};
}

// Applies neither the gated-key comparison nor the role rule, so a caller that needs them must use
// SetWorkerMetadataGated. It too replaces the whole map.
Result<> SetWorkerMetadata(Store& s, const base::Context& ctx, std::string_view id, const JSONMap& metadata) {
  auto text = wire::EncodeJSONMap(wire::NormalizeGatedMetadata(metadata));
  if (!text) return Fail(Errorf("set worker metadata: %w", text.error()));
  auto up = db(s).Exec("UPDATE workers SET metadata = ? WHERE id = ?", {*text, id});
  if (!up) return Fail(Errorf("set worker metadata: %w", up.error()));
  if (up->RowsAffected == 0) return Fail(Errorf("set worker metadata %q: %w", id, base::ErrNoRows()));
  return AppendEvent(s, ctx, "worker.metadata", "", id, "");
}

// ---- counts ----

Result<int64_t> CountLiveWorkers(Store& s, const base::Context&, int64_t window_seconds) {
  // The window's edge is included: at time 1000 with a window of 60, a heartbeat at 940 still
  // counts. A window of zero or less counts all registered workers, however long silent.
  if (window_seconds > 0) {
    auto row = db(s).QueryRow("SELECT COUNT(*) FROM workers WHERE last_heartbeat >= ?", {unixNow(s) - window_seconds});
    if (!row) return Fail(Errorf("count live workers: %w", row.error()));
    RowReader c(*row);
    return c.Done(c.Int());
  }
  auto row = db(s).QueryRow("SELECT COUNT(*) FROM workers");
  if (!row) return Fail(Errorf("count all workers: %w", row.error()));
  RowReader c(*row);
  return c.Done(c.Int());
}

Result<ZeroCostWorkers> AnyProvenZeroCostWorker(Store& s, const base::Context&) {
  // One result row per worker: the LEFT JOIN keeps workers without endpoints, whose COUNT(e.id) is
  // 0. A NULL price is counted with the non-zero ones, since an unknown price proves nothing.
  auto rows = db(s).Query(
      "SELECT COUNT(e.id), COALESCE(SUM(CASE WHEN e.id IS NOT NULL AND (e.cost_in_per_mtok IS NULL OR "
      "e.cost_out_per_mtok IS NULL OR e.cost_in_per_mtok <> 0 OR e.cost_out_per_mtok <> 0) THEN 1 ELSE 0 END), 0) "
      "FROM workers w LEFT JOIN endpoints e ON e.worker_id = w.id GROUP BY w.rowid");
  if (!rows) return Fail(Errorf("proven zero-cost workers: %w", rows.error()));
  bool any = false;
  for (const auto& row : *rows) {
    RowReader c(row);
    const int64_t linked = c.Int(), unfree = c.Int();
    if (auto r = c.Done(); !r) return Fail(Errorf("proven zero-cost workers: %w", r.error()));
    // Needs at least one endpoint and none that costs: 2 linked with 0 unfree proves the worker
    // free, while 2 with 1 or 0 with 0 does not. The loop runs on after a hit, so a later
    // unreadable row still fails the call.
    if (linked > 0 && unfree == 0) any = true;
  }
  // Grouping by worker makes the number of rows the number of registered workers, so no second
  // count is needed.
  return ZeroCostWorkers{any, static_cast<int64_t>(rows->size())};
}

}  // namespace zk::store
