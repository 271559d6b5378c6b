// The fleet: worker seats, model endpoints and what enrolling runners
// receive, with the checks every program applies to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/common.h"

namespace zk::wire {

// A registered worker seat. The row also keeps its write-once kind and its
// usage-limit hold, which are not part of the record.
struct Worker {
  std::string ID;
  std::string Name;
  StrList Capabilities;
  std::string Status;
  int64_t LastHeartbeat = 0;
  JSONMap Metadata;
  int64_t MaxTier = 0;
  StrList Pipelines;
};

template <class Io>
void JSONFields(Io& io, Worker& w) {
  io.Field("id", w.ID);
  io.Field("name", w.Name);
  io.Field("capabilities", w.Capabilities);
  io.Field("status", w.Status);
  io.Field("lastHeartbeat", w.LastHeartbeat);
  io.Field("metadata", w.Metadata);
  io.Field("maxTier", w.MaxTier);
  io.Field("pipelines", w.Pipelines);
}

// The version report a heartbeat merges into the worker's metadata; empty
// values leave the stored keys alone.
struct HeartbeatReport {
  std::string Version;
  std::string UpdatePin;
  std::string UpdateSource;
};

// The body of a seat's registration. A runner sends no metadata and null
// for a list it does not name; the command line sends its metadata always.
// A runner sends its tier too, so that it can claim before its first
// heartbeat; an absent tier (an older runner) leaves the stored one.
struct WorkerRegistration {
  std::string Name;
  std::optional<StrList> Capabilities;
  std::optional<StrList> Pipelines;
  std::optional<JSONMap> Metadata;
  std::optional<int64_t> MaxTier;
};

template <class Io>
void JSONFields(Io& io, WorkerRegistration& b) {
  io.Field("name", b.Name);
  io.Field("capabilities", b.Capabilities);
  io.Field("pipelines", b.Pipelines);
  io.Field("metadata", b.Metadata, json::OmitAbsent);
  io.Field("maxTier", b.MaxTier, json::OmitAbsent);
}
// Decode errors name the record as the coordinator always has.
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const WorkerRegistration*) { return "api.(anonymous namespace).registrationBody"; }

// The body of a heartbeat. A runner sends its status and tier; the command
// line adds its version, its update channel when it knows one, and the name
// the seat must still carry. An absent tier leaves the stored one.
struct WorkerHeartbeat {
  std::string Status;
  std::optional<std::string> Version;
  std::optional<std::string> UpdatePin;
  std::optional<std::string> UpdateSource;
  std::optional<int64_t> MaxTier;
  std::string ExpectedName;
};

template <class Io>
void JSONFields(Io& io, WorkerHeartbeat& b) {
  io.Field("status", b.Status);
  io.Field("version", b.Version, json::OmitAbsent);
  io.Field("updatePin", b.UpdatePin, json::OmitAbsent);
  io.Field("updateSource", b.UpdateSource, json::OmitAbsent);
  io.Field("maxTier", b.MaxTier, json::OmitAbsent);
  io.Field("expectedName", b.ExpectedName, json::OmitEmpty);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const WorkerHeartbeat*) { return "api.(anonymous namespace).heartbeatBody"; }

// The answer to an endpoint's registration: its id and the worker it was
// linked to.
struct EndpointRegistered {
  std::string ID;
  std::string WorkerID;
};

template <class Io>
void JSONFields(Io& io, EndpointRegistered& a) {
  io.Field("id", a.ID);
  io.Field("workerId", a.WorkerID);
}
// Read by the runner, named as its own.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const EndpointRegistered*) { return "client.registeredEndpoint"; }

// The body that switches an endpoint on or off.
struct EndpointAvailability {
  bool Available = false;
};

template <class Io>
void JSONFields(Io& io, EndpointAvailability& b) {
  io.Field("available", b.Available);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const EndpointAvailability*) { return "api.(anonymous namespace).availableBody"; }

// An endpoint's hosted flag: the body that sets it (absent is refused) and,
// with the endpoint's id, the answer to setting or clearing it (null once
// cleared).
struct EndpointHosted {
  std::optional<bool> Hosted;
};

template <class Io>
void JSONFields(Io& io, EndpointHosted& b) {
  io.Field("hosted", b.Hosted);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const EndpointHosted*) { return "api.(anonymous namespace).hostedBody"; }

struct EndpointHostedAnswer {
  std::string EndpointID;
  std::optional<bool> Hosted;
};

template <class Io>
void JSONFields(Io& io, EndpointHostedAnswer& a) {
  io.Field("endpointId", a.EndpointID);
  io.Field("hosted", a.Hosted);
}

// Whether dispatching to a worker can spend money.
struct DispatchCost {
  bool Paid = false;
  int64_t Linked = 0;  // endpoints linked to the worker
  std::string Reason;  // why it is paid; empty when it is not
  bool Quota = false;  // a session seat billed against its subscription
};

// A measured model capability score (a pass rate, 0 to 1).
struct ModelCapability {
  std::string Model;
  double Score = 0;
  int64_t Updated = 0;
};

