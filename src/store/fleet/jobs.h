// The jobs registry and the per-worker run statistics.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/files.h"
#include "wire/metrics.h"

namespace zk::store {

Result<> SetJob(Store& s, const base::Context& ctx, const wire::Job& job);
// By name; "" host or project does not filter.
Result<std::vector<wire::Job>> ListJobs(Store& s, const base::Context& ctx, std::string_view host,
                                        std::string_view project);
Result<> DeleteJob(Store& s, const base::Context& ctx, std::string_view name);
// In no fixed order; "" project or worker does not filter.
Result<std::vector<wire::WorkerStats>> StatsSince(Store& s, const base::Context& ctx, std::string_view project,
                                                  int64_t since, std::string_view worker);

}  // namespace zk::store
