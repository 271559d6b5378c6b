#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mail/escalation.h"
#include "mail/mailenv.h"
#include "wire/escalation.h"
#include "wire/fleet.h"

namespace zk::mail {

// Roles with a mailbox of their own name in the sentinel's domain.
inline constexpr std::array<std::string_view, 9> mailboxRoles = {
    "zelto", "coder", "operator", "lead", "manager", "monitor", "reviewer", "detector", "sentinel"};
// A role starting with one of these, and longer, has a mailbox too.
inline constexpr std::array<std::string_view, 1> mailboxRolePrefixes = {"support-"};
inline constexpr std::string_view kSentinelLocalPart = "sentinel";

using mailConfigSource = std::function<base::Result<MailConfig>()>;
using transportConstructor = std::function<std::shared_ptr<wire::EscalationSender>()>;

base::Result<bool> wireFailwatchEscalations(wire::EscalationSenderSlot* failwatch, wire::EscalationStore* store,
                                            const mailConfigSource& load, const transportConstructor& make);

// The text before the first "@"; all of it without one.
std::string_view localPart(std::string_view address);
// The mailbox of a role; "" when it has none.
std::string mailboxRoleFor(std::string_view role);

struct rosterMatch {
  std::string Holder;  // a worker's name, or "all"
  std::string Role;    // the holder's role; "" for "all" or a holder not listed
};
base::Result<rosterMatch> resolveAgainstRoster(const std::vector<wire::Worker>& workers, std::string_view recipient);

// Mails what is addressed to a role with a mailbox; leaves the rest to the
// store, saying so once per role.
class escalationTransport final : public wire::EscalationSender {
 public:
  escalationTransport(wire::EscalationStore& st, std::shared_ptr<wire::EscalationSender> tr)
      : st_(st), tr_(std::move(tr)) {}
  base::Result<std::string> SendMessage(const base::Context& ctx, const wire::Message& msg) override;

 private:
  void reportNoAccount(const std::string& holder, const std::string& role);

  wire::EscalationStore& st_;
  std::shared_ptr<wire::EscalationSender> tr_;
  std::mutex mu_;  // guards reported_
  std::set<std::string> reported_;
};

}  // namespace zk::mail
