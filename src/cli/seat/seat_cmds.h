// The seat's coordination commands: registering the session and keeping it
// alive, the roster and the addresses mail can go to, a role's personal
// view of the board, path claims, facts, jobs and the wake log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"
#include "cli/frame.h"

namespace zk::cli {

// Each takes the words after its verb (or sub-verb).
base::Result<> CmdSessionRegister(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                  const Streams& io);
base::Result<> CmdSessionHeartbeat(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                   const Streams& io);
base::Result<> CmdSessions(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io);
base::Result<> CmdAddresses(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io);
base::Result<> CmdMyView(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdClaim(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdClaims(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdUnclaim(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdFactSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdFactGet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdFacts(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdJobs(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdJobSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdJobRm(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdWakes(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

// The templates a worker with an empty pipeline list may take work of.
inline constexpr std::string_view kDefaultPipelineScope[] = {
    "execute-review", "draft-review", "plan-execute", "plan-execute-shared", "solo", "solo-human", "bench"};

// Whether a task of the template may go to a worker with this scope: an
// empty template always, else an entry of the scope, or of the default
// scope when the list is empty.
bool PipelineInScope(const std::vector<std::string>& scope, std::string_view template_name);

}  // namespace zk::cli
