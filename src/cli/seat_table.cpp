// The seat commands' places in the verb table.
#include "cli/seat_cmds_internal.h"
#include "cli/tags.h"

namespace zk::cli {

// Hands installHandlers the caller's verb table and a list that pairs the words of each seat
// command with its handler, so sessions, claims, facts, jobs, wakes and tags are all reached
// through one shared table; a two-word verb such as "fact set" is a single key with one blank,
// separate from the listing verb "facts".
void installSeatCommands(std::vector<verbRoute>& table) {
  installHandlers(table, {
                             {"session register", CmdSessionRegister},
                             {"session heartbeat", CmdSessionHeartbeat},
                             {"sessions", CmdSessions},
                             {"addresses", CmdAddresses},
                             {"myview", CmdMyView},
                             {"claim", CmdClaim},
                             {"claims", CmdClaims},
                             {"unclaim", CmdUnclaim},
                             {"fact set", CmdFactSet},
                             {"fact get", CmdFactGet},
                             {"facts", CmdFacts},
                             {"jobs", CmdJobs},
                             {"job set", CmdJobSet},
                             {"job rm", CmdJobRm},
                             {"wakes", CmdWakes},
                             {"tags", CmdTagsList},
                         });
}

}  // namespace zk::cli
