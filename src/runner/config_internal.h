// The runner's own view of its configuration: capability normalisation, the
// check and session rules applied at load, the accessors with their
// defaults, and the executor settings a task runs with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/definition.h"
#include "runner/config.h"

namespace zk::runner {

using base::Error;

// "runner configuration refuses this task": every refusal that blames this
// seat's own configuration wraps it, so the failure carries the class
// "runner_config".
const Error& errRunnerConfigRefuses();

// "check isolation needs Linux (network namespaces, child subreaper)".
const Error& errCheckIsolationUnsupported();

using Capabilities = std::optional<std::vector<std::string>>;

// Trims each entry and drops the empty ones; retired, unknown and repeated
// names stay, in order, each with its "warn: " line. An absent list stays
// absent.
Capabilities processCapabilities(const Capabilities& declared);

// Every "can-test" removed, and one appended when the check block is
// eligible; otherwise "warn: not advertising ..." unless there is neither a
// block nor a declared "can-test".
Capabilities applyCheckCapability(const Capabilities& declared, const std::optional<CheckConfig>& check);

// Why the check block cannot run checks here; nil when it can.
Error checkEligibility(const std::optional<CheckConfig>& check);
Error toolchainResolves(std::string_view path);
// The shared module cache: the block's mod_cache, else ~/go/pkg/mod.
base::Result<std::string> modCache(const CheckConfig& check);

// Runs a command in a loopback-only network namespace and says whether that
// worked: the check sandbox's own probe, in every program that reads a
// seat's configuration; tests swap it.
using IsolationProbe = Error (*)();
extern IsolationProbe checkIsolationProbe;

bool isNilTransport(const std::shared_ptr<SessionTransport>& transport);
bool hasUsableSessionTransport(const Config& cfg);
// A session block without a transport, or a declared can-session without a
// usable transport.
Error validateSessionCapability(const Config& cfg);

bool transcriptsEnabled(const Config& cfg);
int64_t transcriptRetentionDays(const Config& cfg);
// "" when there is neither a dir nor a home directory.
std::string transcriptDir(const Config& cfg);
bool autoDetectModels(const Config& cfg);
std::string updateSource(const Config& cfg);  // "coordinator" when empty
std::string updateBinary(const Config& cfg);  // "zelto-runner" when empty

// For, then the pipeline's execute settings where the project entry sets
// nothing of its own (a pinned baseRef that differs is logged).
base::Result<ExecutorConfig> effectiveExecutor(const std::optional<ExecutorConfig>& block, std::string_view project,
                                               const std::optional<config::ExecuteConfig>& pipeline);
// The warning for a project entry's baseRef that overrides the pipeline's;
// "" when both are not set or they agree.
std::string baseRefPinWarning(std::string_view project, std::string_view entry_base_ref,
                              std::string_view pipeline_base_ref);

}  // namespace zk::runner
