/*
 * Remembers judge()'s answer per tenant and endpoint id, and replaces it once the address, the
 * worker or the grounds differ from those it was kept with.
 */
#include "api/endpoint_verdicts_internal.h"

namespace zk::api {

EndpointVerdicts::Verdict EndpointVerdicts::Of(const std::string& tenant, const zk::wire::Endpoint& e,
                                               const VerdictGrounds& grounds,
                                               const std::function<std::string()>& judge) {
  std::string key = tenant + '\n' + e.ID;
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(key); it != kept_.end()) {
      const kept& k = it->second;
      if (k.address == e.Address && k.worker == e.WorkerID && k.grounds.Hosted == grounds.Hosted &&
          k.grounds.OwnHost == grounds.OwnHost && k.grounds.Networks == grounds.Networks) {
        return {k.why, false};
      }
    }
  }
  // Judged outside the lock: a judgement may read the interface list.
  std::string why = judge();
  // Two callers that miss together both judge and both report Fresh; the later store wins.
  std::lock_guard lock(mu_);
  // Replacing a key already kept does not grow the map, so it clears nothing.
  if (kept_.size() >= kMaxVerdicts && !kept_.contains(key)) kept_.clear();
  kept_[std::move(key)] = kept{e.Address, e.WorkerID, grounds, why};
  return {std::move(why), true};
}

}  // namespace zk::api
