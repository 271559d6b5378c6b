// Pipeline rows (one per running parent task) and the pipeline definitions
// they run: the shipped ones overlaid with the stored ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/composition.h"
#include "config/definition.h"
#include "store/store.h"
#include "store/tasks/tasks.h"
#include "wire/audit.h"
#include "wire/common.h"
#include "wire/pipeline.h"

namespace zk::store {

Result<wire::Pipeline> PipelineFor(Store& s, const base::Context& ctx, std::string_view parent);
Result<wire::Pipeline> PipelineByDraftTask(Store& s, const base::Context& ctx, std::string_view task_id);
Result<wire::Pipeline> PipelineByReviewTask(Store& s, const base::Context& ctx, std::string_view task_id);
// The pipeline the task belongs to as parent, draft, review or listed
// subtask; none wraps base::ErrNoRows.
Result<wire::Pipeline> PipelineByTaskID(Store& s, const base::Context& ctx, std::string_view task_id);
// Whether a cancelled pipeline lists the task as a subtask.
Result<bool> SubtaskOfCancelledPipeline(Store& s, const base::Context& ctx, std::string_view task_id);

const Error& ErrPipelineAlreadyDone();      // "pipeline is already done"
const Error& ErrTaskNotQueuedNoPipeline();  // "task has no pipeline and is not queued"

// Moves a queued parent to blocked and adds its row, in one transaction;
// false, with nothing changed, when the parent is not queued or already has
// a row.
Result<bool> StartPipelineIfQueued(Store& s, const base::Context& ctx, std::string_view parent,
                                   std::string_view template_name);
// Only the row, without moving the parent.
Result<> StartPipeline(Store& s, const base::Context& ctx, std::string_view parent, std::string_view template_name);

// In the order the rows were started.
Result<std::vector<wire::Pipeline>> ActivePipelines(Store& s, const base::Context& ctx);
Result<std::vector<wire::Pipeline>> PipelinesByStatus(Store& s, const base::Context& ctx, std::string_view status);
struct PipelineListing {
  std::vector<wire::Pipeline> Pipelines;
  std::vector<SkippedRow> Skipped;  // rows that do not decode, by parent
};
// ActivePipelines, except that one bad row is named in Skipped instead of
// failing the listing.
Result<PipelineListing> ActivePipelinesSkippingUndecodable(Store& s, const base::Context& ctx);
// Oldest first.
Result<std::vector<wire::OperationalFailure>> OperationalFailures(Store& s, const base::Context& ctx,
                                                                  std::string_view parent);
// The first blocking dependency's reason; "" when none blocks.
Result<std::string> DepsBlockReason(Store& s, const base::Context& ctx, const wire::StrList& deps);
// Whether no dependency blocks; false beside a read error.
Result<bool> DepsDone(Store& s, const base::Context& ctx, const wire::StrList& deps);

// Each setter sets updated too; no row wraps base::ErrNoRows.
Result<> SetDraftTask(Store& s, const base::Context& ctx, std::string_view parent, std::string_view task_id);
Result<> SetReviewTask(Store& s, const base::Context& ctx, std::string_view parent, std::string_view task_id);
Result<> SetPipelineTemplate(Store& s, const base::Context& ctx, std::string_view parent,
                             std::string_view template_name);
Result<> SetReviewStage(Store& s, const base::Context& ctx, std::string_view parent, int64_t index);
Result<> SetPipelineStatus(Store& s, const base::Context& ctx, std::string_view parent, std::string_view status);
// Only on a row that names a draft; with audit, that row is written in the
// change's own transaction.
Result<> SetDraftVerdict(Store& s, const base::Context& ctx, std::string_view parent, bool passed,
                         std::string_view detail, wire::AuditEntry* audit = nullptr);
Result<> IncrementAttempts(Store& s, const base::Context& ctx, std::string_view parent);
Result<> IncrementContinuations(Store& s, const base::Context& ctx, std::string_view parent);
// Then the event pipeline.operational; when that fails the counter stays
// spent and the error says so.
Result<> IncrementOperationalAttempts(Store& s, const base::Context& ctx, std::string_view parent,
                                      std::string_view fail_class, std::string_view worker);
Result<> SetSubtasks(Store& s, const base::Context& ctx, std::string_view parent, const wire::StrList& ids);

// Completes an approved pipeline's parent with its draft's result ref and
// the trimmed extra lines, in one transaction; answers the stored ref.
Result<std::string> LandPipeline(Store& s, const base::Context& ctx, std::string_view parent,
                                 const std::vector<std::string>& extra_lines);
// Cancels the pipeline and retires its live stages and subtasks, cancelling
// live sub-pipelines in turn; answers the status the row had. Failures of
// the cascade are recorded as events, not answered. With audit, that row is
// written in the transaction that moves the pipeline to cancelled; the
// retiring of its tasks follows it.
Result<std::string> CancelPipeline(Store& s, const base::Context& ctx, std::string_view parent,
                                   wire::AuditEntry* audit = nullptr);
// Retires a queued task that no pipeline started for; with audit, that row
// is written in the cancel's own transaction.
Result<> CancelQueuedTask(Store& s, const base::Context& ctx, std::string_view id, wire::AuditEntry* audit = nullptr);

// ---- pipeline definitions ----

// One stored definition.
struct PipelineDefinitionRow {
  std::string Name;
  config::Definition Definition;
  int64_t Updated = 0;
};

// One registered worker as the satisfiability check sees it.
struct WorkerTier {
  wire::StrList Capabilities;
  int64_t Tier = 0;
};

// The registered fleet: a stage is staffable when one worker at or above
// the tier holds every capability (exact case). An empty fleet staffs
// nothing.
class WorkerTiers : public config::CountingRegistry {
 public:
  WorkerTiers() = default;
  explicit WorkerTiers(std::vector<WorkerTier> entries) : entries_(std::move(entries)) {}
  bool Satisfiable(const std::vector<std::string>& caps, int64_t tier) const override;
  int64_t Workers() const override { return static_cast<int64_t>(entries_.size()); }
  const std::vector<WorkerTier>& Entries() const { return entries_; }