template <class Io>
void JSONFields(Io& io, ModelCapability& m) {
  io.Field("model", m.Model);
  io.Field("score", m.Score);
  io.Field("updated", m.Updated);
}

// The body that sets a model's capability score, and the answer.
struct ModelScore {
  std::string Model;
  double Score = 0;
};

template <class Io>
void JSONFields(Io& io, ModelScore& m) {
  io.Field("model", m.Model);
  io.Field("score", m.Score);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const ModelScore*) { return "api.(anonymous namespace).capabilityRequest"; }

struct Endpoint {
  std::string ID;
  std::string Provider;
  std::string Address;
  std::string Model;
  std::optional<double> CostInPerMtok;   // absent: unpriced; 0: free
  std::optional<double> CostOutPerMtok;  // absent: unpriced; 0: free
  int64_t CapabilityTier = 0;
  int64_t Context = 0;
  std::string Machine;
  bool Available = true;
  std::string WorkerID;

  bool Priced() const;
  bool RecordedFree() const;
};

template <class Io>
void JSONFields(Io& io, Endpoint& e) {
  io.Field("id", e.ID);
  io.Field("provider", e.Provider);
  io.Field("address", e.Address);
  io.Field("model", e.Model);
  io.Field("costInPerMtok", e.CostInPerMtok);
  io.Field("costOutPerMtok", e.CostOutPerMtok);
  io.Field("capabilityTier", e.CapabilityTier);
  io.Field("context", e.Context);
  io.Field("machine", e.Machine);
  io.Field("available", e.Available);
  io.Field("workerId", e.WorkerID);
}

// Sentinel of a rate that is negative, NaN or infinite.
const Error& ErrInvalidRate();

// Sentinel of an endpoint address of another shape than ValidateEndpointAddress takes.
const Error& ErrInvalidEndpointAddress();
// An endpoint address is scheme://host[:port] with an optional path and
// nothing else: no user information (a secret every listing would show),
// no query and no fragment (the gateway appends its route's path, which
// would then land inside them). "" passes: an endpoint reached at its
// provider's own default address.
Result<> ValidateEndpointAddress(std::string_view address);
// Checks the input rate, then the output rate; absent rates are accepted.
Result<> ValidateRates(const Endpoint& e);

// A frontier endpoint handed to enrolling runners.
struct ProfileEndpoint {
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  int64_t Tier = 0;
  double CostInPerMtok = 0;
  double CostOutPerMtok = 0;
};

template <class Io>
void JSONFields(Io& io, ProfileEndpoint& p) {
  io.Field("provider", p.Provider);
  io.Field("baseURL", p.BaseURL);
  io.Field("model", p.Model);
  io.Field("apiKey", p.APIKey);
  io.Field("tier", p.Tier);
  io.Field("costInPerMtok", p.CostInPerMtok);
  io.Field("costOutPerMtok", p.CostOutPerMtok);
}

// The settings that enrolling runners receive.
struct EnrollProfile {
  StrList Capabilities;
  double FrontierRefInPerMtok = 0;
  double FrontierRefOutPerMtok = 0;
  int64_t PollIntervalSec = 0;
  int64_t HeartbeatIntervalSec = 0;
  int64_t WorkerStaleTTLSec = 0;
  // null and [] both round-trip: a profile never stored says null.
  std::optional<std::vector<ProfileEndpoint>> FrontierEndpoints;

  // WorkerStaleTTLSec when above 0, else 300.
  int64_t EffectiveWorkerStaleTTLSec() const;
  // The profile used while none is stored.
  static EnrollProfile Default();
};

template <class Io>
void JSONFields(Io& io, EnrollProfile& p) {
  io.Field("capabilities", p.Capabilities);
  io.Field("frontierRefInPerMtok", p.FrontierRefInPerMtok);
  io.Field("frontierRefOutPerMtok", p.FrontierRefOutPerMtok);
  io.Field("pollIntervalSec", p.PollIntervalSec);
  io.Field("heartbeatIntervalSec", p.HeartbeatIntervalSec);
  io.Field("workerStaleTtlSec", p.WorkerStaleTTLSec);
  io.Field("frontierEndpoints", p.FrontierEndpoints);
}

// Sentinels of the worker registry, recognised through wrapping.
const Error& ErrWorkerNameRequired();  // "a worker name is required"
const Error& ErrWorkerNameMismatch();  // heartbeat for another seat's id

// Refuses a name that is empty after trimming white space.
Result<> ValidateWorkerName(std::string_view name);

// The gated metadata keys, in gate order.
const StrList& GatedMetadataKeys();
// A copy with the values of the gated keys trimmed.
JSONMap NormalizeGatedMetadata(const JSONMap& metadata);

// A non-administrator would have changed set gated metadata keys.
class GatedMetadataRefusal : public base::ErrorImpl {
 public:
  explicit GatedMetadataRefusal(StrList fields) : Fields(std::move(fields)) {}
  std::string Message() const override;
  StrList Fields;
};

// The capability tier guessed from a model name (0 when nothing fits).
int64_t TierForModel(std::string_view model);

}  // namespace zk::wire
