// Anthropic's Messages API: the conversation as content blocks, the system
// prompt (the part of a tool loop's request that never changes) marked for
// the provider's prompt cache.
#include "base/format.h"
#include "base/text.h"
#include "httpc/call.h"
#include "llm/llm.h"
#include "llm/llm_internal.h"

namespace zk::llm {

namespace {

namespace json = base::json;

// One struct serves both kinds of block that are read: a text block fills Text, a tool_use block
// fills ID, Name and Input. Input stays raw JSON, so a tool's arguments pass through without being
// interpreted.
struct anBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  json::RawMessage Input;
};
template <class Io>
void JSONFields(Io& io, anBlock& b) {
  io.Field("type", b.Type);
  io.Field("text", b.Text);
  io.Field("id", b.ID);
  io.Field("name", b.Name);
  io.Field("input", b.Input);
}

struct anUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  // Read, never counted: a turn's tokens are what it sent and got.
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
};
template <class Io>
void JSONFields(Io& io, anUsage& u) {
  io.Field("input_tokens", u.InputTokens);
  io.Field("output_tokens", u.OutputTokens);
  io.Field("cache_creation_input_tokens", u.CacheCreationInputTokens);
  io.Field("cache_read_input_tokens", u.CacheReadInputTokens);
}

struct anAnswer {
  std::vector<anBlock> Content;
  std::string StopReason;
  anUsage Usage;
};
template <class Io>
void JSONFields(Io& io, anAnswer& a) {
  io.Field("content", a.Content);
  io.Field("stop_reason", a.StopReason);
  io.Field("usage", a.Usage);
}

// The raw JSON of text, or fallback when text is blank.
void rawOr(json::Writer& w, std::string_view text, std::string_view fallback) {
  // Trimming only decides whether the text is blank; otherwise the text is written as it came,
  // surrounding blanks included.
  const std::string trimmed = base::TrimSpace(text);
  w.Raw(trimmed.empty() ? fallback : std::string_view(text));
}

// Writes one message in one of three shapes: an assistant turn with tool calls becomes a list of
// blocks, a tool's result becomes a user message, and anything else keeps its role with plain
// text. System messages must be filtered out by the caller, since the API takes them in a separate
// field.
void writeAnthropicMessage(json::Writer& w, const Message& m) {
  w.BeginObject();
  // o writes fields through w, so they land in whichever object w opened last. The begin and end
  // calls must therefore stay paired and in order.
  json::ObjectWriter o(w);
  if (m.Role == "assistant" && !m.ToolCalls.empty()) {
    o.Field("role", m.Role);
    w.Key("content");
    w.BeginArray();
    // A turn may consist of tool calls alone, and the API rejects empty text blocks.
    if (!m.Content.empty()) {
      w.BeginObject();
      o.Field("type", std::string_view("text")).Field("text", m.Content);
      w.EndObject();
    }
    for (const ToolCall& c : m.ToolCalls) {
      w.BeginObject();
      o.Field("type", std::string_view("tool_use")).Field("id", c.ID).Field("name", c.Name);
      w.Key("input");
      // The arguments are JSON text and go in raw, so {"a":1} arrives as an object and not as a
      // quoted string. Blank arguments become an empty object.
      rawOr(w, c.Arguments, "{}");
      w.EndObject();
    }
    w.EndArray();
  } else if (m.Role == "tool") {
    // The API has no tool role: a result is sent as the user's, and tool_use_id ties it to the
    // call it answers.
    o.Field("role", std::string_view("user"));
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    o.Field("type", std::string_view("tool_result")).Field("tool_use_id", m.ToolCallID).Field("content", m.Content);
    w.EndObject();
    w.EndArray();
  } else {
    o.Field("role", m.Role).Field("content", m.Content);
  }
  w.EndObject();
}

}  // namespace

// A max_tokens of zero or less selects the default, because the API requires the field in each
// request.
anthropicProvider::anthropicProvider(std::string base_url, std::string model, std::string api_key, int max_tokens)
    : baseURL_(std::move(base_url)),
      model_(std::move(model)),
      apiKey_(std::move(api_key)),
      maxTokens_(max_tokens <= 0 ? kAnthropicMaxTokens : max_tokens),
      hc_(httpc::SharedClient(kAnthropicTimeout)) {}

// The first and last arguments are ignored. A model is mandatory, an empty base URL takes the
// default, and an empty key is accepted and leaves out the key header.
Result<std::shared_ptr<anthropicProvider>> newAnthropic(std::string_view, std::string_view base_url,
                                                        std::string_view model, std::string_view api_key,
                                                        int max_tokens, int) {
  if (model.empty()) return base::Fail(base::NewError("anthropic: model is required"));
  if (base_url.empty()) base_url = kAnthropicBaseURL;
  return std::make_shared<anthropicProvider>(std::string(base_url), std::string(model), std::string(api_key),
                                             max_tokens);
}

