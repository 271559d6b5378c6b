// Where the coordinator's escalations go: the store's own message operation,
// or a transport that carries them to a role's mailbox.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "wire/common.h"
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

}  // namespace zk::wire
