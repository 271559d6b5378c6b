#include <cstdlib>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/log.h"
#include "base/process.h"
#include "base/signal.h"
#include "base/takeover.h"
#include "start.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using namespace zk;
  base::SetNotDumpable();
  // Its log quotes coordinators, model servers, forges and trackers, and is
  // read on a terminal: none of their bytes may drive it.
  base::SetLogForTerminal(true);
  version::MaybePrint(argc, argv);
  // Before any thread exists: an update's take-over gives the new image the
  // mask main started with, and only the signal watch sees the stop signals.
  base::SaveStartupSignalMask();
  base::BlockStopSignals();
  base::FlagSet fs("zelto-work");
  workprog::Flags flags;
  workprog::DefineFlags(fs, flags);
  if (auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !parsed) {
    return base::Is(parsed.error(), base::ErrHelp()) ? 0 : 2;
  }
  auto cfg = seat::LoadConfig(flags.Config);
  if (!cfg) {
    base::Logf("load config %s: %v", flags.Config, cfg.error());
    base::Fatalf("%s", workprog::kCreateHint);
  }
  if (const char* token = std::getenv("ZELTO_TOKEN"); token != nullptr && *token != '\0') cfg->Token = token;
  if (auto prepared = workprog::workRunnerConfig(*cfg, flags); !prepared) base::Fatalf("%v", prepared.error());
  return workprog::RunWork(flags, *cfg, std::vector<std::string>(argv, argv + argc));
}
