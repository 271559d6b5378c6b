// The operator's commands: backups and the coordinator's update check,
// endpoints and model discovery, budgets and spend pools, dispatch and land
// policy, pipeline definitions, projects, integrations and sign-on. Each is
// a thin front over coordinator routes; the coordinator enforces the rules.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"
#include "cli/frame.h"

namespace zk::cli {

// backup and coordinator update.
Result<> CmdBackup(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdCoordinatorUpdate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io);

// A local inference server kind that speaks the OpenAI-compatible API.
struct Preset {
  std::string Name;
  std::string Provider;
  std::string DefaultURL;
  std::string APIPath;
  int64_t DefaultTier = 0;
};
// Exact, case-sensitive: "unknown preset %q (valid: %s)" otherwise.
Result<Preset> ResolvePreset(const std::string& name);
// The preset names, sorted.
std::vector<std::string> PresetNames();

// The model names an Ollama server lists at base + "/api/tags", in its
// order, empty names kept.
Result<std::vector<std::string>> DetectOllamaModels(const base::Context& ctx, const std::string& base);
// The model ids an OpenAI-compatible server lists, in its order, empty ids
// skipped.
Result<std::vector<std::string>> DetectOpenAIModels(const base::Context& ctx, const std::string& address);

Result<> CmdEndpointAdd(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdEndpointAddOllama(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io);
Result<> CmdEndpointRm(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdEndpointHosted(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io);
Result<> CmdWorkerRm(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

Result<> CmdBudget(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

Result<> CmdPolicy(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdLandPolicy(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdLandCapability(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io);
Result<> CmdLandDenyIdentity(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io);
Result<> CmdFrontier(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

Result<> CmdPipeline(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

Result<> CmdProjectUse(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdProjectCreate(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdProjectRetire(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdProjectReactivate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io);
Result<> CmdProjectDelete(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdProjectSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdProjectShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdProjects(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdProtocol(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdProtocolSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

Result<> CmdTracker(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdNotify(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

Result<> CmdSSO(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
Result<> CmdSAML(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

}  // namespace zk::cli
