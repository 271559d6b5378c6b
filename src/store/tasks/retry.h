// Retry steering (avoided workers, context refs, unavailable workers) and
// the repair of a draft stranded by an unreviewable result ref.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/store.h"
#include "wire/audit.h"
#include "wire/common.h"

namespace zk::store {

// The draft's parent did not fail with an unreviewable ref.
const Error& ErrNotStrandedDraft();

Result<> SetTaskAvoidWorker(Store& s, const base::Context& ctx, std::string_view id, std::string_view worker_id);
Result<> SetTaskContextRefs(Store& s, const base::Context& ctx, std::string_view id, const wire::StrList& refs);
// With audit, that row is written in the change's own transaction.
Result<> UpdateTaskProject(Store& s, const base::Context& ctx, std::string_view id, std::string_view project,
                           wire::AuditEntry* audit = nullptr);
Result<> SetWorkerUnavailableUntil(Store& s, const base::Context& ctx, std::string_view worker_id, int64_t until);
Result<int64_t> WorkerUnavailableUntil(Store& s, const base::Context& ctx, std::string_view worker_id);
// Usage-limit failures in a row among the parent's finished children,
// newest first.
Result<int64_t> LimitFailureRun(Store& s, const base::Context& ctx, std::string_view parent_id);
Result<> RepairStrandedResultRef(Store& s, const base::Context& ctx, std::string_view draft_id,
                                 std::string_view new_ref, std::string_view repaired_by, std::string_view reason);

}  // namespace zk::store
