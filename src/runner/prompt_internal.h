// What a model-using stage's prompt is made of: the playbook's reading list
// for the task at its stage, and the task's context files, read only where
// they may leave this machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "playbook/playbook.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

using base::Result;

// The seat's reading lists, asked of the coordinator per task and stage.
// Any stage may ask through it at once.
class readingLists {
 public:
  explicit readingLists(::zk::client::Client& client) : client_(client) {}

  // The playbook for the task at stage; none (logged) when it cannot be had.
  std::optional<playbook::Result> forStage(const base::Context& ctx, const wire::Task& task, const std::string& stage);

 private:
  ::zk::client::Client& client_;
  // A coordinator without a playbook directory answers every retrieval so:
  // said once, not as a failure of every task.
  std::atomic<bool> offSaid_{false};
};

// The reading-list block every model-using stage puts before its brief.
std::string renderReadingList(const playbook::Result& list);

// The largest context file a prompt takes.
inline constexpr int64_t kMaxContextFileBytes = int64_t{16} << 20;

// The content of a context file a task names, read only when its real path
// (links resolved) is a regular file of at most 16 MiB that is not the
// seat's configuration file (cfg.Path), not inside a hidden entry of the
// home directory (~/.zelto, ~/.ssh, ...) and not under /proc, /sys or /dev:
// a task's creator must not be able to send this machine's keys to a model
// and read them back. A refusal's text begins "refused: ".
Result<std::string> readContextFile(const seat::Config& cfg, std::string_view item);
// The real path of a local file that readContextFile's rules let leave this
// machine (a regular file of any size); otherwise its refusal.
Result<std::string> vettedLocalFile(const seat::Config& cfg, std::string_view path);

}  // namespace zk::runner
