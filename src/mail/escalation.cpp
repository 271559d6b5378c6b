/*
 * Routes each escalation either to a role's mailbox or to the store. At start-up
 * WireFailwatchEscalations hands the real configuration loader and mail sender to
 * wireFailwatchEscalations, which checks the preconditions and installs an escalationTransport in
 * the slot. From then on each message is resolved against a fresh worker list to a holder and that
 * holder's role, and the role decides the route. Between messages the transport remembers which
 * roles it has already reported as having no account.
 */
#include "mail/escalation.h"

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "mail/configdir_internal.h"
#include "mail/escalation_internal.h"
#include "mail/mail.h"
#include "mail/mail_internal.h"
#include "mail/mailenv_internal.h"

namespace zk::mail {

using base::Errorf;
using base::Fail;

// Without an "@" find returns npos, which substr reads as "to the end".
std::string_view localPart(std::string_view address) { return address.substr(0, address.find('@')); }

std::string mailboxRoleFor(std::string_view role) {
  if (!isMailboxName(role)) return "";
  for (std::string_view r : mailboxRoles) {
    if (role == r) return std::string(role);
  }
  // The name must be longer than the prefix: "support-eu" qualifies, a bare "support-" does not.
  for (std::string_view prefix : mailboxRolePrefixes) {
    if (role.starts_with(prefix) && role.size() > prefix.size()) return std::string(role);
  }
  return "";
}

// Tries "all" first, then a recipient without a colon as a worker's name or a role, and parses
// anything else as an address.
base::Result<rosterMatch> resolveAgainstRoster(const std::vector<wire::Worker>& workers, std::string_view recipient) {
  if (recipient == "all") return rosterMatch{"all", ""};
  RoleHolders staffing = StaffingFrom(workers);
  auto role_of = [&](const std::string& name) -> std::string {
    for (const auto& w : workers) {
      if (w.Name == name) {
        auto it = w.Metadata.find("role");
        return it == w.Metadata.end() ? "" : it->second;
      }
    }
    return "";
  };
  std::string r(recipient);
  std::string holder;
  if (!r.empty() && r.find(':') == std::string::npos) {
    // A worker's own name wins over a role spelled the same, and the worker need not be live.
    bool named = std::ranges::any_of(workers, [&](const wire::Worker& w) { return w.Name == r; });
    if (named) {
      holder = r;
    } else if (auto it = staffing.Holders.find(r); it != staffing.Holders.end()) {
      holder = it->second;
    } else {
      return Fail(
          Errorf("escalation to %q: %w — no registered worker holds that role, so there is no address to send it to", r,
                 wire::ErrRoleUnheld()));
    }
  } else {
    // An empty recipient comes here too. Parsing precedes the live check, so malformed text is
    // refused even if a live worker bears it as a name.
    auto addr = wire::ParseAddress(r);
    if (!addr) return Fail(Errorf("escalation: %w", addr.error()));
    // A live worker named exactly like the address is preferred; otherwise the message goes to
    // whoever holds the address's role.
    if (staffing.Live.contains(r)) {
      holder = r;
    } else if (auto it = staffing.Holders.find(addr->Role); it != staffing.Holders.end()) {
      holder = it->second;
    } else {
      return Fail(Errorf("escalation to %q: %w", r, wire::ErrRoleUnheld()));
    }
  }
  // The role is the holder's own, not the text addressed: a message to worker "a" with role "lead"
  // resolves to "lead".
  return rosterMatch{holder, role_of(holder)};
}

void escalationTransport::reportNoAccount(const std::string& holder, const std::string& role) {
  std::lock_guard lock(mu_);
  // insert reports false for a role seen before. Holders without a role share the empty entry, so
  // together they produce one log line.
  if (!reported_.insert(role).second) return;
  base::Logf(
      "failwatch: %q holds the role %q, which has no mail account; escalations addressed to it stay on the store",
      holder, role);
}

base::Result<std::string> escalationTransport::SendMessage(const base::Context& ctx, const wire::Message& msg) {
  // Listed for every message, so a role that changes hands is followed without wiring again. A
  // failed listing is returned as an error and does not fall back to the store.
  auto workers = st_.ListWorkers(ctx);
  if (!workers) return Fail(Errorf("escalation: resolve %q: %w", msg.Recipient, workers.error()));
  auto match = resolveAgainstRoster(*workers, msg.Recipient);
  if (!match) return Fail(match.error());
  if (std::string mailbox = mailboxRoleFor(match->Role); !mailbox.empty()) {
    // Only the copy is readdressed; the store route below passes on the message with its original
    // recipient.
    wire::Message to_mailbox = msg;
    to_mailbox.Recipient = mailbox;
    return tr_->SendMessage(ctx, to_mailbox);
  }
  reportNoAccount(match->Holder, match->Role);
  return st_.SendMessage(ctx, msg);
}

base::Result<bool> wireFailwatchEscalations(wire::EscalationSenderSlot* failwatch, wire::EscalationStore* store,
                                            const mailConfigSource& load, const transportConstructor& make) {
  if (failwatch == nullptr) return Fail(base::NewError("wire failwatch escalations: no failwatch"));
  if (store == nullptr) {
    return Fail(base::NewError("wire failwatch escalations: no roster to resolve recipients against"));
  }
  auto cfg = load();
  if (!cfg) {
    const base::Error& err = cfg.error();
    // Has to precede the broader refusal test, which would also match a missing file and log it as
    // a problem instead of an optional feature left off.
    if (base::Is(err, errMailEnvRefused()) && base::Is(err, base::ErrNotExist())) {
      base::Logf("email escalation is not configured (optional); the coordinator runs without it");
      return false;
    }
    if (base::Is(err, errMailEnvRefused())) {
      base::Logf("failwatch not wired (escalations over mail are off): %v", err);
      return false;
    }
    return Fail(Errorf("wire failwatch escalations: %w", err));
  }
  // Checked before make runs, so a seat with another account never constructs a transport.
  if (localPart(cfg->Address) != kSentinelLocalPart) {
    base::Logf("failwatch not wired (escalations over mail are off): this seat's mail.env is not the %s@ account",
               kSentinelLocalPart);
    return false;
  }
  std::shared_ptr<wire::EscalationSender> tr = make();
  // Checked before wrapping, since the slot would afterwards see only a valid escalationTransport
  // around the nil sender.
  if (wire::IsNilSender(tr)) {
    return Fail(base::NewError(
        "wire failwatch escalations: the transport constructor returned no transport; escalations stay on the store "
        "rather than being routed into a nil sender that would panic on the first tick"));
  }
  failwatch->SetSender(std::make_shared<escalationTransport>(*store, std::move(tr)));
  return true;
}

base::Result<bool> WireFailwatchEscalations(wire::EscalationSenderSlot* failwatch, wire::EscalationStore* store) {
  // The lambda's shared pointer keeps the one MailTransport alive as long as the sender, and every
  // message reuses it.
  return wireFailwatchEscalations(failwatch, store, LoadMailConfig, [] {
    auto mail = std::make_shared<MailTransport>();
    return std::make_shared<wire::EscalationSenderFunc>(
        [mail](const base::Context& ctx, const wire::Message& msg) -> base::Result<std::string> {
          SentMessage sent = mail->SendMessage(ctx, msg);
          // MailTransport reports failure in a field of its result, which is turned here into the
          // Result that the sender interface expects.
          if (sent.Err) return Fail(sent.Err);
          return sent.ID;
        });
  });
}

}  // namespace zk::mail
