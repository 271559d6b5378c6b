// A worker seat: it registers with the coordinator, registers its model
// endpoints, keeps a heartbeat and claims tasks one at a time until its
// context ends. zelto-runner runs one as the whole program, zelto-work
// inside its own process.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "seat/config.h"

namespace zk::runner {

// The seat's record; its members are the package's own.
struct Runner;

// A seat for cfg (copied; the caller's stays as it was). Refusals: "runner
// config: %w" for a session the seat cannot serve, an auto-detected model
// that cannot be chosen, "create provider: %w", and "runner has no endpoints
// and no render target: nothing to do".
base::Result<std::shared_ptr<Runner>> NewRunner(const seat::Config& cfg);

// Starts the seat and runs it until ctx ends, then returns ctx's own error
// once every thread it started has ended; returns earlier only when start-up
// fails. Call it once per Runner.
base::Result<> Run(Runner& r, const base::Context& ctx);

}  // namespace zk::runner
