// The seat's role-wake payload: the wake package's catalogue and converge
// behind the runner's interface.
#include "runner/rolewake.h"

namespace zk::runner {

namespace {

class payloadRoleWake final : public RoleWake {
 public:
  wake::ConvergeOptions DefaultOptions(const std::string& home, const std::string& version) const override {
    return wake::DefaultOptions(home, version);
  }
  bool InstalledHere(const wake::ConvergeOptions& options) const override { return wake::InstalledHere(options); }
  base::Result<std::vector<wake::Result>> Converge(const wake::ConvergeOptions& options) const override {
    return wake::Converge(options);
  }
  std::string Report(const std::vector<wake::Result>& results) const override { return wake::Report(results); }
};

}  // namespace

std::shared_ptr<const RoleWake> PayloadRoleWake() {
  static const auto payload = std::make_shared<const payloadRoleWake>();
  return payload;
}

}  // namespace zk::runner