 private:
  std::vector<WorkerTier> entries_;
};

// The shipped definitions overlaid by name with the stored ones, built on
// every call.
Result<config::Set> PipelineSet(Store& s, const base::Context& ctx);
// Moves whenever a definition write or delete of this handle commits; with
// PRAGMA data_version (other connections' commits) it tells a cached set
// from a stale one.
uint64_t PipelineDefinitionStamp(Store& s);
// Both halves of that test at once; equal stamps mean an unchanged set. A
// commit of another connection shows from this handle's next statement on.
struct PipelineSetStamp {
  uint64_t Generation = 0;
  int64_t DataVersion = 0;
  bool operator==(const PipelineSetStamp&) const = default;
};
Result<PipelineSetStamp> CurrentPipelineSetStamp(Store& s, const base::Context& ctx);
// By name; one row that no longer parses fails the read, naming it.
Result<std::vector<PipelineDefinitionRow>> StoredPipelineDefinitions(Store& s, const base::Context& ctx);
Result<std::optional<config::Definition>> GetPipelineDefinition(Store& s, const base::Context& ctx,
                                                                std::string_view name);
// Stores the definition when the set it makes still loads, its land stage
// has at most one auto-land gate and the fleet can staff it; every refusal
// on its own line.
Result<> SetPipelineDefinition(Store& s, const base::Context& ctx, const config::Definition& d,
                               const config::Defaults& defaults);
// The same checks, writing nothing; empty when the definition would be
// stored.
std::vector<Error> ValidatePipelineDefinition(Store& s, const base::Context& ctx, const config::Definition& d,
                                              const config::Defaults& defaults);
// A name without a row succeeds and changes nothing.
Result<> DeletePipelineDefinition(Store& s, const base::Context& ctx, std::string_view name);
Result<WorkerTiers> WorkerRegistry(Store& s, const base::Context& ctx);

// Whether a new task may name the template; never fails (logs instead).
bool IsDispatchableTemplate(Store& s, const base::Context& ctx, std::string_view name);
// The shipped names, then the runnable custom ones sorted; never fails.
std::vector<std::string> DispatchableTemplates(Store& s, const base::Context& ctx);

struct AutoLandGate {
  std::optional<config::GateDef> Gate;  // none when the land stage has none
  std::string Template;
};
// The one auto-land gate on the land stage of the parent's pipeline; the
// template comes back beside an error too.
base::WithError<AutoLandGate> AutoLandGateFor(Store& s, const base::Context& ctx, std::string_view parent);

// The templates a worker with an empty pipeline scope serves.
const wire::StrList& ShippedDispatchableTemplates();

}  // namespace zk::store
