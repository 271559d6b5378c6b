// The runner's own view of its seat's configuration: the accessors with
// their defaults, and the executor settings a task runs with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/definition.h"
#include "contain/contain.h"
#include "seat/config.h"

namespace zk::runner {

bool transcriptsEnabled(const seat::Config& cfg);
int64_t transcriptRetentionDays(const seat::Config& cfg);
// "" when there is neither a dir nor a home directory.
std::string transcriptDir(const seat::Config& cfg);
bool autoDetectModels(const seat::Config& cfg);
std::string updateSource(const seat::Config& cfg);  // "coordinator" when empty
std::string updateBinary(const seat::Config& cfg);  // "zelto-runner" when empty

// For, then the pipeline's execute settings where the project entry sets
// nothing of its own (a pinned baseRef that differs is logged).
base::Result<seat::ExecutorConfig> effectiveExecutor(const std::optional<seat::ExecutorConfig>& block,
                                                     std::string_view project,
                                                     const std::optional<config::ExecuteConfig>& pipeline);
// The checkouts the executor block names (its own and its projects'), each
// once, in the order written.
std::vector<std::string> seatCheckouts(const seat::Config& cfg);
// What of the seat no command may see: its checkouts (a check repository
// kept as a local folder too), its home, its configuration file and its
// checks' scratch folder.
contain::SeatOwn seatOwn(const seat::Config& cfg);
// What the view of the seat's commands is made from: its own, the folders
// it names and this process's environment.
contain::ViewSettings viewSettings(const seat::Config& cfg);
// The seat's files no command reads even where its view shows them: its
// configuration file and its transcripts' folder, as absolute paths.
std::vector<std::string> seatHidden(const seat::Config& cfg);
// This process's environment, one NAME=value a line.
std::vector<std::string> processEnv();

// The warning for a project entry's baseRef that overrides the pipeline's;
// "" when both are not set or they agree.
std::string baseRefPinWarning(std::string_view project, std::string_view entry_base_ref,
                              std::string_view pipeline_base_ref);

}  // namespace zk::runner
