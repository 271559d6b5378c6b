// Machine setup: init next to a coordinator (the operator's configuration,
// a minted join token, the enrolment profile and the local Ollama models),
// runner join on every other machine (runner.json and the zelto-runner user
// service), and runner update (the served runner build, verified by its
// SHA-256 before it is swapped in).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"
#include "cli/frame.h"

namespace zk::cli {

Result<> CmdInit(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdRunnerJoin(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdRunnerUpdate(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

}  // namespace zk::cli
