// Role triggers and the wake log: what each wake of a role's seat decided,
// and what a role declares it wakes on.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/wakes.h"

namespace zk::store {

const Error& ErrUnrecognisedWakeDecision();  // "unrecognised wake decision"

// Newest first; an empty list when nothing matches.
Result<std::vector<wire::WakeRecord>> QueryWakes(Store& s, const base::Context& ctx, const wire::WakeFilter& filter);
// Appends one decision, stamped now; the role is not checked.
Result<> RecordWake(Store& s, const base::Context& ctx, std::string_view role, std::string_view decision,
                    std::string_view detail);
// The role's latest n records, newest first.
Result<std::vector<wire::WakeRecord>> RecentWakes(Store& s, const base::Context& ctx, std::string_view role, int64_t n);

// The trigger classes the role's worker declares, in declared order.
Result<std::vector<wire::TriggerClass>> TriggersForRole(Store& s, const base::Context& ctx, std::string_view role);
// Whether the role's cadence has passed since its newest wake of any
// decision; now is in Unix seconds.
Result<bool> DueForScheduledWake(Store& s, const base::Context& ctx, std::string_view role, int64_t now);

}  // namespace zk::store
