/*
 * Answers false without an error and leaves both arguments untouched.
 */
#include "cli/escalation.h"

namespace zk::cli {

base::Result<bool> WireFailwatchEscalations(wire::EscalationSenderSlot* failwatch, wire::EscalationStore* store) {
  (void)failwatch;
  (void)store;
  return false;
}

}  // namespace zk::cli
