// Project policies and dispatch egress: whether a worker's work would stay on
// this host or the fleet's own networks. Every judgement fails closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/settings.h"
#include "store/store.h"
#include "wire/common.h"
#include "wire/task.h"

namespace zk::store {

Result<> SetProjectPolicy(Store& s, const base::Context& ctx, std::string_view project, bool local_only,
                          std::string_view command_mode, const wire::StrList& allowed_commands);
// nullopt (and no error) when the project has no policy row.
Result<std::optional<wire::ProjectPolicy>> GetProjectPolicy(Store& s, const base::Context& ctx,
                                                            std::string_view project);
Result<> DeleteProjectPolicy(Store& s, const base::Context& ctx, std::string_view project);
// An unreadable policy counts as local-only.
bool LocalOnly(Store& s, const base::Context& ctx, std::string_view project);
// The verdict is always filled; beside an error it says not local.
base::WithError<wire::DispatchEgress> DispatchEgress(Store& s, const base::Context& ctx, std::string_view worker_id);
// Whether some registered worker is local, and how many workers were
// listed (also beside an error).
struct LocalWorkerCheck {
  bool Any = false;
  int64_t Workers = 0;
  Error Err;
};
LocalWorkerCheck AnyLocalWorker(Store& s, const base::Context& ctx);
Result<> SetEndpointHosted(Store& s, const base::Context& ctx, std::string_view endpoint_id, bool hosted);
Result<> ClearEndpointHosted(Store& s, const base::Context& ctx, std::string_view endpoint_id);
// Whether the endpoint is hosted; nullopt while no operator has declared it.
Result<std::optional<bool>> EndpointHosted(Store& s, const base::Context& ctx, std::string_view endpoint_id);

// Whether an endpoint address is the machine that registered it (a loopback
// address in any spelling, or the name localhost) or inside one of the
// fleet's networks, and why not. Names are never resolved.
struct AddressLocality {
  bool Local = false;
  std::string Why;  // "" when local
};
AddressLocality AddressIsLocal(std::string_view address, const std::vector<base::IPPrefix>& networks);

}  // namespace zk::store
