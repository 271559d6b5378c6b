// API tokens, login accounts and model capability scores. A new token's
// secret is printed once, at its creation, and never listed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flag.h"
#include "cli/frame.h"
#include "cli/records.h"

namespace zk::cli {

// A comma-separated list: members trimmed, empty ones dropped.
std::vector<std::string> splitCapsList(std::string_view list);

struct tokenGrantOptions {
  std::string ID;
  std::string Name;
  std::string Caps;
};
std::unique_ptr<base::FlagSet> tokenGrantFlags(tokenGrantOptions& opts);

base::Result<> CmdToken(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdAccount(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdCapability(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io);

}  // namespace zk::cli
