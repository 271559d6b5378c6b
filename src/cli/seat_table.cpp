// The seat commands' places in the verb table.
#include "cli/seat_cmds_internal.h"
#include "cli/tags.h"

namespace zk::cli {

void installSeatCommands(std::vector<verbRoute>& table) {
  auto set = [&](std::string_view verb, std::string_view sub, Handler run) {
    for (auto& r : table) {
      if (r.Verb != verb) continue;
      if (sub.empty()) {
        r.Run = std::move(run);
        return;
      }
      for (auto& s : r.Subs) {
        if (s.Word == sub) s.Run = run;
      }
      return;
    }
  };
  set("session", "register", CmdSessionRegister);
  set("session", "heartbeat", CmdSessionHeartbeat);
  set("sessions", "", CmdSessions);
  set("addresses", "", CmdAddresses);
  set("myview", "", CmdMyView);
  set("claim", "", CmdClaim);
  set("claims", "", CmdClaims);
  set("unclaim", "", CmdUnclaim);
  set("fact", "set", CmdFactSet);
  set("fact", "get", CmdFactGet);
  set("facts", "", CmdFacts);
  set("jobs", "", CmdJobs);
  set("job", "set", CmdJobSet);
  set("job", "rm", CmdJobRm);
  set("wakes", "", CmdWakes);
  set("tags", "", CmdTagsList);
}

}  // namespace zk::cli
