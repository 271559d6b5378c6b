/*
 * Sends worker, endpoint, model capability, runner version and enrollment calls to the
 * coordinator. They pass a path, an optional body and the expected status to doJSON, except for
 * the two enrollment calls, which use answerOf and callOf. Heartbeat is the one with a step before
 * its request: it asks the client for the update pin and source, which can itself contact the
 * coordinator. Nothing is kept in this file between calls.
 */
#include "cli/routes_workers.h"

#include "cli/client_internal.h"
#include "version/version.h"

namespace zk::cli {

namespace {

// The answer of /runner/version, private to this file because RunnerVersion returns only the
// string inside it.
struct sha256Answer {
  std::string SHA256;
};
// Ties the member to its JSON key; doJSON needs this to decode the struct, and a changed key would
// no longer match the answer.
template <class Io>
void JSONFields(Io& io, sha256Answer& r) {
  io.Field("sha256", r.SHA256);
}

}  // namespace

Result<std::vector<wire::Worker>> ListWorkers(const Client& c, const base::Context& ctx) {
  std::vector<wire::Worker> out;
  if (auto r = doJSON(c, ctx, "GET", "/workers", kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list workers", r.error()));
  }
  return out;
}

Result<std::string> RegisterWorkerScoped(const Client& c, const base::Context& ctx, const std::string& name,
                                         const std::vector<std::string>& capabilities,
                                         const std::vector<std::string>& pipelines,
                                         const std::map<std::string, std::string>& metadata) {
  // An empty list goes as null: a seat that names no capabilities or
  // pipelines sends none, as opposed to an explicit empty list.
  auto orNull = [](const std::vector<std::string>& list) {
    // The explicit optional type gives both branches a common type; without it nullopt and a
    // vector could not be joined in one expression.
    return list.empty() ? std::nullopt : std::optional<std::vector<std::string>>(list);
  };
  // Filled by position: capabilities and pipelines have the same type, so swapping them would
  // compile unnoticed. The last field is left unset.
  const wire::WorkerRegistration body{name, orNull(capabilities), orNull(pipelines), metadata, std::nullopt};
  wire::Worker out;
  if (auto r = doJSON(c, ctx, "POST", "/workers/register", &body, &out, 200); !r) {
    return base::Fail(prefixed("register worker", r.error()));
  }
  return out.ID;
}

Result<> Heartbeat(const Client& c, const base::Context& ctx, const std::string& worker_id, const std::string& status,
                   std::optional<int64_t> max_tier, const std::string& expected_name) {
  // Runs before the body is built and may send a GET of /version first, so one heartbeat can mean
  // two requests.
  const auto [pin, source] = c.cliUpdateReport(ctx);
  wire::WorkerHeartbeat body;
  body.Status = status;
  body.Version = version::Text();
  // Pin and source are set as a pair as soon as either is known. With both empty the keys stay out
  // of the JSON, which differs from reporting pin 0.
  if (!pin.empty() || !source.empty()) {
    body.UpdatePin = pin;
    body.UpdateSource = source;
  }
  // An unset tier and an empty name are absent from the JSON; tier 3 is sent as maxTier 3.
  body.MaxTier = max_tier;
  body.ExpectedName = expected_name;
  // The id is joined unescaped, so W/1 gives /workers/W/1/heartbeat, whereas DeleteWorker escapes
  // it.
  return doJSON(c, ctx, "POST", "/workers/" + worker_id + "/heartbeat", &body, kNoAnswer, 204);
}

Result<> DeleteWorker(const Client& c, const base::Context& ctx, const std::string& id) {
  return doJSON(c, ctx, "DELETE", "/workers/" + client::Segment(id), kNoBody, kNoAnswer, 204);
}

Result<std::vector<wire::Endpoint>> ListEndpoints(const Client& c, const base::Context& ctx) {
  std::vector<wire::Endpoint> out;
  if (auto r = doJSON(c, ctx, "GET", "/endpoints", kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list endpoints", r.error()));
  }
  return out;
}

// The endpoint is sent as given, and only the id from the answer is returned.
Result<std::string> AddEndpoint(const Client& c, const base::Context& ctx, const wire::Endpoint& endpoint) {
  wire::Created out;
  if (auto r = doJSON(c, ctx, "POST", "/endpoints", &endpoint, &out, 200); !r) {
    return base::Fail(prefixed("add endpoint", r.error()));
  }
  return out.ID;
}

Result<> DeleteEndpoint(const Client& c, const base::Context& ctx, const std::string& id) {
  return doJSON(c, ctx, "DELETE", "/endpoints/" + client::Segment(id), kNoBody, kNoAnswer, 204);
}

Result<> SetEndpointHosted(const Client& c, const base::Context& ctx, const std::string& id, bool hosted) {
  const wire::EndpointHosted body{hosted};
  // Expects 200 although no answer is read, unlike DeleteEndpoint with its 204.
  return doJSON(c, ctx, "POST", "/endpoints/" + client::Segment(id) + "/hosted", &body, kNoAnswer, 200);
}

Result<> ClearEndpointHosted(const Client& c, const base::Context& ctx, const std::string& id) {
  // Same path as SetEndpointHosted, told apart by the method. Setting hosted to false is a
  // different request from clearing it.
  return doJSON(c, ctx, "DELETE", "/endpoints/" + client::Segment(id) + "/hosted", kNoBody, kNoAnswer, 200);
}

Result<> SetModelCapability(const Client& c, const base::Context& ctx, const std::string& model, double score) {
  // The model name travels in the body, so it needs no path escaping.
  const wire::ModelScore body{model, score};
  if (auto r = doJSON(c, ctx, "POST", "/models/capability", &body, kNoAnswer, 200); !r) {
    return base::Fail(prefixed("set model capability", r.error()));
  }
  return {};
}

Result<std::vector<wire::ModelCapability>> ListModelCapability(const Client& c, const base::Context& ctx) {
  std::vector<wire::ModelCapability> out;
  if (auto r = doJSON(c, ctx, "GET", "/models/capability", kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list model capability", r.error()));
  }
  return out;
}

Result<std::string> RunnerVersion(const Client& c, const base::Context& ctx) {
  sha256Answer out;
  if (auto r = doJSON(c, ctx, "GET", "/runner/version", kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("runner version", r.error()));
  }
  return out.SHA256;
}

// The caller chooses the error prefix, which is passed on to answerOf; no expected status is given
// here.
Result<wire::EnrollProfile> GetEnrollProfile(const Client& c, const base::Context& ctx, std::string_view prefix) {
  return answerOf<wire::EnrollProfile>(c, ctx, "GET", "/enroll", kNoBody, prefix);
}

Result<> SetEnrollProfile(const Client& c, const base::Context& ctx, const wire::EnrollProfile& profile) {
  // A PUT of the whole profile with an empty prefix; success is 204.
  return callOf(c, ctx, "PUT", "/enroll", &profile, "", 204);
}

}  // namespace zk::cli
