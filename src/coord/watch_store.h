// The coordinator's store as the failure watch reads it, and as the mail
// escalation transport resolves roles and falls back on it.
#pragma once

#include "store/store.h"
#include "watch/failwatch.h"
#include "wire/escalation.h"

namespace zk::coord {

class WatchStore final : public watch::FailWatchStore, public wire::EscalationStore {
 public:
  explicit WatchStore(store::Store& st) : st_(st) {}

  base::Result<std::vector<wire::Task>> FailedTasks(const base::Context& ctx) override;
  base::Result<std::string> SendMessage(const base::Context& ctx, const wire::Message& msg) override;
  base::Result<std::vector<wire::Worker>> ListWorkers(const base::Context& ctx) override;

 private:
  store::Store& st_;
};

}  // namespace zk::coord
