// The worker registry: seats register by name, heartbeat, carry metadata
// with gated keys, and are listed with a presence view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "wire/common.h"
#include "wire/fleet.h"

namespace zk::store {

// Sentinel that a WorkerTokenRefusal wraps: "worker is registered under
// another live token".
const Error& ErrWorkerTokenBound();

// A re-registration by a non-admin under another token while the token the
// worker was registered under is still live.
class WorkerTokenRefusal : public base::ErrorImpl {
 public:
  WorkerTokenRefusal(std::string worker, std::string token_id)
      : Worker(std::move(worker)), TokenID(std::move(token_id)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {ErrWorkerTokenBound()}; }

  std::string Worker;
  std::string TokenID;  // the live token the worker is registered under
};

// Sentinel of a new worker's name that is a role a registered worker holds
// or a registered seat's address (worker:role), refused to a caller below
// admin: "worker name is held by another seat".
const Error& ErrWorkerNameHeld();

// Sentinel of a role that another token's worker is named after or holds,
// refused to a caller below admin: "role is held by another token's seat".
const Error& ErrRoleHeld();

// Why the caller may not declare the role that proposed sets on worker id
// ("" for a worker not yet registered), or nil: a caller below admin whose
// token may not register a session seat declares none (SessionKindRefusal),
// and none declares a role that another token's worker is named after or
// holds (ErrRoleHeld). A role already stored is the gate's to judge.
Error RoleDeclarationRefusal(Store& s, const base::Context& ctx, std::string_view id, const wire::JSONMap& proposed);

// metadata only declares the seat kind; it is not stored here. A new worker
// records the caller's token, and a caller below admin does not name it as
// a role or a seat's address, nor as "seat:role" where another token's
// worker is named the seat or bears the role (ErrWorkerNameHeld); below
// admin no worker, new or registered again, bears a name reserved to the
// coordinator (wire::ErrReservedName). A re-registration by a non-admin rebinds a
// worker whose token is gone, and is refused (WorkerTokenRefusal) while it
// lives. A given max_tier is stored as a heartbeat's would be; absent, a new
// worker has tier 0 and an existing one keeps its own.
Result<wire::Worker> RegisterWorkerSeat(Store& s, const base::Context& ctx, std::string_view name,
                                        const wire::StrList& capabilities, const wire::StrList& pipelines,
                                        const wire::JSONMap& metadata, std::optional<int64_t> max_tier = std::nullopt);
Result<wire::Worker> RegisterWorkerScoped(Store& s, const base::Context& ctx, std::string_view name,
                                          const wire::StrList& capabilities, const wire::StrList& pipelines);
Result<wire::Worker> RegisterWorker(Store& s, const base::Context& ctx, std::string_view name,
                                    const wire::StrList& capabilities);
// max_tier absent leaves the stored tier; expected_name "" skips the check.
Result<> HeartbeatWithReport(Store& s, const base::Context& ctx, std::string_view id, std::string_view status,
                             std::optional<int64_t> max_tier, std::string_view expected_name,
                             const wire::HeartbeatReport& report);
Result<> HeartbeatWithVersion(Store& s, const base::Context& ctx, std::string_view id, std::string_view status,
                              std::optional<int64_t> max_tier, std::string_view expected_name,
                              std::string_view version);
Result<> Heartbeat(Store& s, const base::Context& ctx, std::string_view id, std::string_view status,
                   std::optional<int64_t> max_tier, std::string_view expected_name);
// Name order, "offline" for seats not heard within the stale TTL.
Result<std::vector<wire::Worker>> ListWorkers(Store& s, const base::Context& ctx);
// The stored status, no presence rule.
Result<wire::Worker> GetWorker(Store& s, const base::Context& ctx, std::string_view id);
// nullopt (and no error) when no worker has the name.
Result<std::optional<wire::Worker>> GetWorkerByName(Store& s, const base::Context& ctx, std::string_view name);
// Whether name is a registered worker's, a worker's role or a seat's
// address (worker:role): a name that speaks for a seat.
Result<bool> NameIsSeat(Store& s, const base::Context& ctx, std::string_view name);
// 0 when there is no such worker or the read fails.
int64_t WorkerMaxTier(Store& s, const base::Context& ctx, std::string_view name);
Result<wire::StrList> GatedMetadataChanges(Store& s, const base::Context& ctx, std::string_view id,
                                           const wire::JSONMap& proposed);
// The changed gated keys come back also beside a refusal.
base::WithError<wire::StrList> SetWorkerMetadataGated(Store& s, const base::Context& ctx, std::string_view id,
                                                      const wire::JSONMap& metadata, bool caller_is_admin);
Result<> SetWorkerMetadata(Store& s, const base::Context& ctx, std::string_view id, const wire::JSONMap& metadata);
// The id of the token the worker was registered under ("" for a worker
// registered without one, or before tokens were recorded); nullopt when no
// worker has the id.
Result<std::optional<std::string>> WorkerRegisteredToken(Store& s, const base::Context& ctx, std::string_view id);
// Records token_id on a worker registered under no token, in one
// conditional write, so that of two callers only the first binds it. The
// token the worker is bound to afterwards: token_id, or the one that came
// first; nullopt when no worker has the id.
Result<std::optional<std::string>> BindUnboundWorker(Store& s, const base::Context& ctx, std::string_view id,
                                                     std::string_view token_id);
// The workers registered under the token, each with its id, name and
// metadata; none for an empty token id.
Result<std::vector<wire::Worker>> WorkersRegisteredUnder(Store& s, const base::Context& ctx, std::string_view token_id);
// Who books a spend row: the task's assigned worker or the endpoint's
// worker (Holder, "" for none), and whether a worker registered under the
// token is that worker or, for a task, ever claimed it (a recorded claim).
// Found is false when no task or endpoint has the id.
struct SpendBooker {
  bool Found = false;
  bool Own = false;
  std::string Holder;
};
Result<SpendBooker> TaskSpendBooker(Store& s, const base::Context& ctx, std::string_view task_id,
                                    std::string_view token_id);
Result<SpendBooker> EndpointSpendBooker(Store& s, const base::Context& ctx, std::string_view endpoint_id,
                                        std::string_view token_id);
Result<int64_t> CountLiveWorkers(Store& s, const base::Context& ctx, int64_t window_seconds);
// Whether some worker is proven free to dispatch, and how many workers exist.
struct ZeroCostWorkers {
  bool Any = false;
  int64_t Workers = 0;
};
Result<ZeroCostWorkers> AnyProvenZeroCostWorker(Store& s, const base::Context& ctx);

}  // namespace zk::store
