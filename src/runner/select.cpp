// Which model a task runs on, and the provider that talks to it.
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "runner/config_internal.h"
#include "runner/detect_internal.h"
#include "runner/fallback_internal.h"
#include "runner/identity_internal.h"
#include "runner/models_internal.h"

namespace zk::runner {

namespace {

constexpr std::string_view kModelRef = "model=";

std::string baseModelOf(const modelEndpoints& m) { return m.baseEndpoint() ? m.baseEndpoint()->Model : std::string(); }

// The base provider, or another one, wrapped for fallback when the seat has
// more endpoints to try.
std::shared_ptr<llm::Provider> maybeWrapped(modelEndpoints& m, const seat::Config& cfg, const std::string& model,
                                            std::shared_ptr<llm::Provider> primary) {
  // With a single endpoint there is nothing to fall back to, so the caller gets the provider
  // itself.
  if (cfg.Endpoints.size() < 2) return primary;
  // This must be asked before primary is moved away below. The answer picks the wrapper type, so
  // that a caller's cast to ToolCaller succeeds on the wrapper just when it would on the primary.
  const bool tools = dynamic_cast<llm::ToolCaller*>(primary.get()) != nullptr;
  auto fb = std::make_shared<fallbackProvider>(m, model, std::move(primary), cfg.Endpoints);
  if (tools) return std::make_shared<fallbackToolProvider>(std::move(fb));
  return fb;
}

// Where calibrations are kept: "" without a home directory.
std::string calibrationPath() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  return base::JoinPath({*home, ".zelto", "calibration.json"});
}

std::optional<seat::EndpointConfig> firstEndpoint(const seat::Config& cfg) {
  if (cfg.Endpoints.empty()) return std::nullopt;
  return cfg.Endpoints.front();
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here. cfg_ has
// to be declared before baseEndpoint_, and both before sizes_, because each initialiser reads the
// earlier ones.
modelEndpoints::modelEndpoints(const seatIdentity& id)
    : id_(id),
      cfg_(id.cfg()),
      baseEndpoint_(firstEndpoint(cfg_)),
      sizes_(baseEndpoint_, detectSeatAccel(), calibrationPath(), seatConfigFile(cfg_)) {}

base::Result<> modelEndpoints::buildBaseProvider() {
  // A seat without endpoints is valid, so this succeeds and leaves provider_ null;
  // providerForModel turns that into an error when a model is asked for.
  if (!baseEndpoint_) return {};
  const seat::EndpointConfig& base = *baseEndpoint_;
  const int64_t num_ctx = numCtxFor(base.Model);
  auto provider = llm::New(base.Provider, base.BaseURL, base.Model, base.APIKey, 0, static_cast<int>(num_ctx));
  if (!provider) return base::Fail(base::Errorf("create provider: %w", provider.error()));
  provider_ = std::move(*provider);
  if (base.Provider == "ollama" && num_ctx > 0) {
    base::Logf("num_ctx=%d (executor uses /api/chat, which honors it)", num_ctx);
  }
  return {};
}

// Takes provMu_ itself, so it must not be called with that lock held. A null result means the key
// is not cached, and the shared pointer keeps the provider alive after the lock is released.
std::shared_ptr<llm::Provider> modelEndpoints::cachedProvider(const std::string& key) {
  std::lock_guard lock(provMu_);
  auto it = provCache_.find(key);
  return it == provCache_.end() ? nullptr : it->second;
}

bool modelEndpoints::noCachedProvider() {
  std::lock_guard lock(provMu_);
  return provCache_.empty();
}

// Returns the chosen model and a label saying where it came from, or two empty strings. A context
// ref beats the type table, and among several refs the last one counts.
std::pair<std::string, std::string> modelEndpoints::pickedModelFrom(const wire::Task& task) const {
  std::string candidate;
  bool from_ref = false;
  for (const auto& ref : task.ContextRefs) {
    if (!ref.starts_with(kModelRef)) continue;
    // A later ref replaces an earlier one even when it is blank: "model=a" followed by "model= "
    // leaves no pin, and the table is consulted.
    candidate = base::TrimSpace(std::string_view(ref).substr(kModelRef.size()));
    from_ref = true;
  }
  if (from_ref && !candidate.empty()) return {candidate, "a model= context ref"};
  if (!cfg_.ModelByType.empty()) {
    // The first key present wins, even if its value is empty. An empty entry for the task's own
    // type therefore hides "default" and sends the task to the base model.
    for (const std::string& key : {task.Type, std::string("default"), std::string()}) {
      if (auto it = cfg_.ModelByType.find(key); it != cfg_.ModelByType.end()) {
        return {it->second, base::Sprintf("ModelByType[%q]", key)};
      }
    }
  }
  return {};
}

// Picks a model, replaces it with the base model if detection does not know it, then applies the
// cloud rule to the result. Without a base endpoint the answer is empty.
std::string modelEndpoints::selectModelFor(const wire::Task& task) const {
  if (!baseEndpoint_) return "";
  const std::string base_model = baseEndpoint_->Model;
  std::string picked = pickedModelFrom(task).first;
  if (picked.empty()) {
    // An empty set means that nothing was detected, and then nothing is filtered. The match is
    // exact, letter case included.
    picked = base_model;
  } else if (!availModels_.empty() && !availModels_.contains(picked)) {
    base::Logf(
        "model routing: %q was selected for task %s but this worker did not detect it as a usable chat model here, so "
        "%q is used instead. If %q is real, pin it as \"model\" on the endpoint in %s -- that form is not "
        "filtered.",
        picked, task.ID, base_model, picked, seatConfigFile(cfg_));
    picked = base_model;
  }
  return keepCloudNamesOffLocalEndpoints(task, picked);
}

// The model is replaced only if it differs from the base model, looks remote by name, is
// configured on no endpoint and would be sent to a local one. Failing any of these it is returned
// as given.
std::string modelEndpoints::keepCloudNamesOffLocalEndpoints(const wire::Task& task, const std::string& model) const {
  const std::string base_model = baseModelOf(*this);
  if (model.empty() || base::EqualFold(model, base_model)) return model;
  const std::string reason = remoteModelReason(model, "");
  if (reason.empty()) return model;
  const std::string wanted = base::TrimSpace(model);
  // A name written on an endpoint is the operator's deliberate choice and passes even if that
  // endpoint is local.
  for (const auto& e : cfg_.Endpoints) {
    if (base::EqualFold(base::TrimSpace(e.Model), wanted)) return model;
  }
  std::optional<seat::EndpointConfig> target = endpointServing(model);
  // A model no endpoint serves is built on the base endpoint by providerForModel, so that is the
  // endpoint to judge.
  if (!target) target = baseEndpoint_;
  if (!target || !isLocalEndpoint(*target)) return model;
  base::Logf(
      "model routing: %q was selected for task %s but %s, and the endpoint it would be sent to (%s) is local, so the "
      "prompt would leave this machine under a local label; %q is used instead. To run %q deliberately, pin it as "
      "\"model\" on an endpoint in %s.",
      model, task.ID, reason, httpc::URLWithoutSecrets(target->BaseURL), base_model, model, seatConfigFile(cfg_));
  return base_model;
}

// Configured names come first, then detected ones. Both ignore letter case and outer spaces, the
// detected ones because detectedBy_ is looked up by the lower-cased name.
std::optional<seat::EndpointConfig> modelEndpoints::endpointServing(const std::string& model) const {
  const std::string wanted = base::TrimSpace(model);
  if (wanted.empty()) return std::nullopt;
  for (const auto& e : cfg_.Endpoints) {
    const std::string configured = base::TrimSpace(e.Model);
    if (!configured.empty() && base::EqualFold(configured, wanted)) return e;
  }
  if (auto it = detectedBy_.find(base::ToLower(wanted)); it != detectedBy_.end()) return it->second;
  return std::nullopt;
}

// endpointServing returns a copy, so the index is found by comparing four fields. Of identical
// endpoints the first is reported, and an endpoint that matches none of the configured ones has no
// index.
std::optional<size_t> modelEndpoints::endpointIndexServing(const std::string& model) const {
  const std::optional<seat::EndpointConfig> e = endpointServing(model);
  if (!e) return std::nullopt;
  for (size_t i = 0; i < cfg_.Endpoints.size(); ++i) {
    const seat::EndpointConfig& c = cfg_.Endpoints[i];
    if (c.Provider == e->Provider && c.BaseURL == e->BaseURL && c.Model == e->Model && c.APIKey == e->APIKey) return i;
  }
  return std::nullopt;
}

// A pin that no endpoint serves is an error here, where selectModelFor would use the base model.
// Callers must look at err first, because the endpoint is then blank.
reviewModel modelEndpoints::selectReviewModel(const wire::Task& task) const {
  if (!baseEndpoint_) return {};
  auto [pinned, source] = pickedModelFrom(task);
  if (pinned.empty()) return {baseEndpoint_->Model, *baseEndpoint_, {}};
  if (auto e = endpointServing(pinned)) return {pinned, *e, {}};
  return {pinned,
          {},
          base::Errorf("review of task %s was pinned to model %q (from %s), and no endpoint in this runner's config "
                       "serves it, so the review was not run; the draft's base model was not substituted, because a "
                       "review carrying the draft's own model is refused at completion: %w",
                       task.ID, pinned, source, seat::ErrRunnerConfigRefuses())};
}

// Builds a new provider on every call and neither reads nor fills the cache.
Result<std::shared_ptr<llm::Provider>> modelEndpoints::buildProvider(const seat::EndpointConfig& e,
                                                                     const std::string& model) {
  const int64_t num_ctx = numCtxFor(model);
  return llm::New(e.Provider, e.BaseURL, model, e.APIKey, 0, static_cast<int>(num_ctx));
}

// There are three ways: the base provider for an empty or base model name, the serving endpoint's
// own provider, or the model built on the base endpoint. The first and the last may be wrapped for
// fallback; the second never is.
Result<std::shared_ptr<llm::Provider>> modelEndpoints::providerForModel(const std::string& model) {
  if (model.empty() || !baseEndpoint_ || model == baseEndpoint_->Model) {
    if (!provider_) return base::Fail(base::NewError("no LLM endpoint configured"));
    return maybeWrapped(*this, cfg_, "", provider_);
  }

  if (auto served = endpointServing(model)) {
    // Sized before provMu_, so that a calibration holds up no other
    // provider of this path.
    int64_t num_ctx = served->NumCtx;
    // A size set on the endpoint wins. Otherwise only ollama has one worked out, and other
    // providers get 0.
    if (num_ctx == 0) num_ctx = base::EqualFold(served->Provider, "ollama") ? numCtxFor(model) : 0;
    // The zero byte keeps the address and the model apart, and keeps these keys distinct from the
    // bare model names used as keys further down.
    const std::string key = served->BaseURL + std::string(1, '\0') + model;
    // Held across the build, so two tasks asking for the same model share one provider.
    std::lock_guard lock(provMu_);
    if (auto it = provCache_.find(key); it != provCache_.end()) return it->second;
    auto built = llm::New(served->Provider, served->BaseURL, model, served->APIKey, 0, static_cast<int>(num_ctx));
    if (!built) {
      return base::Fail(base::Errorf("build provider for model %q at %s: %w", model,
                                     httpc::URLWithoutSecrets(served->BaseURL), built.error()));
    }
    // Only a successful build is stored, so a failed one is tried again on the next call.
    provCache_[key] = *built;
    return *built;
  }

  std::shared_ptr<llm::Provider> primary;
  {
    // The sizes' lock nests inside provMu_: contextSizes never calls back
    // into this class.
    std::lock_guard lock(provMu_);
    if (auto it = provCache_.find(model); it != provCache_.end()) {
      primary = it->second;
    } else {
      const seat::EndpointConfig& b = *baseEndpoint_;
      auto built = llm::New(b.Provider, b.BaseURL, model, b.APIKey, 0, static_cast<int>(numCtxFor(model)));
      if (!built) return base::Fail(base::Errorf("build provider for model %q: %w", model, built.error()));
      primary = *built;
      // The bare provider is cached, not its wrapper, because each wrapper keeps a record of the
      // answers given through it.
      provCache_[model] = primary;
    }
  }
  return maybeWrapped(*this, cfg_, model, std::move(primary));
}

}  // namespace zk::runner
