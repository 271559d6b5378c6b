// Task files kept in the coordinator's blob store, and the two verbs that
// queue GPU work: a render command with its transferred inputs, and an
// image generation with its sampler parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"
#include "wire/files.h"

namespace zk::cli {

// Stores the local file at path (a directory is refused) under name, or
// its base name; with fast, the source host:absolute-path is recorded too.
base::Result<wire::File> uploadOrRefFile(const base::Context& ctx, const Client& c, const std::string& path,
                                         const std::string& name, const std::string& kind, const std::string& task_id,
                                         bool fast);

// Width and height from "WxH" in the lower-cased text: two signed decimals
// (blanks before each skipped) around the "x", anything after the height
// ignored; nullopt when it does not read.
std::optional<std::pair<int64_t, int64_t>> parseImageSize(std::string_view size);

struct imageParams {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Steps = 0;
  int64_t Seed = 0;
  std::string Model;
  std::string Negative;
};
// The image task's parameters as JSON: only the keys set, in alphabetical
// order; "{}" when none is.
std::string imageParamsJSON(const imageParams& p);

base::Result<> CmdFile(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdRender(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdImage(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

}  // namespace zk::cli
