#include <cstdlib>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/log.h"
#include "base/process.h"
#include "start.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using namespace zk;
  base::SetNotDumpable();
  version::MaybePrint(argc, argv);
  base::FlagSet fs("zelto-work");
  workprog::Flags flags;
  workprog::DefineFlags(fs, flags);
  if (auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !parsed) {
    return base::Is(parsed.error(), base::ErrHelp()) ? 0 : 2;
  }
  auto cfg = runner::LoadConfig(flags.Config);
  if (!cfg) {
    base::Logf("load config %s: %v", flags.Config, cfg.error());
    base::Fatalf("%s", workprog::kCreateHint);
  }
  if (const char* token = std::getenv("ZELTO_TOKEN"); token != nullptr && *token != '\0') cfg->Token = token;
  if (auto prepared = workprog::workRunnerConfig(*cfg, flags); !prepared) base::Fatalf("%v", prepared.error());
  base::Fatalf(
      "zelto-work: the worker manager and control page are not built yet; seat %q was configured and nothing "
      "was started",
      cfg->Name);
}
