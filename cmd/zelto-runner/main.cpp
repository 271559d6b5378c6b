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
  base::FlagSet fs("zelto-runner");
  runnerprog::Flags flags;
  runnerprog::DefineFlags(fs, flags);
  if (auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !parsed) {
    return base::Is(parsed.error(), base::ErrHelp()) ? 0 : 2;
  }
  auto cfg = runnerprog::PrepareConfig(flags, [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  });
  if (!cfg) base::Fatalf("%v", cfg.error());
  base::Fatalf("zelto-runner: the runner itself is not built yet; seat %q was configured and nothing was started",
               cfg->Name);
}
