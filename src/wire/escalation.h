// Where the coordinator's escalations go: the store's own message operation,
// or a transport that carries them to a role's mailbox.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "wire/common.h"
#include "wire/fleet.h"
#include "wire/messages.h"

namespace zk::wire {

class EscalationSender {
 public:
  virtual ~EscalationSender() = default;
  // The message's identifier, as the receiving side assigned it.
  virtual Result<std::string> SendMessage(const base::Context& ctx, const Message& msg) = 0;
};

// A function taken as a sender; an empty function sends nothing and counts as
// no sender at all.
class EscalationSenderFunc final : public EscalationSender {
 public:
  using Func = std::function<Result<std::string>(const base::Context&, const Message&)>;
  explicit EscalationSenderFunc(Func fn) : fn_(std::move(fn)) {}
  Result<std::string> SendMessage(const base::Context& ctx, const Message& msg) override { return fn_(ctx, msg); }
  bool Empty() const { return !fn_; }

 private:
  Func fn_;
};

// Unset, or a function sender holding no function.
inline bool IsNilSender(const std::shared_ptr<EscalationSender>& sender) {
  if (!sender) return true;
  auto* fn = dynamic_cast<const EscalationSenderFunc*>(sender.get());
  return fn && fn->Empty();
}

// Where a sender is installed: the failure watch takes its own before its
// loop starts.
class EscalationSenderSlot {
 public:
  virtual ~EscalationSenderSlot() = default;
  virtual void SetSender(std::shared_ptr<EscalationSender> sender) = 0;
};

// What the mail escalation transport needs of the coordinator's store: the
// roster to resolve a role to its holder, and the store's own message
// operation for the roles that have no mailbox.
class EscalationStore : public EscalationSender {
 public:
  // Every registered worker, by name.
  virtual Result<std::vector<Worker>> ListWorkers(const base::Context& ctx) = 0;
};

}  // namespace zk::wire
