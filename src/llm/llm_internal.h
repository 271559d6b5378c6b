// The three clients and what they share: one POST with the status table of
// each operation, the snippet of a refused body, and the reading of
// Retry-After.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "httpc/httpc.h"
#include "llm/llm.h"

namespace zk::llm {

using sysTime = std::chrono::system_clock::time_point;

// How much of a refused answer's body its error text quotes.
inline constexpr size_t kSnippetMax = 512;
// The largest delay a Retry-After may give in seconds: more would not fit a
// signed 64-bit count of nanoseconds.
inline constexpr int64_t kMaxRetryAfterSeconds = 9223372036;

// The first kSnippetMax bytes of body, white space trimmed.
std::string snippet(std::string_view body);

// When a Retry-After of value says the limit resets, read at now: a count
// of seconds, else an HTTP date in one of its three forms; none when blank,
// negative, too large or unreadable.
std::optional<sysTime> retryAfter(std::string_view value, sysTime now);

// A LimitError around status (the llm::StatusError of resp) when resp's
// status is 429, else nil.
Error limitErrorFrom(const httpc::Response& resp, const Error& status, sysTime now);

// What a refused status becomes, beyond the plain StatusError.
struct statusMapping {
  bool Limit = false;   // 429: a LimitError
  bool Outage = false;  // 500 and above: wraps ErrServerUnavailable
};

// One JSON POST of body to url with headers on hc, every failure in prefix's
// words: "%s: new request: %w", "%s: http: %w", "%s: status %d: %s" (typed
// as mapping says) and "%s: decode response: %w" for a body that broke or
// ran past the cap. URLs in these texts show no user information.
Result<std::string> postJSON(const base::Context& ctx, const httpc::Client& hc, const std::string& url,
                             std::string body, httpc::Headers headers, std::string_view prefix, statusMapping mapping);

// The first JSON value of an accepted body read into a T as a wire record,
// failing with "%s: decode response: %w".
template <class T>
Result<T> decodeAnswer(std::string_view body, std::string_view prefix) {
  T out{};
  base::json::Decoder dec(body, base::json::ReadOptions::Lenient());
  if (auto r = dec.Decode(out); !r) return base::Fail(base::Errorf("%s: decode response: %w", prefix, r.error()));
  return out;
}

// The message list of the chat-completions shape, which Ollama's chat
// shares but for a call's arguments: a JSON string there, the arguments
// themselves (trimmed, {} when blank) here when raw_arguments.
void writeChatMessages(base::json::Writer& w, const std::vector<Message>& messages, bool raw_arguments);
// The tool list of that shape, each schema as given.
void writeFunctionTools(base::json::Writer& w, const std::vector<ToolDef>& tools);

// ---------------------------------------------------------------------------
// OpenAI-compatible chat completions

class openAIProvider final : public Provider, public ToolCaller {
 public:
  openAIProvider(std::string base_url, std::string model, std::string api_key);
  Result<Completion> Complete(const base::Context& ctx, const std::string& prompt) override;
  Result<ToolTurn> RunTools(const base::Context& ctx, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools) override;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& model() const { return model_; }
  const httpc::Client& hc() const { return hc_; }

 private:
  std::string baseURL_;
  std::string model_;
  std::string apiKey_;
  const httpc::Client& hc_;
};

Result<std::shared_ptr<openAIProvider>> newOpenAICompatible(std::string_view name, std::string_view base_url,
                                                            std::string_view model, std::string_view api_key,
                                                            int max_tokens, int num_ctx);

// One tool turn against any chat-completions URL; keeps nothing.
Result<ToolTurn> chatWithTools(const base::Context& ctx, const httpc::Client& hc, const std::string& url,
                               const std::string& model, const std::string& api_key,
                               const std::vector<Message>& messages, const std::vector<ToolDef>& tools);

// The one call a model wrote as JSON text into its answer (in a json code
// fence or bare) instead of the protocol's tool calls.
std::optional<ToolCall> parseContentToolCall(std::string_view text);

// ---------------------------------------------------------------------------
// Anthropic Messages

// The answer's token limit when the endpoint sets none (the runner never
// does): room for a whole file written in one tool call.
inline constexpr int kAnthropicMaxTokens = 8192;

class anthropicProvider final : public Provider, public ToolCaller {
 public:
  anthropicProvider(std::string base_url, std::string model, std::string api_key, int max_tokens);
  Result<Completion> Complete(const base::Context& ctx, const std::string& prompt) override;
  Result<ToolTurn> RunTools(const base::Context& ctx, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools) override;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& model() const { return model_; }
  int maxTokens() const { return maxTokens_; }
  const httpc::Client& hc() const { return hc_; }

  // The headers of every request; the prompt-caching beta exactly when the
  // request carries a system list.
  httpc::Headers setHeaders(bool caching) const;

 private:
  std::string baseURL_;
  std::string model_;
  std::string apiKey_;
  int maxTokens_;
  const httpc::Client& hc_;
};

Result<std::shared_ptr<anthropicProvider>> newAnthropic(std::string_view name, std::string_view base_url,
                                                        std::string_view model, std::string_view api_key,
                                                        int max_tokens, int num_ctx);

// ---------------------------------------------------------------------------
// Ollama

// Top-level request fields added after the request is built, replacing any
// of the same name.
using extraFields = std::vector<std::pair<std::string, base::json::Value>>;

class ollamaProvider final : public Provider, public ToolCaller {
 public:
  ollamaProvider(std::string base_url, std::string model, int max_tokens, int num_ctx);
  Result<Completion> Complete(const base::Context& ctx, const std::string& prompt) override;
  Result<ToolTurn> RunTools(const base::Context& ctx, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools) override;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& model() const { return model_; }
  int maxTokens() const { return maxTokens_; }
  int numCtx() const { return numCtx_; }
  const httpc::Client& hc() const { return hc_; }

  // {"num_ctx", "num_predict"}, each only when above 0; none when neither.
  std::optional<base::json::Value> options() const;

 private:
  std::string baseURL_;
  std::string model_;
  int maxTokens_;
  int numCtx_;
  const httpc::Client& hc_;
};

Result<std::shared_ptr<ollamaProvider>> newOllama(std::string_view name, std::string_view base_url,
                                                  std::string_view model, std::string_view api_key, int max_tokens,
                                                  int num_ctx);

// One tool turn on an Ollama server's chat endpoint, its own call format
// (arguments as JSON objects); keeps nothing.
Result<ToolTurn> chatWithToolsNative(const base::Context& ctx, const httpc::Client& hc, const std::string& base_url,
                                     const std::string& model, const std::vector<Message>& messages,
                                     const std::vector<ToolDef>& tools, const extraFields& extra);

}  // namespace zk::llm
