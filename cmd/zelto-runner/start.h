// zelto-runner's start-up: its flags, the configuration they and the
// environment make, and the runner run until a stop signal.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "runner/config.h"

namespace zk::runnerprog {

struct Flags {
  std::string Config;
  std::string Coordinator;
  std::string UpdatePin;
};

// Defines the program's flags on fs, writing into flags.
void DefineFlags(base::FlagSet& fs, Flags& flags);

using Getenv = std::function<std::string(const std::string&)>;

// The configuration the runner is given: loaded from the -config file, the
// coordinator and update pin the flags override, the token from ZELTO_TOKEN,
// else the legacy QUARVEL_TOKEN. A failure's text is the whole fatal line:
// "--config is required", "load config: %v" or "update: %v".
base::Result<runner::Config> PrepareConfig(const Flags& flags, const Getenv& getenv);

// Creates the runner ("create runner: %v" is fatal) and runs it until the
// first SIGTERM or SIGINT, which later ones leave to finish; the exit
// status: 0 after that orderly stop, and "runner: %v" is fatal for any
// other end. The stop signals must be blocked already, before any thread
// started.
int RunSeat(const runner::Config& cfg);

}  // namespace zk::runnerprog
