// Workers, endpoints, models and the runner's routes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "wire/fleet.h"

namespace zk::cli {

Result<std::vector<wire::Worker>> ListWorkers(const Client& c, const base::Context& ctx);
// The new worker's id; an empty list is sent as null.
Result<std::string> RegisterWorkerScoped(const Client& c, const base::Context& ctx, const std::string& name,
                                         const std::vector<std::string>& capabilities,
                                         const std::vector<std::string>& pipelines,
                                         const std::map<std::string, std::string>& metadata);
// Sends this program's version and, when either is known, its update pin
// and source (cliUpdateReport); max_tier and expected_name when given.
Result<> Heartbeat(const Client& c, const base::Context& ctx, const std::string& worker_id, const std::string& status,
                   std::optional<int64_t> max_tier, const std::string& expected_name);
Result<> DeleteWorker(const Client& c, const base::Context& ctx, const std::string& id);
Result<std::vector<wire::Endpoint>> ListEndpoints(const Client& c, const base::Context& ctx);
// The new endpoint's id.
Result<std::string> AddEndpoint(const Client& c, const base::Context& ctx, const wire::Endpoint& endpoint);
Result<> DeleteEndpoint(const Client& c, const base::Context& ctx, const std::string& id);
Result<> SetEndpointHosted(const Client& c, const base::Context& ctx, const std::string& id, bool hosted);
Result<> ClearEndpointHosted(const Client& c, const base::Context& ctx, const std::string& id);
Result<> SetModelCapability(const Client& c, const base::Context& ctx, const std::string& model, double score);
Result<std::vector<wire::ModelCapability>> ListModelCapability(const Client& c, const base::Context& ctx);
// The served runner executable's SHA-256.
Result<std::string> RunnerVersion(const Client& c, const base::Context& ctx);
// Its error begins with prefix (none when empty).
Result<wire::EnrollProfile> GetEnrollProfile(const Client& c, const base::Context& ctx,
                                             std::string_view prefix = "get enroll profile");
Result<> SetEnrollProfile(const Client& c, const base::Context& ctx, const wire::EnrollProfile& profile);

}  // namespace zk::cli
