// Which model a task runs on, and the provider that talks to it.
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "runner/config_internal.h"
#include "runner/fallback_internal.h"
#include "runner/runner_internal.h"

namespace zk::runner {

namespace {

constexpr std::string_view kModelRef = "model=";

std::string baseModelOf(const Runner& r) { return r.baseEndpoint ? r.baseEndpoint->Model : std::string(); }

// The base provider, or another one, wrapped for fallback when the seat has
// more endpoints to try.
std::shared_ptr<llm::Provider> maybeWrapped(Runner& r, const std::string& model,
                                            std::shared_ptr<llm::Provider> primary) {
  if (r.cfg.Endpoints.size() < 2) return primary;
  const bool tools = dynamic_cast<llm::ToolCaller*>(primary.get()) != nullptr;
  auto fb = std::make_shared<fallbackProvider>(r, model, std::move(primary), r.cfg.Endpoints);
  if (tools) return std::make_shared<fallbackToolProvider>(std::move(fb));
  return fb;
}

}  // namespace

std::pair<std::string, std::string> Runner::pickedModelFrom(const wire::Task& task) const {
  std::string candidate;
  bool from_ref = false;
  for (const auto& ref : task.ContextRefs) {
    if (!ref.starts_with(kModelRef)) continue;
    candidate = base::TrimSpace(std::string_view(ref).substr(kModelRef.size()));
    from_ref = true;
  }
  if (from_ref && !candidate.empty()) return {candidate, "a model= context ref"};
  if (!cfg.ModelByType.empty()) {
    for (const std::string& key : {task.Type, std::string("default"), std::string()}) {
      if (auto it = cfg.ModelByType.find(key); it != cfg.ModelByType.end()) {
        return {it->second, base::Sprintf("ModelByType[%q]", key)};
      }
    }
  }
  return {};
}

std::string Runner::selectModelFor(const wire::Task& task) const {
  if (!baseEndpoint) return "";
  const std::string base_model = baseEndpoint->Model;
  std::string picked = pickedModelFrom(task).first;
  if (picked.empty()) {
    picked = base_model;
  } else if (!availModels.empty() && !availModels.contains(picked)) {
    base::Logf(
        "model routing: %q was selected for task %s but this worker did not detect it as a usable chat model here, so "
        "%q is used instead. If %q is real, pin it as \"model\" on the endpoint in %s -- that form is not "
        "filtered.",
        picked, task.ID, base_model, picked, seatConfigFile(cfg));
    picked = base_model;
  }
  return keepCloudNamesOffLocalEndpoints(task, picked);
}

std::string Runner::keepCloudNamesOffLocalEndpoints(const wire::Task& task, const std::string& model) const {
  const std::string base_model = baseModelOf(*this);
  if (model.empty() || base::EqualFold(model, base_model)) return model;
  const std::string reason = remoteModelReason(model, "");
  if (reason.empty()) return model;
  const std::string wanted = base::TrimSpace(model);
  for (const auto& e : cfg.Endpoints) {
    if (base::EqualFold(base::TrimSpace(e.Model), wanted)) return model;
  }
  std::optional<seat::EndpointConfig> target = endpointServing(model);
  if (!target) target = baseEndpoint;
  if (!target || !isLocalEndpoint(*target)) return model;
  base::Logf(
      "model routing: %q was selected for task %s but %s, and the endpoint it would be sent to (%s) is local, so the "
      "prompt would leave this machine under a local label; %q is used instead. To run %q deliberately, pin it as "
      "\"model\" on an endpoint in %s.",
      model, task.ID, reason, httpc::URLWithoutSecrets(target->BaseURL), base_model, model, seatConfigFile(cfg));
  return base_model;
}

std::optional<seat::EndpointConfig> Runner::endpointServing(const std::string& model) const {
  const std::string wanted = base::TrimSpace(model);
  if (wanted.empty()) return std::nullopt;
  for (const auto& e : cfg.Endpoints) {
    const std::string configured = base::TrimSpace(e.Model);
    if (!configured.empty() && base::EqualFold(configured, wanted)) return e;
  }
  if (auto it = detectedBy.find(base::ToLower(wanted)); it != detectedBy.end()) return it->second;
  return std::nullopt;
}

std::optional<size_t> Runner::endpointIndexServing(const std::string& model) const {
  const std::optional<seat::EndpointConfig> e = endpointServing(model);
  if (!e) return std::nullopt;
  for (size_t i = 0; i < cfg.Endpoints.size(); ++i) {
    const seat::EndpointConfig& c = cfg.Endpoints[i];
    if (c.Provider == e->Provider && c.BaseURL == e->BaseURL && c.Model == e->Model && c.APIKey == e->APIKey) return i;
  }
  return std::nullopt;
}

reviewModel Runner::selectReviewModel(const wire::Task& task) const {
  if (!baseEndpoint) return {};
  auto [pinned, source] = pickedModelFrom(task);
  if (pinned.empty()) return {baseEndpoint->Model, *baseEndpoint, {}};
  if (auto e = endpointServing(pinned)) return {pinned, *e, {}};
  return {pinned,
          {},
          base::Errorf("review of task %s was pinned to model %q (from %s), and no endpoint in this runner's config "
                       "serves it, so the review was not run; the draft's base model was not substituted, because a "
                       "review carrying the draft's own model is refused at completion: %w",
                       task.ID, pinned, source, seat::ErrRunnerConfigRefuses())};
}

Result<std::shared_ptr<llm::Provider>> Runner::buildProvider(const seat::EndpointConfig& e, const std::string& model) {
  const int64_t num_ctx = numCtxFor(model);
  return llm::New(e.Provider, e.BaseURL, model, e.APIKey, 0, static_cast<int>(num_ctx));
}

Result<std::shared_ptr<llm::Provider>> Runner::providerForModel(const std::string& model) {
  if (model.empty() || !baseEndpoint || model == baseEndpoint->Model) {
    if (!provider) return base::Fail(base::NewError("no LLM endpoint configured"));
    return maybeWrapped(*this, "", provider);
  }

  if (auto served = endpointServing(model)) {
    // Sized before provMu: a calibration takes calibMu, and the served path
    // keeps the two apart.
    int64_t num_ctx = served->NumCtx;
    if (num_ctx == 0) num_ctx = base::EqualFold(served->Provider, "ollama") ? numCtxFor(model) : 0;
    const std::string key = served->BaseURL + std::string(1, '\0') + model;
    std::lock_guard lock(provMu);
    if (auto it = provCache.find(key); it != provCache.end()) return it->second;
    auto built = llm::New(served->Provider, served->BaseURL, model, served->APIKey, 0, static_cast<int>(num_ctx));
    if (!built) {
      return base::Fail(base::Errorf("build provider for model %q at %s: %w", model,
                                     httpc::URLWithoutSecrets(served->BaseURL), built.error()));
    }
    provCache[key] = *built;
    return *built;
  }

  std::shared_ptr<llm::Provider> primary;
  {
    // provMu before calibMu, never the reverse.
    std::lock_guard lock(provMu);
    if (auto it = provCache.find(model); it != provCache.end()) {
      primary = it->second;
    } else {
      const seat::EndpointConfig& b = *baseEndpoint;
      auto built = llm::New(b.Provider, b.BaseURL, model, b.APIKey, 0, static_cast<int>(numCtxFor(model)));
      if (!built) return base::Fail(base::Errorf("build provider for model %q: %w", model, built.error()));
      primary = *built;
      provCache[model] = primary;
    }
  }
  return maybeWrapped(*this, model, std::move(primary));
}

}  // namespace zk::runner
