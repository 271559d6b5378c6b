// Pipeline rows as the claim and task code read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/composition.h"
#include "config/definition.h"
#include "store/pipelines/pipelines.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

// The twelve pipeline columns in the order scanPipeline reads them.
extern const char* const kPipelineColumns;
Result<wire::Pipeline> scanPipeline(const Row& row);
// The per-tick and per-request lookups that must stay on indexes: the rows
// of one status in start order, and the first started row listing a
// subtask (through the side table SetSubtasks writes).
extern const std::string kPipelinesByStatusQuery;
extern const std::string kPipelineBySubtaskQuery;
// A cancelled row listing a subtask, found from the side table.
extern const std::string kCancelledPipelineBySubtaskQuery;

// The template of the pipeline the task belongs to; "" when none.
Result<std::string> templateForTask(Store& s, const base::Context& ctx, std::string_view task_id);

// Indexes the per-tick and per-request lookups of pipelines, and creates
// and back-fills the subtask side table when it is new. Idempotent.
Result<> migratePipelineLookups(Querier& q);

// The row of a parent on a connection or transaction.
Result<wire::Pipeline> pipelineForOn(Querier& q, std::string_view parent);

// The three columns setPipelineField may write.
enum class pipelineField { draftTask, reviewTask, templateName };
Result<> setPipelineField(Store& s, const base::Context& ctx, std::string_view parent, pipelineField field,
                          std::string_view value);
Result<> setPipelineStatusOn(Querier& q, int64_t now, std::string_view parent, std::string_view status);
// The subtask list and its side table, inside the caller's transaction.
Result<> setSubtasksOn(Querier& q, int64_t now, std::string_view parent, const wire::StrList& ids);

Result<std::vector<PipelineDefinitionRow>> storedDefinitionsOn(Querier& q);
// The shipped definitions with these replacing theirs by name in place, or
// appended; NewSet's refusal unwrapped.
Result<config::Set> overlaySet(const std::vector<config::Definition>& stored);
Result<WorkerTiers> workerRegistryOn(Querier& q);
// "" when the setting is absent.
Result<std::string> landTaskCapabilityOn(Querier& q);
// Every refusal of storing d over the stored rows; composition faults are
// only logged.
std::vector<Error> checkCandidateOn(Querier& q, const config::Definition& d, config::Defaults defaults,
                                    const std::vector<PipelineDefinitionRow>& stored);

}  // namespace zk::store
