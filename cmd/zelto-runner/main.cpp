#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/log.h"
#include "base/process.h"
#include "base/signal.h"
#include "start.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using namespace zk;
  base::SetNotDumpable();
  // Its log quotes coordinators, model servers, forges and trackers, and is
  // read on a terminal: none of their bytes may drive it.
  base::SetLogForTerminal(true);
  version::MaybePrint(argc, argv);
  // Before any thread exists, so that only the runner's signal watch
  // receives SIGTERM and SIGINT.
  base::BlockStopSignals();
  base::FlagSet fs("zelto-runner");
  runnerprog::Flags flags;
  runnerprog::DefineFlags(fs, flags);
  if (auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !parsed) {
    return base::Is(parsed.error(), base::ErrHelp()) ? 0 : 2;
  }
  if (flags.WakeStatus || flags.WakeConverge) {
    return runnerprog::WakeCommand(flags, wake::Binding(), version::Text(), std::cout, std::cerr);
  }
  auto cfg = runnerprog::PrepareConfig(flags, [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  });
  if (!cfg) base::Fatalf("%v", cfg.error());
  return runnerprog::RunSeat(*cfg);
}
