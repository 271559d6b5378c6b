// The coordination commands' places in the verb table.
#include "cli/coordination_internal.h"
#include "cli/lessons.h"

namespace zk::cli {

void installCoordinationCommands(std::vector<verbRoute>& table) {
  auto set = [&](std::string_view verb, std::string_view sub, const Handler& run) {
    for (auto& r : table) {
      if (r.Verb != verb) continue;
      if (sub.empty()) r.Run = run;
      for (auto& s : r.Subs) {
        if (s.Word == sub) s.Run = run;
      }
      return;
    }
  };
  set("lessons", "", CmdLessons);
  set("roadmap", "", CmdRoadmap);
  set("msg", "send", CmdMsgSend);
  set("msg", "show", CmdMsgShow);
  set("msg", "ack", CmdMsgAck);
  set("msg", "read", CmdMsgMarkRead);
  set("msg", "unread", CmdMsgUnread);
  set("msg", "status", CmdMsgStatus);
  set("inbox", "", CmdInbox);
  set("role-wake", "", CmdRoleWake);
}

}  // namespace zk::cli
