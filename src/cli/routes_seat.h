// Seat coordination: path claims, jobs, facts and wakes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "wire/files.h"
#include "wire/wakes.h"

namespace zk::cli {

// The new claim's id (the coordinator assigns it and the time).
Result<std::string> CreateClaim(const Client& c, const base::Context& ctx, const wire::Claim& claim);
Result<std::vector<wire::Claim>> ListClaims(const Client& c, const base::Context& ctx, const std::string& project);
Result<> ReleaseClaim(const Client& c, const base::Context& ctx, const std::string& claim_id,
                      const std::string& worker);
Result<std::vector<wire::Job>> ListJobs(const Client& c, const base::Context& ctx, const std::string& host,
                                        const std::string& project);
// Creates or replaces the job named job.Name.
Result<> SetJob(const Client& c, const base::Context& ctx, const wire::Job& job);
Result<> DeleteJob(const Client& c, const base::Context& ctx, const std::string& name);
Result<> SetFact(const Client& c, const base::Context& ctx, const std::string& project, const std::string& key,
                 const std::string& value);
Result<std::string> GetFact(const Client& c, const base::Context& ctx, const std::string& project,
                            const std::string& key);
Result<std::vector<wire::Fact>> ListFacts(const Client& c, const base::Context& ctx, const std::string& project);
// since, until and limit count when above zero.
Result<std::vector<wire::WakeRecord>> ListWakes(const Client& c, const base::Context& ctx, const std::string& role,
                                                int64_t since, int64_t until, int64_t limit);

}  // namespace zk::cli
