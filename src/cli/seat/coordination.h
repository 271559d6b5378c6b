// The seat's coordination commands beyond registration: roadmaps (a
// project's ordered items and the slices that turn them into tasks),
// messages between seats and roles, and the role-wake verb that reports and
// converges the seat's role-wake payload.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"
#include "cli/frame.h"

namespace zk::cli {

// Each takes the words after its verb (or sub-verb).
base::Result<> CmdRoadmap(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdMsgSend(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdInbox(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdMsgAck(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdMsgMarkRead(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io);
base::Result<> CmdMsgUnread(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io);
base::Result<> CmdMsgShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdMsgStatus(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io);
base::Result<> CmdRoleWake(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io);

}  // namespace zk::cli
