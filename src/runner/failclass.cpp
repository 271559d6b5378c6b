// What class the coordinator files a failure under, and what a task requires
// and whether an endpoint is local, which the stages share.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "executor/errors.h"
#include "httpc/httpc.h"
#include "runner/config_internal.h"
#include "runner/models_internal.h"
#include "runner/reports_internal.h"

namespace zk::runner {

// The match is exact, case included: a task that lists "GPU" does not require "gpu".
bool taskRequires(const wire::Task& t, std::string_view cap) {
  return std::find(t.RequiredCaps.begin(), t.RequiredCaps.end(), cap) != t.RequiredCaps.end();
}

// One static value for the whole process: the code that gives up on a claimed task returns or
// wraps it, and failClassOf finds it again with base::Is.
const Error& errSessionNotRedelivered() {
  static const Error e = base::NewError("claimed task was not re-delivered after a runner restart");
  return e;
}

// An explicit Local wins even when it is false. Without one, Ollama in any letter case is local,
// and so is any endpoint with both prices at 0; prices of 0 in and 2 out make it remote.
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

// The first match wins, so an error that wraps both a usage limit and an unavailable server is
// filed as "limit", not "provider". An empty string means no class.
std::string failClassOf(const Error& err) {
  if (!err) return "";
  if (base::Is(err, executor::ErrPushedCommitUnreachable())) return "push";
  if (base::Is(err, errSessionNotRedelivered())) return "claim";
  if (base::Is(err, seat::ErrRunnerConfigRefuses())) return "runner_config";
  if (base::Is(err, llm::ErrUsageLimit())) return "limit";
  if (providerOutageByIdentity(err)) return "provider";
  return "";
}

}  // namespace zk::runner
