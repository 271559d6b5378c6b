// Escalations of operational failures by mail: at coordinator start-up the
// failure watch gets a sender that mails each escalation to the mailbox of
// the role it is addressed to, when this host's mail.env is the sentinel
// account's. mail.env, the configuration directory and the role mailboxes
// are the seat's: the coordinator reads them as its host's seat would,
// through the same code.
#pragma once

#include "base/error.h"
#include "wire/escalation.h"

namespace zk::mail {

// Installs the mail escalation sender in failwatch. Returns whether it was
// installed: a missing, refused or non-sentinel mail.env is logged and
// installs nothing, so the coordinator runs without the watch. Errors only
// for a missing argument or an unexpected failure. store must outlive
// failwatch's use of the sender.
base::Result<bool> WireFailwatchEscalations(wire::EscalationSenderSlot* failwatch, wire::EscalationStore* store);

}  // namespace zk::mail
