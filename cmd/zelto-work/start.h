// zelto-work's start-up before its runner and control page exist: its
// flags, and the configuration it prepares for the runner.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "seat/config.h"

namespace zk::workprog {

struct Flags {
  std::string Config;
  std::string Addr;
  bool Contribute = true;
  bool NoBrowser = false;
  std::string UpdateURL;
  std::chrono::nanoseconds UpdateInterval{0};
  std::string UpdatePin;
  bool FreezeUpdates = false;
};

// ~/.zelto/work.json; "work.json" in the working directory without a home.
std::string defaultConfigPath();

// Defines the program's flags on fs, writing into flags.
void DefineFlags(base::FlagSet& fs, Flags& flags);

// The second line of a failed load: what the file needs at least, a file
// that starts once host, token and model are filled in (a runner with no
// model endpoint has nothing to do).
inline constexpr std::string_view kCreateHint =
    R"((create it with at least {"coordinator":"http://host:7000","token":"zlk_...","name":"my-box",)"
    R"("endpoints":[{"provider":"ollama","baseURL":"http://127.0.0.1:11434","model":"qwen2.5-coder:7b"}]}))";

// What the coordinator is told this machine updates from: "none" without an
// update URL, "coordinator" for the coordinator's own /update/work channel,
// else the URL without trailing "/" and without user information.
std::string updateSource(std::string_view update_url, std::string_view coordinator);

// The update settings the runner reports: the resolved pin (a refusal's text
// is the whole fatal line), updateSource's answer and the binary
// "zelto-work".
base::Result<> workRunnerConfig(seat::Config& cfg, const Flags& flags);

// Runs the program with its prepared configuration until a stop signal
// (exit 0, without waiting for the run) or an installed update, which
// replaces this process with the new build run with args. Never returns.
[[noreturn]] int RunWork(const Flags& flags, const seat::Config& cfg, const std::vector<std::string>& args);

}  // namespace zk::workprog
