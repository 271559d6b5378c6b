// The seat's role-wake payload: the wake package's catalogue and converge
// behind the runner's interface.
#include "runner/rolewake.h"

#include "wake/wake.h"

namespace zk::runner {

namespace {

wake::ConvergeOptions toWake(const WakeOptions& o) {
  wake::ConvergeOptions w = wake::DefaultOptions(o.Home, o.Version);
  w.DryRun = o.DryRun;
  return w;
}

class payloadRoleWake final : public RoleWake {
 public:
  WakeOptions DefaultOptions(const std::string& home, const std::string& version) const override {
    return {home, version, false};
  }
  bool InstalledHere(const WakeOptions& options) const override { return wake::InstalledHere(toWake(options)); }
  base::Result<std::vector<WakeResult>> Converge(const WakeOptions& options) const override {
    auto results = wake::Converge(toWake(options));
    if (!results) return base::Fail(results.error());
    std::vector<WakeResult> out;
    for (auto& r : *results) {
      out.push_back({std::move(r.Name), std::move(r.Path), static_cast<WakeOutcome>(r.Outcome), std::move(r.Detail)});
    }
    return out;
  }
  std::string Report(const std::vector<WakeResult>& results) const override {
    std::vector<wake::Result> back;
    for (const auto& r : results) back.push_back({r.Name, r.Path, static_cast<wake::Outcome>(r.Outcome), r.Detail});
    return wake::Report(back);
  }
};

}  // namespace

std::shared_ptr<const RoleWake> PayloadRoleWake() {
  static const auto payload = std::make_shared<const payloadRoleWake>();
  return payload;
}

}  // namespace zk::runner
