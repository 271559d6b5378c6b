// Where a task goes, and what class the coordinator files its failure
// under.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "executor/errors.h"
#include "httpc/httpc.h"
#include "runner/config_internal.h"
#include "runner/models_internal.h"
#include "runner/reports_internal.h"
#include "runner/route_internal.h"

namespace zk::runner {

bool taskRequires(const wire::Task& t, std::string_view cap) {
  return std::find(t.RequiredCaps.begin(), t.RequiredCaps.end(), cap) != t.RequiredCaps.end();
}

const Error& errSessionNotRedelivered() {
  static const Error e = base::NewError("claimed task was not re-delivered after a runner restart");
  return e;
}

bool isLocalEndpoint(const seat::EndpointConfig& e) {
  if (e.Local) return *e.Local;
  if (base::EqualFold(e.Provider, "ollama")) return true;
  return e.CostInPerMtok == 0 && e.CostOutPerMtok == 0;
}

bool providerOutageByIdentity(const Error& err) {
  if (!err) return false;
  return base::Is(err, llm::ErrServerUnavailable()) || base::As<httpc::TransportError>(err) != nullptr ||
         base::Is(err, base::ErrDeadlineExceeded());
}

std::string failClassOf(const Error& err) {
  if (!err) return "";
  if (base::Is(err, executor::ErrPushedCommitUnreachable())) return "push";
  if (base::Is(err, errSessionNotRedelivered())) return "claim";
  if (base::Is(err, seat::ErrRunnerConfigRefuses())) return "runner_config";
  if (base::Is(err, llm::ErrUsageLimit())) return "limit";
  if (providerOutageByIdentity(err)) return "provider";
  return "";
}

route taskStages::routeOf(const wire::Task& t) const {
  if (t.Type == "check") return routeCheck;
  if (cfg_.Render && (t.Type == "render" || taskRequires(t, "gpu-render") || taskRequires(t, "is-headed")))
    return routeRender;
  if (cfg_.Executor) {
    if (t.Type == "execute" || taskRequires(t, "can-execute")) return routeExecute;
    if (t.Type == "review") return routeReview;
  }
  if (cfg_.SD && (t.Type == "image" || taskRequires(t, "image-gen"))) return routeImage;
  if (cfg_.Session && (t.Type == "session" || taskRequires(t, "can-session"))) return routeSession;
  return routeInference;
}

}  // namespace zk::runner
