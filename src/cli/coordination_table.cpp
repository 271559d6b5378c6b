// The coordination commands' places in the verb table.
#include "cli/coordination_internal.h"
#include "cli/lessons.h"

namespace zk::cli {

// Hands installHandlers the caller's table along with pairs of a path and a handler, so the table
// is changed in place and nothing is returned.
void installCoordinationCommands(std::vector<verbRoute>& table) {
  // A path with a space, such as "msg send", names a verb and its sub-verb.
  installHandlers(table, {
                             {"lessons", CmdLessons},
                             {"roadmap", CmdRoadmap},
                             {"msg send", CmdMsgSend},
                             {"msg show", CmdMsgShow},
                             {"msg ack", CmdMsgAck},
                             {"msg read", CmdMsgMarkRead},
                             {"msg unread", CmdMsgUnread},
                             {"msg status", CmdMsgStatus},
                             {"inbox", CmdInbox},
                             {"role-wake", CmdRoleWake},
                         });
}

}  // namespace zk::cli
