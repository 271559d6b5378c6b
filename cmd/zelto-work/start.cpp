#include "start.h"

#include "base/host.h"
#include "base/path.h"
#include "base/url.h"
#include "selfupdate/selfupdate.h"

namespace zk::workprog {

namespace {

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string defaultConfigPath() {
  auto home = base::UserHomeDir();
  if (!home) return "work.json";
  return base::JoinPath({*home, ".zelto", "work.json"});
}

void DefineFlags(base::FlagSet& fs, Flags& flags) {
  using namespace std::chrono_literals;
  fs.StringVar(&flags.Config, "config", defaultConfigPath(),
               "path to the work config JSON (coordinator + token + what this machine offers)");
  fs.StringVar(&flags.Addr, "addr", "127.0.0.1:7788", "local control-UI address");
  fs.BoolVar(&flags.Contribute, "contribute", true, "start contributing this machine's compute on launch");
  fs.BoolVar(&flags.NoBrowser, "no-browser", false, "don't open the control UI in a browser");
  fs.StringVar(&flags.UpdateURL, "update-url", "",
               "self-update channel base URL serving zelto-work (/manifest + /binary); empty disables");
  fs.DurationVar(&flags.UpdateInterval, "update-interval", selfupdate::kDefaultUpdateInterval,
                 "how often to check the update channel");
  fs.StringVar(&flags.UpdatePin, "update-pin", "",
               "update pin: a build number zelto-work updates up to and never past, read from <update-url>/v/<N>/; a "
               "running build above it is a deliberate downgrade. Overrides updatePin in the config; empty means the "
               "config decides, 0 means no pin.");
  fs.BoolVar(&flags.FreezeUpdates, "freeze-updates", false,
             "keep checking for updates but never apply them; reports availability without downloading or "
             "replacing the binary. Default false: a host that silently stops updating is worse than one that "
             "updates unexpectedly, because nothing surfaces it.");
}

std::string updateSource(std::string_view update_url, std::string_view coordinator) {
  const std::string_view stripped = withoutTrailingSlashes(update_url);
  if (stripped.empty()) return "none";
  if (!coordinator.empty() && stripped == std::string(withoutTrailingSlashes(coordinator)) + "/update/work") {
    return "coordinator";
  }
  if (auto u = base::ParseURL(stripped); u && u->User) {
    u->User.reset();
    return u->String();
  }
  return std::string(stripped);
}

base::Result<> workRunnerConfig(seat::Config& cfg, const Flags& flags) {
  auto pin = selfupdate::ResolveUpdatePin(flags.UpdatePin, cfg.UpdatePin);
  if (!pin) return base::Fail(pin.error());
  cfg.UpdatePin = *pin;
  cfg.UpdateSource = updateSource(flags.UpdateURL, cfg.Coordinator);
  cfg.UpdateBinary = "zelto-work";
  return {};
}

}  // namespace zk::workprog
