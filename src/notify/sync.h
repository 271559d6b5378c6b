// The notify sync: every tick it reads the store, builds the events that
// need someone outside (a change waiting to land, a draft waiting for
// review, a failed run, a pipeline out of attempts, spend past a budget's
// alert level or limit) and sends each once, ever, to the targets of its
// project. A key is marked before sending, so a target that was down or
// filtered the event never gets it later.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "notify/notify.h"
#include "wire/integrations.h"
#include "wire/pipeline.h"
#include "wire/spend.h"
#include "wire/task.h"

namespace zk::notify {

// The current window of a spend pool, [Start, End).
struct PoolWindow {
  std::chrono::sys_seconds Start;
  std::chrono::sys_seconds End;
};

// What the sync reads and writes in the coordinator's store.
class SyncStore {
 public:
  virtual ~SyncStore() = default;
  virtual Result<std::vector<wire::NotifyTarget>> AllNotifyTargets(const base::Context& ctx) = 0;
  // The target's token as it may be sent; a secret that cannot be opened is
  // refused.
  virtual Result<std::string> TokenForUse(const wire::NotifyTarget& target) = 0;
  // True only for the call that recorded the key.
  virtual Result<bool> MarkNotified(const base::Context& ctx, std::string_view key) = 0;
  // Every recorded key that begins with prefix.
  virtual Result<std::vector<std::string>> NotifiedKeys(const base::Context& ctx, std::string_view prefix) = 0;
  virtual Result<std::vector<wire::Pipeline>> PipelinesByStatus(const base::Context& ctx, std::string_view status) = 0;
  virtual Result<std::vector<wire::Pipeline>> ActivePipelines(const base::Context& ctx) = 0;
  virtual Result<wire::Pipeline> PipelineFor(const base::Context& ctx, std::string_view parent) = 0;
  virtual Result<wire::Task> GetTask(const base::Context& ctx, std::string_view id) = 0;
  // The task without its long texts: brief, context refs, result ref and
  // lessons are left empty. The sync reads a whole task only for an event it
  // has not sent yet.
  virtual Result<wire::Task> TaskSummary(const base::Context& ctx, std::string_view id) = 0;
  // Priority, then age; each read as TaskSummary reads it, with its result
  // ref.
  virtual Result<std::vector<wire::Task>> TasksWithStatus(const base::Context& ctx, std::string_view status) = 0;
  virtual Result<std::vector<wire::BudgetPool>> AllBudgetPools(const base::Context& ctx) = 0;
  virtual Result<std::vector<wire::Budget>> AllBudgets(const base::Context& ctx) = 0;
  virtual Result<PoolWindow> WindowOf(const wire::BudgetPool& pool, std::chrono::system_clock::time_point now) = 0;
  // project "" counts the whole pool.
  virtual Result<double> SpendForPoolWindow(const base::Context& ctx, std::string_view pool, std::string_view project,
                                            int64_t from, int64_t to) = 0;
  virtual Result<double> SpendForProjectMTD(const base::Context& ctx, std::string_view project) = 0;
};

class NotifySync {
 public:
  NotifySync(SyncStore& st, const base::Clock& clock) : st_(st), clock_(clock) {}

  // Ticks every interval (the first one interval after start) until ctx
  // ends, logging a failed tick as "notify sync: <error>"; returns at once
  // for an interval of zero or less.
  base::Result<> Run(const base::Context& ctx, base::Context::Clock::duration interval);
  base::Result<> Tick(const base::Context& ctx);

 private:
  using TargetsByProject = std::map<std::string, std::vector<wire::NotifyTarget>>;

  // The steps of a tick, in its order.
  base::Result<> landWaiting(const base::Context& ctx, const TargetsByProject& targets);
  base::Result<> failures(const base::Context& ctx, const TargetsByProject& targets);
  base::Result<> reviews(const base::Context& ctx, const TargetsByProject& targets);
  void poolAlerts(const base::Context& ctx, const TargetsByProject& targets, const std::vector<wire::BudgetPool>& pools,
                  std::chrono::system_clock::time_point now);
  base::Result<> projectBudgets(const base::Context& ctx, const TargetsByProject& targets,
                                const std::vector<wire::BudgetPool>& pools, std::chrono::system_clock::time_point now);

  void emit(const base::Context& ctx, const TargetsByProject& targets, const std::string& project,
            const std::string& key, const Event& ev);
  void emitAccountWide(const base::Context& ctx, const TargetsByProject& targets, const std::string& key,
                       const Event& ev);
  void dispatch(const base::Context& ctx, const std::vector<wire::NotifyTarget>& targets, const Event& ev);
  // Whether the key was recorded by this call; a failure is logged.
  bool markNew(const base::Context& ctx, const std::string& key);
  // Every key already sent that begins with one of prefixes.
  Result<std::unordered_set<std::string>> sentKeys(const base::Context& ctx,
                                                   const std::vector<std::string_view>& prefixes);
  // The task read whole when its project has a target; none otherwise or
  // when it cannot be read.
  std::optional<wire::Task> wholeTaskWithTargets(const base::Context& ctx, const TargetsByProject& targets,
                                                 std::string_view id);

  SyncStore& st_;
  const base::Clock& clock_;
};

}  // namespace zk::notify
