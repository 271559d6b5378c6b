/*
 * Adapts the coordinator's store to the interface that the notify sync works against. Most calls
 * pass straight through to a store function with the same arguments and hand back its result,
 * errors included. The exceptions are the token, which is opened at the moment of use, the task
 * listing, which is narrowed to summaries, and the pool window, which is computed from the pool
 * and the given time without touching the store.
 */
#include "coord/notify_store.h"

#include "base/format.h"
#include "store/integrations/integrations.h"
#include "store/pipelines/pipelines.h"
#include "store/secrets.h"
#include "store/spend/budgets.h"
#include "store/tasks/tasks.h"
#include "wire/spend.h"

namespace zk::coord {

using base::Result;

Result<std::vector<wire::NotifyTarget>> NotifyStore::AllNotifyTargets(const base::Context& ctx) {
  return store::AllNotifyTargets(st_, ctx);
}

// The listing opens what it can and shows the rest as stored; a token that
// stayed sealed must not go out as a credential.
Result<std::string> NotifyStore::TokenForUse(const wire::NotifyTarget& target) {
  // The description names the target and project in the error, so a log line reads "notify target
  // webhook of project "default": the stored secret is sealed".
  return store::OpenSecretForUse(st_, target.Token,
                                 base::Sprintf("notify target %s of project %q", target.Target, target.Project));
}

Result<bool> NotifyStore::MarkNotified(const base::Context& ctx, std::string_view key) {
  return store::MarkNotified(st_, ctx, key);
}

Result<std::vector<std::string>> NotifyStore::NotifiedKeys(const base::Context& ctx, std::string_view prefix) {
  return store::NotifiedKeys(st_, ctx, prefix);
}

Result<std::vector<wire::Pipeline>> NotifyStore::PipelinesByStatus(const base::Context& ctx, std::string_view status) {
  return store::PipelinesByStatus(st_, ctx, status);
}

Result<std::vector<wire::Pipeline>> NotifyStore::ActivePipelines(const base::Context& ctx) {
  return store::ActivePipelines(st_, ctx);
}

Result<wire::Pipeline> NotifyStore::PipelineFor(const base::Context& ctx, std::string_view parent) {
  return store::PipelineFor(st_, ctx, parent);
}

Result<wire::Task> NotifyStore::GetTask(const base::Context& ctx, std::string_view id) {
  return store::GetTask(st_, ctx, id);
}

Result<wire::Task> NotifyStore::TaskSummary(const base::Context& ctx, std::string_view id) {
  return store::GetTaskSummary(st_, ctx, id);
}

// Reads summaries and asks for the ResultRef text on top, because a failure notice quotes the
// task's result. Other long texts are not requested, so callers should not count on them being
// filled.
Result<std::vector<wire::Task>> NotifyStore::TasksWithStatus(const base::Context& ctx, std::string_view status) {
  wire::TaskFilter filter;
  filter.Status = std::string(status);
  auto listed = store::ListTaskSummaries(st_, ctx, filter, store::TaskTexts{.ResultRef = true});
  if (!listed) return base::Fail(listed.error());
  // A row that does not decode fails the listing, as the whole read did.
  if (!listed->Skipped.empty()) return base::Fail(listed->Skipped.front().Err);
  return std::move(listed->Tasks);
}

Result<std::vector<wire::BudgetPool>> NotifyStore::AllBudgetPools(const base::Context& ctx) {
  return store::AllBudgetPools(st_, ctx);
}

Result<std::vector<wire::Budget>> NotifyStore::AllBudgets(const base::Context& ctx) {
  return store::AllBudgets(st_, ctx);
}

// Turns the pair from wire::PoolWindow into the sync's own type, first and second in the same
// order. The caller supplies the time, so a fake clock can drive it.
Result<notify::PoolWindow> NotifyStore::WindowOf(const wire::BudgetPool& pool,
                                                 std::chrono::system_clock::time_point now) {
  auto window = wire::PoolWindow(pool, now);
  if (!window) return base::Fail(window.error());
  return notify::PoolWindow{window->first, window->second};
}

Result<double> NotifyStore::SpendForPoolWindow(const base::Context& ctx, std::string_view pool,
                                               std::string_view project, int64_t from, int64_t to) {
  return store::SpendForPoolWindow(st_, ctx, pool, project, from, to);
}

Result<double> NotifyStore::SpendForProjectMTD(const base::Context& ctx, std::string_view project) {
  return store::SpendForProjectMTD(st_, ctx, project);
}

}  // namespace zk::coord