// caching must be true when the body carries a cache_control mark; RunTools passes whether there
// is a system prompt, the one place it sets that mark.
httpc::Headers anthropicProvider::setHeaders(bool caching) const {
  httpc::Headers h{{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  if (!apiKey_.empty()) h.push_back({"x-api-key", apiKey_});
  if (caching) h.push_back({"anthropic-beta", "prompt-caching-2024-07-31"});
  return h;
}

// Sends the prompt as a single user message through RunTools. Without tools or system messages the
// request leaves out those fields, and only the text and token counts of the turn are kept.
Result<Completion> anthropicProvider::Complete(const base::Context& ctx, const std::string& prompt) {
  Message ask;
  ask.Role = "user";
  ask.Content = prompt;
  auto turn = RunTools(ctx, {ask}, {});
  if (!turn) return base::Fail(turn.error());
  return Completion{
      .Text = std::move(turn->Message.Content),
      .TokensIn = turn->Usage.TokensIn,
      .TokensOut = turn->Usage.TokensOut,
  };
}

// Builds the request body, posts it and turns the answer's blocks into one assistant message. A
// failure to write, send or decode is returned as an error.
Result<ToolTurn> anthropicProvider::RunTools(const base::Context& ctx, const std::vector<Message>& messages,
                                             const std::vector<ToolDef>& tools) {
  // System messages are gathered from wherever they stand, in their order. The pointers refer into
  // messages, which outlives them.
  std::vector<const Message*> system;
  for (const Message& m : messages) {
    if (m.Role == "system") system.push_back(&m);
  }
  json::Writer w;
  w.BeginObject();
  json::ObjectWriter o(w);
  o.Field("model", model_).Field("max_tokens", maxTokens_);
  if (!system.empty()) {
    w.Key("system");
    w.BeginArray();
    for (const Message* m : system) {
      w.BeginObject();
      o.Field("type", std::string_view("text")).Field("text", m->Content);
      // One breakpoint after the whole system prompt: everything before
      // it is cached as one prefix.
      if (m == system.back()) {
        w.Key("cache_control");
        w.BeginObject();
        o.Field("type", std::string_view("ephemeral"));
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("messages");
  w.BeginArray();
  for (const Message& m : messages) {
    if (m.Role != "system") writeAnthropicMessage(w, m);
  }
  w.EndArray();
  // tool_choice is written only together with tools, since the API refuses it without them.
  if (!tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const ToolDef& t : tools) {
      w.BeginObject();
      o.Field("name", t.Name).Field("description", t.Description);
      w.Key("input_schema");
      // A tool without parameters still needs a schema, so it gets one that accepts any object.
      rawOr(w, t.Parameters.Text, R"({"type":"object"})");
      w.EndObject();
    }
    w.EndArray();
    w.Key("tool_choice");
    w.BeginObject();
    o.Field("type", std::string_view("auto"));
    w.EndObject();
  }
  w.EndObject();
  auto body = w.Take();
  if (!body) return base::Fail(base::Errorf("anthropic: marshal request: %w", body.error()));
  auto answer = postJSON(ctx, hc_, baseURL_ + "/messages", std::move(*body), setHeaders(!system.empty()), "anthropic",
                         {.Limit = true});
  if (!answer) return base::Fail(answer.error());
  auto got = decodeAnswer<anAnswer>(*answer, "anthropic");
  if (!got) return base::Fail(got.error());

  ToolTurn turn;
  turn.Message.Role = "assistant";
  // Text blocks are joined with nothing between them, tool calls keep their order, and blocks of
  // other types are skipped.
  for (anBlock& b : got->Content) {
    if (b.Type == "text") {
      turn.Message.Content += b.Text;
    } else if (b.Type == "tool_use") {
      std::string args = base::TrimSpace(b.Input.Text);
      // A call without input yields an empty JSON object, so the arguments are not left as an
      // empty string.
      if (args.empty()) args = "{}";
      turn.Message.ToolCalls.push_back(
          {.ID = std::move(b.ID), .Name = std::move(b.Name), .Arguments = std::move(args)});
    }
  }
  // Only tool_use is renamed, to tool_calls; other reasons, such as end_turn, pass through
  // unchanged.
  turn.StopReason = got->StopReason == "tool_use" ? "tool_calls" : got->StopReason;
  turn.Usage = {.TokensIn = got->Usage.InputTokens, .TokensOut = got->Usage.OutputTokens};
  return turn;
}

}  // namespace zk::llm
