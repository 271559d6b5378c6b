// The seat's side of task tags: the tags a task's paths imply (language by
// file extension, area and risk by where the file lives in this system's
// source tree), and the `tags` verb that prints the vocabulary in force.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"
#include "cli/frame.h"

namespace zk::cli {

// The sorted, distinct language:, area: and risk: tags of the paths.
std::vector<std::string> DeriveTags(const std::vector<std::string>& paths);
// The language of a file by its extension, any letter case; "" when unknown.
std::string LanguageForPath(std::string_view path);
// Every risk a path carries, each once, in the risk table's order.
std::vector<std::string> RisksForPath(std::string_view path);

// zelto tags [list]
base::Result<> CmdTagsList(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io);

}  // namespace zk::cli
