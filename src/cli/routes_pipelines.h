// Pipeline definitions (not the running pipelines).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "config/definition.h"

namespace zk::cli {

// Declares the client calls that list, fetch, store, check and delete pipeline definitions.
// Storing and checking take the same config::Definition, so a caller can have one object validated
// and then send it unchanged. Fetching and deleting go by name, and failures come back inside the
// Result.
Result<std::vector<wire::PipelineDefSummary>> ListPipelineDefinitions(const Client& c, const base::Context& ctx);
Result<PipelineDefDetail> GetPipelineDefinition(const Client& c, const base::Context& ctx, const std::string& name);
Result<wire::PipelineStored> SetPipelineDefinition(const Client& c, const base::Context& ctx,
                                                   const config::Definition& definition);
Result<wire::PipelineValidation> ValidatePipelineDefinition(const Client& c, const base::Context& ctx,
                                                            const config::Definition& definition);
Result<wire::PipelineRemoval> DeletePipelineDefinition(const Client& c, const base::Context& ctx,
                                                       const std::string& name);

}  // namespace zk::cli
