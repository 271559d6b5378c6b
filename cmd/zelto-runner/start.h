// zelto-runner's start-up: its flags, the configuration they and the
// environment make, and the runner run until a stop signal.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "seat/config.h"
#include "wake/wake.h"

namespace zk::runnerprog {

struct Flags {
  std::string Config;
  std::string Coordinator;
  std::string UpdatePin;
  bool WakeStatus = false;
  bool WakeConverge = false;
  bool WakeDryRun = false;
};

// Defines the program's flags on fs, writing into flags.
void DefineFlags(base::FlagSet& fs, Flags& flags);

using Getenv = std::function<std::string(const std::string&)>;

// The configuration the runner is given: loaded from the -config file, the
// coordinator and update pin the flags override, the token from ZELTO_TOKEN,
// else the legacy QUARVEL_TOKEN. A failure's text is the whole fatal line:
// "--config is required", "load config: %v" or "update: %v".
base::Result<seat::Config> PrepareConfig(const Flags& flags, const Getenv& getenv);

// The one-shot role-wake command of -wake-status or -wake-converge (the
// converge when both are set), through ops, reading no configuration; its
// exit status: 1 for a failure (a missing operation says that it is not
// built into this zelto-runner yet), 2 when a payload file is locally
// modified, else 0. The converge keeps no outcome note and warns nothing.
int WakeCommand(const Flags& flags, const wake::Ops& ops, const std::string& version, std::ostream& out,
                std::ostream& err);

// Creates the runner ("create runner: %v" is fatal) and runs it until the
// first SIGTERM or SIGINT, which later ones leave to finish; the exit
// status: 0 after that orderly stop, and "runner: %v" is fatal for any
// other end. The stop signals must be blocked already, before any thread
// started.
int RunSeat(const seat::Config& cfg);

}  // namespace zk::runnerprog
