// Recurring task templates: stored, read back, and their instances counted.
// An instance is a task whose pipeline is "recurring:" and the template id.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/recurring.h"
#include "wire/task.h"

namespace zk::store {

// "@hourly", "@daily", "HH:MM daily" or "every <N>h", any letter case.
Result<std::chrono::hours> CadenceDuration(std::string_view cadence);

// Inserts the template or replaces every column of the one with its id.
Result<> UpsertRecurring(Store& s, const base::Context& ctx, wire::RecurringEntry entry);
// A missing template wraps base::ErrNoRows.
Result<wire::RecurringEntry> GetRecurring(Store& s, const base::Context& ctx, std::string_view id);
// By id.
Result<std::vector<wire::RecurringEntry>> ListRecurring(Store& s, const base::Context& ctx);
Result<> SetRecurringLastMinted(Store& s, const base::Context& ctx, std::string_view id, int64_t at);

// Instances of any template in one of the statuses; 0 for no statuses.
Result<int64_t> CountTaskInstances(Store& s, const base::Context& ctx, const std::vector<std::string>& statuses);
// The template's instances in one of the statuses; 0 for no statuses.
Result<int64_t> CountRecurringInstances(Store& s, const base::Context& ctx, std::string_view id,
                                        const std::vector<std::string>& statuses);
// The template's queued, claimed and blocked instances, in no set order,
// without lessons, branch, reviewed commit, spawn, tags or failure fields.
Result<std::vector<wire::Task>> ListUnfinishedRecurringInstances(Store& s, const base::Context& ctx,
                                                                 std::string_view id);

}  // namespace zk::store
