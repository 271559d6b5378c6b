// Model endpoints: registration keyed by what the endpoint is, availability,
// the cheapest pick, and whether dispatching to a worker can spend money.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "wire/fleet.h"

namespace zk::store {

// Registers the endpoint or updates the one with the same provider,
// address, model, machine and worker; returns the id written.
Result<std::string> AddEndpoint(Store& s, const base::Context& ctx, const wire::Endpoint& e);
// The worker the endpoint is linked to ("" for none); nullopt when no
// endpoint has the id.
Result<std::optional<std::string>> EndpointWorker(Store& s, const base::Context& ctx, std::string_view id);
Result<> DeleteEndpoint(Store& s, const base::Context& ctx, std::string_view id);
Result<> SetEndpointAvailable(Store& s, const base::Context& ctx, std::string_view id, bool available);
Result<std::vector<wire::Endpoint>> ListEndpoints(Store& s, const base::Context& ctx);
// An endpoint with whether an admin marked it hosted (EndpointHosted true).
struct MarkedEndpoint {
  wire::Endpoint Endpoint;
  bool Hosted = false;
};
// Every endpoint with its mark, in ListEndpoints' order, in one read.
Result<std::vector<MarkedEndpoint>> ListMarkedEndpoints(Store& s, const base::Context& ctx);
// On an error the record still says paid.
base::WithError<wire::DispatchCost> DispatchCost(Store& s, const base::Context& ctx, std::string_view worker_id);
// Available endpoints of at least min_tier, cheapest output rate first.
Result<std::vector<wire::Endpoint>> PickEndpoints(Store& s, const base::Context& ctx, int64_t min_tier);
Result<wire::Endpoint> PickEndpoint(Store& s, const base::Context& ctx, int64_t min_tier);
// The endpoint-rate audit lines (one per free or negatively priced
// endpoint).
Result<std::vector<std::string>> RateAuditLines(Store& s, const base::Context& ctx);

}  // namespace zk::store
