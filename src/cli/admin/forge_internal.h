// The forge and GitHub settings commands. A forge token is taken only from
// a file or standard input, never from the command line, and no command
// prints one.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flag.h"
#include "cli/frame.h"

namespace zk::cli {

// The token from the one source the operator gave (which of the two flags
// was given, whatever its value, is read from fs); in the standard input
// when --token is "-". One line ending is stripped.
base::Result<std::string> readForgeToken(const std::string& token, const std::string& token_file,
                                         const base::FlagSet& fs, const Streams& io);
void printForgeTokenHealth(std::ostream& out, const std::string& status, const std::string& reason,
                           const std::string& project, bool derived);

base::Result<> CmdForge(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdGitHub(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

}  // namespace zk::cli
