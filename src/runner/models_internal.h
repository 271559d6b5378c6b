// The seat's model endpoints: which model a task runs on, the provider that
// talks to it and the context it gets (calibrated once per model), what
// detection found, which registered endpoint a model's spend is booked on,
// and the GPU handed to the task that needs it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"
#include "runner/accel.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

using base::Error;
using base::Result;

class seatIdentity;
namespace testing {
struct partsAccess;
}  // namespace testing

// What the ledger books for one endpoint.
struct endpointCost {
  double CostInPerMtok = 0;
  double CostOutPerMtok = 0;
  bool Local = false;
};

struct reviewModel {
  std::string model;
  seat::EndpointConfig endpoint;
  Error err;
};

// Whether work sent to e stays on this machine.
bool isLocalEndpoint(const seat::EndpointConfig& e);
// Whether the task's required capabilities hold cap (compared exactly).
bool taskRequires(const wire::Task& t, std::string_view cap);

// The context size each model gets on this machine: the endpoint's own, else
// one calibrated once per model and kept (on disk, for a GPU). It reaches no
// other part, so its lock is only ever the inner one.
class contextSizes {
 public:
  // base is the seat's first endpoint; path "" keeps nothing on disk.
  contextSizes(std::optional<seat::EndpointConfig> base, AccelInfo accel, std::string path, std::string config_file);

  // 0 lets the server choose.
  int64_t numCtxFor(const std::string& model);
  // The size already decided for model, if any.
  std::optional<int64_t> known(const std::string& model) const;
  // Where GPU calibrations are kept; "" without a home directory.
  const std::string& path() const { return path_; }

 private:
  // Set when made, read-only after.
  const std::optional<seat::EndpointConfig> base_;
  const AccelInfo accel_;
  const std::string path_;
  const std::string configFile_;

  // Guards sizes_, and is held through a calibration, so that two stages
  // never calibrate one model at once.
  mutable std::mutex mu_;
  std::map<std::string, int64_t> sizes_;
};

// The seat's model endpoints: which model a task runs on, the provider that
// talks to it and the context it gets, what detection found, and which
// registered endpoint a model's spend is booked on.
class modelEndpoints {
 public:
  explicit modelEndpoints(const seatIdentity& id);

  // ---- start-up ----
  // The base endpoint's provider; none without endpoints.
  base::Result<> buildBaseProvider();
  base::Result<> registerDetectedModels(const base::Context& ctx, const std::string& machine);
  // What start-up records.
  void setProviderForTest(std::shared_ptr<llm::Provider> p) { provider_ = std::move(p); }
  void setAvailModelsForTest(std::set<std::string> models) { availModels_ = std::move(models); }
  void setDetectedByForTest(const std::string& key, seat::EndpointConfig e) { detectedBy_[key] = std::move(e); }
  void setModelEndpointIDForTest(std::map<std::string, std::string> ids) { modelEndpointID_ = std::move(ids); }
  void setModelEndpointIDForTest(const std::string& model, std::string id) { modelEndpointID_[model] = std::move(id); }
  void setEndpointCostsForTest(std::map<std::string, endpointCost> costs) { endpointCosts_ = std::move(costs); }
  void setEndpointCost(const std::string& id, endpointCost cost) { endpointCosts_[id] = cost; }

  // ---- what start-up found ----
  const std::shared_ptr<llm::Provider>& provider() const { return provider_; }
  // A copy of the first endpoint.
  const std::optional<seat::EndpointConfig>& baseEndpoint() const { return baseEndpoint_; }
  // The models detection found usable.
  const std::set<std::string>& availModels() const { return availModels_; }
  // Trimmed lower-case name -> the endpoint that found it.
  const std::map<std::string, seat::EndpointConfig>& detectedBy() const { return detectedBy_; }
  // A detected model -> its registered endpoint id.
  const std::map<std::string, std::string>& modelEndpointID() const { return modelEndpointID_; }
  // A registered endpoint id -> what the ledger books for it.
  const std::map<std::string, endpointCost>& endpointCosts() const { return endpointCosts_; }
  const contextSizes& sizes() const { return sizes_; }

  // ---- what the stages ask ----
  int64_t numCtxFor(const std::string& model) { return sizes_.numCtxFor(model); }
  // "" only without a base endpoint.
  std::string selectModelFor(const wire::Task& task) const;
  // The review's model and the endpoint serving it. An unserved pin keeps
  // its name, without an endpoint, beside an error wrapping the
  // configuration refusal, which the review stage acts on late.
  reviewModel selectReviewModel(const wire::Task& task) const;
  Result<std::shared_ptr<llm::Provider>> providerForModel(const std::string& model);
  // One endpoint's provider for model; a fallback provider's way to the
  // endpoints after its first.
  Result<std::shared_ptr<llm::Provider>> buildProvider(const seat::EndpointConfig& e, const std::string& model);
  // The registered id of the endpoint a model is sent to: its detected
  // model's own record, else the configured endpoint that serves it, else
  // the first endpoint.
  std::string endpointForModel(const std::string& model) const;
  // "" when index names no registered endpoint.
  std::string servingEndpointID(const std::string& model, int64_t index) const;
  void arbitrateGPU(const base::Context& ctx, const wire::Task& task) const;

 private:
  friend struct testing::partsAccess;

  // (model, source label); ("", "") when nothing picks one.
  std::pair<std::string, std::string> pickedModelFrom(const wire::Task& task) const;
  std::string keepCloudNamesOffLocalEndpoints(const wire::Task& task, const std::string& model) const;
  std::optional<seat::EndpointConfig> endpointServing(const std::string& model) const;
  // The position in the configured list of the endpoint endpointServing
  // finds; none when it finds none.
  std::optional<size_t> endpointIndexServing(const std::string& model) const;
  // The provider providerForModel made for key, else nullptr.
  std::shared_ptr<llm::Provider> cachedProvider(const std::string& key);
  // Whether providerForModel has kept none.
  bool noCachedProvider();

  // Set when made, read-only after.
  const seatIdentity& id_;
  const seat::Config& cfg_;
  const std::optional<seat::EndpointConfig> baseEndpoint_;

  // Set during start-up, read-only after.
  std::shared_ptr<llm::Provider> provider_;
  std::set<std::string> availModels_;
  std::map<std::string, seat::EndpointConfig> detectedBy_;
  std::map<std::string, std::string> modelEndpointID_;
  std::map<std::string, endpointCost> endpointCosts_;

  // Has its own lock.
  contextSizes sizes_;

  // Guards provCache_: providers made on their first use. The sizes' lock
  // may be taken inside this one; contextSizes never calls back here, so
  // never the reverse.
  std::mutex provMu_;
  std::map<std::string, std::shared_ptr<llm::Provider>> provCache_;
};

}  // namespace zk::runner
