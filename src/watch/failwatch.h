// The failure watch: every tick it looks at the failed tasks, picks those
// that failed for an operational reason (timeouts, dropped connections, git
// fetches, provider credit or server errors), and sends one escalation per
// task and cause to the lead role. What was sent is kept in the seen-set
// file, so a restart sends nothing twice; an escalation that could not be
// delivered is tried again at the next tick.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "watch/state.h"
#include "wire/escalation.h"
#include "wire/task.h"

namespace zk::watch {

// The coordinator's store as the watch reads it; its own message operation
// carries escalations when no other sender is installed.
class FailWatchStore : public wire::EscalationSender {
 public:
  // Every failed task of every project, by priority, then age; the watch
  // reads a task's id, project and result ref, so its brief, context refs
  // and lessons may be left empty.
  virtual Result<std::vector<wire::Task>> FailedTasks(const base::Context& ctx) = 0;
};

class FailWatch final : public wire::EscalationSenderSlot {
 public:
  FailWatch(FailWatchStore& st, State state, std::string path)
      : st_(st), state_(std::move(state)), path_(std::move(path)) {}

  // Installed before the loop starts; an empty one leaves the store's.
  void SetSender(std::shared_ptr<wire::EscalationSender> sender) override { sender_ = std::move(sender); }

  // On the very first start (no seen-set file) marks every operational
  // failure already recorded as seen without sending it, and writes the
  // file; returns how many were marked (0 when the file exists).
  Result<int64_t> SuppressRecordedFailuresOnce(const base::Context& ctx);
  // Ticks every interval until ctx ends, logging a failed tick as
  // "failwatch tick: <error>"; returns at once for an interval of zero or less.
  base::Result<> Run(const base::Context& ctx, base::Context::Clock::duration interval);
  base::Result<> Tick(const base::Context& ctx);

  const State& state() const { return state_; }

 private:
  FailWatchStore& st_;
  std::shared_ptr<wire::EscalationSender> sender_;
  State state_;
  std::string path_;
};

// A watch with the state loaded from path and no sender installed.
Result<FailWatch> NewFailWatch(FailWatchStore& st, std::string path);

}  // namespace zk::watch
