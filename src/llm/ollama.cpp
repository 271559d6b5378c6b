// An Ollama server: plain completions on its generate endpoint, tool turns
// on its chat endpoint in its own call format. Every request carries the
// context size the runner chose, so that the server loads the model with it.
#include "base/format.h"
#include "base/text.h"
#include "httpc/call.h"
#include "llm/llm.h"
#include "llm/llm_internal.h"

namespace zk::llm {

namespace {

namespace json = base::json;

// The counts start at 0, so an answer that leaves them out reports no tokens and does not fail.
struct olGenerateAnswer {
  std::string Response;
  int64_t PromptEvalCount = 0;
  int64_t EvalCount = 0;
};
template <class Io>
void JSONFields(Io& io, olGenerateAnswer& a) {
  io.Field("response", a.Response);
  io.Field("prompt_eval_count", a.PromptEvalCount);
  io.Field("eval_count", a.EvalCount);
}

struct olFunction {
  std::string Name;
  int64_t Index = 0;
  // Kept as raw text, so any JSON value is accepted here; chatWithToolsNative brings it into
  // compact form.
  json::RawMessage Arguments;  // an object on this server
};
template <class Io>
void JSONFields(Io& io, olFunction& f) {
  io.Field("name", f.Name);
  io.Field("index", f.Index);
  io.Field("arguments", f.Arguments);
}

struct olToolCall {
  std::string ID;
  olFunction Function;
};
template <class Io>
void JSONFields(Io& io, olToolCall& c) {
  io.Field("id", c.ID);
  io.Field("function", c.Function);
}

struct olMessage {
  std::string Role;
  std::string Content;
  std::vector<olToolCall> ToolCalls;
};
template <class Io>
void JSONFields(Io& io, olMessage& m) {
  io.Field("role", m.Role);
  io.Field("content", m.Content);
  io.Field("tool_calls", m.ToolCalls);
}

struct olChatAnswer {
  olMessage Message;
  bool Done = false;
  std::string DoneReason;
  int64_t PromptEvalCount = 0;
  int64_t EvalCount = 0;
};
template <class Io>
void JSONFields(Io& io, olChatAnswer& a) {
  io.Field("message", a.Message);
  io.Field("done", a.Done);
  io.Field("done_reason", a.DoneReason);
  io.Field("prompt_eval_count", a.PromptEvalCount);
  io.Field("eval_count", a.EvalCount);
}

// One list serves both endpoints and is built on first use. It holds no Authorization entry, since
// this provider keeps no key.
const httpc::Headers& olHeaders() {
  static const httpc::Headers h{{"Content-Type", "application/json"}};
  return h;
}

// Tells whether the caller's extra fields already hold this exact key. The built-in field is then
// skipped, so that the body does not carry the same key twice.
bool olReplaced(const extraFields& extra, std::string_view key) {
  for (const auto& [name, value] : extra) {
    if (name == key) return true;
  }
  return false;
}

}  // namespace

ollamaProvider::ollamaProvider(std::string base_url, std::string model, int max_tokens, int num_ctx)
    : baseURL_(std::move(base_url)),
      model_(std::move(model)),
      maxTokens_(max_tokens),
      numCtx_(num_ctx),
      hc_(httpc::SharedClient(kRequestTimeout)) {}

// The unnamed arguments are ignored, so a key passed in the fourth place goes no further than this
// call. An empty base URL or model fails here, before any request is made.
Result<std::shared_ptr<ollamaProvider>> newOllama(std::string_view, std::string_view base_url, std::string_view model,
                                                  std::string_view, int max_tokens, int num_ctx) {
  if (base_url.empty() || model.empty()) return base::Fail(base::NewError("ollama: baseURL and model are required"));
  return std::make_shared<ollamaProvider>(std::string(base_url), std::string(model), max_tokens, num_ctx);
}

// Gives no value when neither limit is positive, so that callers leave the whole "options" key out
// and do not send an empty object. With maxTokens_ 64 and numCtx_ 0 the result is
// {"num_predict":64}. When both are set, num_ctx comes first.
std::optional<json::Value> ollamaProvider::options() const {
  json::Value opts = json::Value::Object();
  if (numCtx_ > 0) opts.Set("num_ctx", json::Value::Int(numCtx_));
  if (maxTokens_ > 0) opts.Set("num_predict", json::Value::Int(maxTokens_));
  if (opts.Members.empty()) return std::nullopt;
  return opts;
}

Result<Completion> ollamaProvider::Complete(const base::Context& ctx, const std::string& prompt) {
  json::Writer w;
  w.BeginObject();
  // Both writers feed the same output: fields written through o land in the object that w has
  // opened, and w must close it.
  json::ObjectWriter o(w);
  o.Field("model", model_).Field("prompt", prompt).Field("stream", false);
  if (auto opts = options()) o.Field("options", *opts);
  w.EndObject();
  // Encoding errors are collected by the writer and come out here, so a body that could not be
  // built is not sent.
  auto body = w.Take();
  if (!body) return base::Fail(base::Errorf("ollama: marshal request: %w", body.error()));
  // The path is appended to the base URL as it stands; a slash at the end of it would be doubled.
  auto answer = postJSON(ctx, hc_, baseURL_ + "/api/generate", std::move(*body), olHeaders(), "ollama", {});
  if (!answer) return base::Fail(answer.error());
  auto got = decodeAnswer<olGenerateAnswer>(*answer, "ollama");
  if (!got) return base::Fail(got.error());
  return Completion{.Text = std::move(got->Response), .TokensIn = got->PromptEvalCount, .TokensOut = got->EvalCount};
}

Result<ToolTurn> ollamaProvider::RunTools(const base::Context& ctx, const std::vector<Message>& messages,
                                          const std::vector<ToolDef>& tools) {
  // A separate reasoning section would only cost the context window.
  extraFields extra{{"think", json::Value::Bool(false)}};
  // Extra fields are written in list order, so "think" comes before "options" in the body.
  if (auto opts = options()) extra.emplace_back("options", std::move(*opts));
  return chatWithToolsNative(ctx, hc_, baseURL_, model_, messages, tools, extra);
}

// Builds one tool turn by hand, field by field, so that an entry in extra can take the place of a
// built-in field. It then sends the body and turns the answer into the provider-neutral ToolTurn.
// A failure at any step ends the turn with no partial result.
Result<ToolTurn> chatWithToolsNative(const base::Context& ctx, const httpc::Client& hc, const std::string& base_url,
                                     const std::string& model, const std::vector<Message>& messages,
                                     const std::vector<ToolDef>& tools, const extraFields& extra) {
  json::Writer w;
  w.BeginObject();
  // Writes the key and returns true, or writes nothing and returns false. Each true must be
  // followed by exactly one value, or the object is malformed.
  auto field = [&](std::string_view key) {
    if (olReplaced(extra, key)) return false;
    w.Key(key);
    return true;
  };
  if (field("model")) w.String(model);
  // With true, the arguments of earlier calls are written as JSON objects, not as strings, so they
  // must be valid JSON themselves.
  if (field("messages")) writeChatMessages(w, messages, true);
  if (field("stream")) w.Bool(false);
  if (!tools.empty()) {
    if (field("tools")) writeFunctionTools(w, tools);
    if (field("tool_choice")) w.String("auto");
  }
  // Extras go last, so a replaced field also changes its place: an extra "model" appears after
  // "stream", not at the front.
  for (const auto& [key, value] : extra) {
    w.Key(key);
    w.WriteValue(value);
  }
  w.EndObject();
  auto body = w.Take();
  if (!body) return base::Fail(base::Errorf("runtools: marshal request: %w", body.error()));
  auto answer = postJSON(ctx, hc, base_url + "/api/chat", std::move(*body), olHeaders(), "runtools", {.Outage = true});
  if (!answer) return base::Fail(answer.error());
  auto got = decodeAnswer<olChatAnswer>(*answer, "runtools");
  if (!got) return base::Fail(got.error());

  ToolTurn turn;
  turn.Message.Role = "assistant";
  turn.Message.Content = std::move(got->Message.Content);
  for (olToolCall& c : got->Message.ToolCalls) {
    std::string raw = base::TrimSpace(c.Function.Arguments.Text);
    // A call without arguments gets an empty object, so that callers find JSON text to read.
    if (raw.empty()) raw = "{}";
    json::Writer compact;
    compact.Raw(raw);
    auto args = compact.Take();
    // One call with bad arguments fails the whole turn, including the calls already converted.
    if (!args) return base::Fail(base::Errorf("runtools: re-marshal arguments: %w", args.error()));
    // No id is made up: the server's answer may carry none.
    turn.Message.ToolCalls.push_back({.ID = std::move(c.ID), .Name = std::move(c.Function.Name), .Arguments = *args});
  }
  // Passed on as sent. It can read "stop" even when there are calls, so ToolCalls, not this field,
  // tells whether tools are wanted.
  turn.StopReason = std::move(got->DoneReason);
  turn.Usage = {.TokensIn = got->PromptEvalCount, .TokensOut = got->EvalCount};
  return turn;
}

}  // namespace zk::llm
