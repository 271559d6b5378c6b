// The conversation every model-using part of a worker speaks, whoever serves
// the model: chat messages with tool calls, tool definitions, one model turn,
// token usage and a plain completion; the two things a client can do
// (Provider, ToolCaller); how a refusal reads (StatusError, LimitError and
// the two fixed identities); and New, which builds a client from an
// endpoint's settings.
//
// A ToolCaller is found by a type test on a Provider:
//
//   auto* tc = dynamic_cast<llm::ToolCaller*>(provider.get());
//
// Clients keep no conversation: the caller appends each returned message and
// its tool results to its own list and sends the whole list again. A client
// is immutable once built; any number of calls may run on it at once, each
// on its own context, whose cancellation aborts the request in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zk::llm {

using base::Error;
using base::Result;

// Public services' API roots, taken when an endpoint's configuration names
// the service but no base URL.
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kGrokBaseURL = "https://api.x.ai/v1";
inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com/v1";

// One request, sending to the end of the answer. The hosted Messages service
// writes at most 8192 tokens a turn; other servers may first have to load a
// model's weights, or run one on a CPU.
inline constexpr std::chrono::seconds kAnthropicTimeout{300};
inline constexpr std::chrono::seconds kRequestTimeout{900};

struct ToolCall {
  std::string ID;  // the provider's; echoed by the answering tool message; may be empty
  std::string Name;
  std::string Arguments;  // JSON text, normally an object
};

struct Message {
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::vector<ToolCall> ToolCalls;  // of an assistant message
  std::string ToolCallID;           // of a tool message: the call it answers
  std::string Name;                 // of a tool message: the tool that answered
};

struct ToolDef {
  std::string Name;
  std::string Description;
  base::json::RawMessage Parameters;  // a JSON Schema object, sent unchanged
};

struct Usage {
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
};

// One answer of the model inside a tool conversation.
struct ToolTurn {
  ::zk::llm::Message Message;  // role "assistant"
  ::zk::llm::Usage Usage;      // of this one request
  // The provider's, "tool_calls" wherever it stopped to call tools.
  std::string StopReason;
};

struct Completion {
  std::string Text;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // One single-turn completion of prompt: no tools, no system prompt.
  virtual Result<Completion> Complete(const base::Context& ctx, const std::string& prompt) = 0;
};

class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  // The model's next turn after the whole conversation so far.
  virtual Result<ToolTurn> RunTools(const base::Context& ctx, const std::vector<Message>& messages,
                                    const std::vector<ToolDef>& tools) = 0;
};

// "llm: server unavailable": inside the error of a tool turn that a server
// answered with 500 or more, where the client's table says so; the tool loop
// repeats the turn on it.
const Error& ErrServerUnavailable();
// "llm: usage limit reached": what every LimitError matches through Is.
const Error& ErrUsageLimit();

// An answer outside 200-299. Its text is the client's status text
// ("openai: status 404: ..."); it wraps the httpc::StatusError it was made
// from, so that decisions read Code, never the text (which quotes the body).
class StatusError final : public base::ErrorImpl {
 public:
  StatusError(std::string text, int code, Error cause) : Code(code), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }

  int Code;

 private:
  std::string text_;
  Error cause_;
};

// A 429 from a client that reads it as an exhausted usage limit. Its text is
// the client's status text; it matches ErrUsageLimit however deeply it is
// wrapped, and wraps the StatusError of the same answer.
class LimitError final : public base::ErrorImpl {
 public:
  LimitError(std::optional<std::chrono::system_clock::time_point> reset_at, Error status)
      : ResetAt(reset_at), status_(std::move(status)) {}
  std::string Message() const override { return status_.Message(); }
  std::vector<Error> Unwrap() const override { return {status_}; }
  bool IsTarget(const Error& target) const override { return target == ErrUsageLimit(); }

  int Status = 429;
  // From the answer's Retry-After; none when it was absent or unreadable.
  std::optional<std::chrono::system_clock::time_point> ResetAt;

 private:
  Error status_;
};

// The client for provider (ignoring letter case): "claude" or "anthropic",
// "openai", "grok", "openai-compatible", "ollama". All but the last two
// take their service's base URL when base_url is empty; every client appends
// its paths to the base URL as given. An unknown name fails with "unknown
// provider %q"; a client's own refusal comes back unchanged.
Result<std::shared_ptr<Provider>> New(std::string_view provider, std::string_view base_url, std::string_view model,
                                      std::string_view api_key, int max_tokens, int num_ctx);

}  // namespace zk::llm
