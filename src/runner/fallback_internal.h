// The providers a model-using stage talks through when the seat has more
// than one endpoint: the first endpoint is asked, and on a transport failure
// the others in configuration order. Each wrapper records which models
// answered and how many tokens each endpoint served, for the completion
// report and the ledger. A wrapper covers one stage of one task; the
// providers it wraps are shared through the seat's cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"
#include "seat/config.h"

namespace zk::runner {

using base::Error;

class modelEndpoints;

// What one endpoint served through a wrapper: its position in the configured
// list (0 is the primary), the summed tokens and the successful calls.
struct servedUsage {
  int64_t index = 0;
  int64_t tokensIn = 0;
  int64_t tokensOut = 0;
  int64_t calls = 0;

  friend bool operator==(const servedUsage&, const servedUsage&) = default;
};

class fallbackProvider : public llm::Provider {
 public:
  // model "" stands for the base model: each endpoint is then asked for its
  // own configured model. endpoints is the seat's own list, not a copy.
  fallbackProvider(modelEndpoints& models, std::string model, std::shared_ptr<llm::Provider> primary,
                   const std::vector<seat::EndpointConfig>& endpoints)
      : models(models), model(std::move(model)), primary(std::move(primary)), endpoints(endpoints) {}

  base::Result<llm::Completion> Complete(const base::Context& ctx, const std::string& prompt) override;
  base::Result<llm::ToolTurn> runTools(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                       const std::vector<llm::ToolDef>& tools);

  // A blank name marks the answer unknown; a name already there by
  // SameModel is not added again.
  void recordAnswer(const std::string& name);
  void recordServed(int64_t index, int64_t tokens_in, int64_t tokens_out);
  std::vector<servedUsage> servedSnapshot() const;
  // The distinct answering models in order of first answer, and whether
  // some answer came from an endpoint without a model name.
  std::pair<std::vector<std::string>, bool> answersSnapshot() const;

  modelEndpoints& models;
  const std::string model;
  const std::shared_ptr<llm::Provider> primary;
  const std::vector<seat::EndpointConfig>& endpoints;

 private:
  // One call on endpoint i's provider; usage gives its tokens.
  template <class T>
  using callOn = std::function<base::Result<T>(llm::Provider&)>;
  template <class T>
  using usageOf = std::function<llm::Usage(const T&)>;
  template <class T>
  base::Result<T> tryInOrder(const callOn<T>& call, const usageOf<T>& usage);
  // The model asked of endpoint i.
  std::string modelAt(size_t i) const;

  // Guards what the calls record (the answers and the served usage): a
  // provider may be called from any thread, and read after each call.
  mutable std::mutex mu_;
  std::vector<std::string> ansModels_;
  bool ansUnknown_ = false;
  std::vector<servedUsage> served_;
};

// A fallback provider whose endpoints can call tools.
class fallbackToolProvider final : public llm::Provider, public llm::ToolCaller {
 public:
  explicit fallbackToolProvider(std::shared_ptr<fallbackProvider> fb) : fb(std::move(fb)) {}
  base::Result<llm::Completion> Complete(const base::Context& ctx, const std::string& prompt) override {
    return fb->Complete(ctx, prompt);
  }
  base::Result<llm::ToolTurn> RunTools(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                       const std::vector<llm::ToolDef>& tools) override {
    return fb->runTools(ctx, messages, tools);
  }

  const std::shared_ptr<fallbackProvider> fb;
};

// The fallback provider behind p (itself or inside the tool-calling
// wrapper); nullptr for any other provider.
fallbackProvider* asFallback(llm::Provider* p);

// The model to report with a completion made through p: the requested one
// for a plain provider; for a wrapper the one model that answered, else "".
std::string answeringModel(llm::Provider* p, const std::string& requested);

// Whether the next endpoint may do better: the server was unavailable (5xx),
// or the request itself failed (refused, reset, name resolution, TLS, time
// out, context). Decided by the error's type, never its text, which may
// quote a body; a usage limit never is.
bool isTransportError(const base::Error& err);

}  // namespace zk::runner
