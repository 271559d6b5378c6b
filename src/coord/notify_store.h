// The coordinator's store as the notify sync reads it.
#pragma once

#include "notify/sync.h"
#include "store/store.h"

namespace zk::coord {

// Lets notify::NotifySync run on the coordinator's store without depending on it directly. The
// adapter keeps no state besides the store reference, so building a new one for each tick loses
// nothing; what has been notified is remembered in the database.
class NotifyStore final : public notify::SyncStore {
 public:
  explicit NotifyStore(store::Store& st) : st_(st) {}

  base::Result<std::vector<wire::NotifyTarget>> AllNotifyTargets(const base::Context& ctx) override;
  // Takes the whole target, not just its token, because the error text names the target and its
  // project. Listed tokens may still be sealed, so a sender has to get its credential here.
  base::Result<std::string> TokenForUse(const wire::NotifyTarget& target) override;
  base::Result<bool> MarkNotified(const base::Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> NotifiedKeys(const base::Context& ctx, std::string_view prefix) override;
  base::Result<std::vector<wire::Pipeline>> PipelinesByStatus(const base::Context& ctx,
                                                              std::string_view status) override;
  base::Result<std::vector<wire::Pipeline>> ActivePipelines(const base::Context& ctx) override;
  base::Result<wire::Pipeline> PipelineFor(const base::Context& ctx, std::string_view parent) override;
  base::Result<wire::Task> GetTask(const base::Context& ctx, std::string_view id) override;
  base::Result<wire::Task> TaskSummary(const base::Context& ctx, std::string_view id) override;
  // The tasks are summaries plus ResultRef; use GetTask where the full row is needed.
  base::Result<std::vector<wire::Task>> TasksWithStatus(const base::Context& ctx, std::string_view status) override;
  base::Result<std::vector<wire::BudgetPool>> AllBudgetPools(const base::Context& ctx) override;
  base::Result<std::vector<wire::Budget>> AllBudgets(const base::Context& ctx) override;
  base::Result<notify::PoolWindow> WindowOf(const wire::BudgetPool& pool,
                                            std::chrono::system_clock::time_point now) override;
  base::Result<double> SpendForPoolWindow(const base::Context& ctx, std::string_view pool, std::string_view project,
                                          int64_t from, int64_t to) override;
  base::Result<double> SpendForProjectMTD(const base::Context& ctx, std::string_view project) override;

 private:
  // Borrowed, not owned: the store must outlive the adapter and any sync built on it.
  store::Store& st_;
};

}  // namespace zk::coord
