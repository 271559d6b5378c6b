// Calls that move on to the next endpoint when one cannot be reached, and
// what they record about who answered.
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "runner/fallback_internal.h"
#include "runner/models_internal.h"
#include "wire/common.h"
#include "wire/spend.h"

namespace zk::runner {

bool isTransportError(const Error& err) {
  if (!err) return false;
  // A 429 read as an exhausted limit wraps a status error, and waiting is
  // the answer there, not another endpoint.
  if (base::Is(err, llm::ErrUsageLimit())) return false;
  if (base::Is(err, llm::ErrServerUnavailable())) return true;
  if (base::As<httpc::TransportError>(err) != nullptr) return true;
  if (base::Is(err, base::ErrDeadlineExceeded())) return true;
  // A 503 moves on to the next endpoint; a 400 or 404 goes back to the caller.
  if (const auto* status = base::As<llm::StatusError>(err)) return status->Code >= 500;
  return false;
}

// A model set on the wrapper applies to every endpoint. The bounds check covers index 0, which is
// asked for even when the list is empty.
std::string fallbackProvider::modelAt(size_t i) const {
  if (!model.empty()) return model;
  return i < endpoints.size() ? endpoints[i].Model : std::string();
}

// Returns the first success or the first error that is not a transport failure. Which endpoint
// failed is not remembered, so each call starts at the primary again.
template <class T>
base::Result<T> fallbackProvider::tryInOrder(const callOn<T>& call, const usageOf<T>& usage) {
  auto first = call(*primary);
  if (first) {
    recordAnswer(modelAt(0));
    const llm::Usage u = usage(*first);
    recordServed(0, u.TokensIn, u.TokensOut);
    return first;
  }
  // Returned unwrapped, so the error keeps the type that failClassOf reads.
  if (!isTransportError(first.error())) return first;
  auto shown = [this](size_t i) {
    return i < endpoints.size() ? httpc::URLWithoutSecrets(endpoints[i].BaseURL) : std::string();
  };
  // The notes end up in the returned error's text, so URLs pass through URLWithoutSecrets first.
  std::vector<std::string> notes{base::Sprintf("endpoint 0 (%s): %v", shown(0), first.error())};
  for (size_t i = 1; i < endpoints.size(); ++i) {
    const std::string asked = modelAt(i);
    // A fresh provider: the ones that stand in are not kept.
    auto built = models.buildProvider(endpoints[i], asked);
    // An endpoint whose provider cannot be built is noted and skipped; it does not end the search.
    if (!built) {
      notes.push_back(base::Sprintf("endpoint %d (%s): provider build: %v", i, shown(i), built.error()));
      continue;
    }
    auto got = call(**built);
    if (got) {
      recordAnswer(asked);
      const llm::Usage u = usage(*got);
      // Only successful calls are recorded, under the endpoint's place in the configured list:
      // when the primary is down and the second answers, the usage goes to index 1.
      recordServed(static_cast<int64_t>(i), u.TokensIn, u.TokensOut);
      return got;
    }
    if (!isTransportError(got.error())) return got;
    notes.push_back(base::Sprintf("endpoint %d (%s): %v", i, shown(i), got.error()));
  }
  // The causes stay text: "all endpoints failed" carries no class of its own.
  return base::Fail(base::Errorf("all %d endpoints failed: %s", endpoints.size(), base::JoinStrings(notes, "; ")));
}

base::Result<llm::Completion> fallbackProvider::Complete(const base::Context& ctx, const std::string& prompt) {
  return tryInOrder<llm::Completion>([&](llm::Provider& p) { return p.Complete(ctx, prompt); },
                                     [](const llm::Completion& c) {
                                       return llm::Usage{c.TokensIn, c.TokensOut};
                                     });
}

base::Result<llm::ToolTurn> fallbackProvider::runTools(const base::Context& ctx,
                                                       const std::vector<llm::Message>& messages,
                                                       const std::vector<llm::ToolDef>& tools) {
  return tryInOrder<llm::ToolTurn>(
      [&](llm::Provider& p) -> base::Result<llm::ToolTurn> {
        auto* tc = dynamic_cast<llm::ToolCaller*>(&p);
        // This is no transport failure, so tryInOrder returns it at once without asking the
        // endpoints after this one.
        if (tc == nullptr) return base::Fail(base::NewError("endpoint does not support tool calls"));
        return tc->RunTools(ctx, messages, tools);
      },
      [](const llm::ToolTurn& t) { return t.Usage; });
}

void fallbackProvider::recordAnswer(const std::string& name) {
  std::lock_guard lock(mu_);
  if (base::TrimSpace(name).empty()) {
    // Nothing resets this flag: after one blank name answeringModel gives "" for the rest of the
    // wrapper's life.
    ansUnknown_ = true;
    return;
  }
  for (const auto& seen : ansModels_) {
    // The spelling seen first is the one kept and reported.
    if (wire::SameModel(seen, name)) return;
  }
  ansModels_.push_back(name);
}

// Keeps one entry per endpoint. Calls of 20 in, 5 out and 9 in, 1 out on index 1 leave {1, 29, 6,
// 2}.
void fallbackProvider::recordServed(int64_t index, int64_t tokens_in, int64_t tokens_out) {
  std::lock_guard lock(mu_);
  for (auto& s : served_) {
    if (s.index != index) continue;
    s.tokensIn = wire::AddTokenCounts(s.tokensIn, tokens_in);
    s.tokensOut = wire::AddTokenCounts(s.tokensOut, tokens_out);
    ++s.calls;
    return;
  }
  // Entries stand in order of first success, not by index: index 1 comes before 0 if the primary
  // only recovers later.
  served_.push_back({index, tokens_in, tokens_out, 1});
}

// Returns a copy, so the caller can read it while other calls go on recording.
std::vector<servedUsage> fallbackProvider::servedSnapshot() const {
  std::lock_guard lock(mu_);
  return served_;
}

// Both values are read under one lock, so the flag belongs to the same moment as the list.
std::pair<std::vector<std::string>, bool> fallbackProvider::answersSnapshot() const {
  std::lock_guard lock(mu_);
  return {ansModels_, ansUnknown_};
}

fallbackProvider* asFallback(llm::Provider* p) {
  if (p == nullptr) return nullptr;
  // The tool-calling wrapper holds a fallbackProvider but does not derive from it, so the cast
  // below would miss it. The pointer returned does not own the provider.
  if (auto* tools = dynamic_cast<fallbackToolProvider*>(p)) return tools->fb.get();
  return dynamic_cast<fallbackProvider*>(p);
}

std::string answeringModel(llm::Provider* p, const std::string& requested) {
  fallbackProvider* fb = asFallback(p);
  if (fb == nullptr) return requested;
  auto [models, unknown] = fb->answersSnapshot();
  // An unknown answer outweighs a known name, since the known model did not give every answer.
  // Before the first success the list is empty and the result is "" too.
  if (unknown || models.empty()) return "";
  if (models.size() == 1) return models.front();
  base::Logf("answered by more than one model (%s), reporting none", base::JoinStrings(models, ", "));
  return "";
}

}  // namespace zk::runner
