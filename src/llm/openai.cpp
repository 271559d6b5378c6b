// The chat-completions protocol of OpenAI, which many hosted services and
// local inference servers speak too.
#include "base/format.h"
#include "base/text.h"
#include "httpc/call.h"
#include "llm/llm.h"
#include "llm/llm_internal.h"

namespace zk::llm {

namespace {

namespace json = base::json;

struct oaFunction {
  std::string Name;
  std::string Arguments;  // a JSON string on this protocol; an object does not read
};
template <class Io>
void JSONFields(Io& io, oaFunction& f) {
  io.Field("name", f.Name);
  io.Field("arguments", f.Arguments);
}

struct oaToolCall {
  std::string ID;
  oaFunction Function;
};
template <class Io>
void JSONFields(Io& io, oaToolCall& c) {
  io.Field("id", c.ID);
  io.Field("function", c.Function);
}

struct oaMessage {
  // Must accept null, since an answer that only calls tools may send no text.
  std::string Content;  // null reads as empty
  std::vector<oaToolCall> ToolCalls;
};
template <class Io>
void JSONFields(Io& io, oaMessage& m) {
  io.Field("content", m.Content);
  io.Field("tool_calls", m.ToolCalls);
}

struct oaChoice {
  oaMessage Message;
  std::string FinishReason;
};
template <class Io>
void JSONFields(Io& io, oaChoice& c) {
  io.Field("message", c.Message);
  io.Field("finish_reason", c.FinishReason);
}

struct oaUsage {
  // Both counts start at 0, so an answer without "usage" gives a turn with zero tokens.
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};
template <class Io>
void JSONFields(Io& io, oaUsage& u) {
  io.Field("prompt_tokens", u.PromptTokens);
  io.Field("completion_tokens", u.CompletionTokens);
}

struct oaAnswer {
  // Only the first entry is used, and callers must check for an empty list before they read it.
  std::vector<oaChoice> Choices;
  oaUsage Usage;
};
template <class Io>
void JSONFields(Io& io, oaAnswer& a) {
  io.Field("choices", a.Choices);
  io.Field("usage", a.Usage);
}

// A call as a model writes it into its text.
struct oaContentCall {
  std::string Name;
  // Raw, because models write either an object or a string that holds one; parseContentToolCall
  // sorts out which.
  json::RawMessage Arguments;
};
template <class Io>
void JSONFields(Io& io, oaContentCall& c) {
  io.Field("name", c.Name);
  io.Field("arguments", c.Arguments);
}

// An empty key leaves the Authorization header out altogether, which suits local servers that ask
// for none.
httpc::Headers oaHeaders(const std::string& api_key) {
  httpc::Headers h{{"Content-Type", "application/json"}};
  if (!api_key.empty()) h.push_back({"Authorization", "Bearer " + api_key});
  return h;
}

// What a fence opening, a bare fence and a fence closing look like.
constexpr std::string_view kJSONFence = "```json";
constexpr std::string_view kFence = "```";

}  // namespace

openAIProvider::openAIProvider(std::string base_url, std::string model, std::string api_key)
    : baseURL_(std::move(base_url)),
      model_(std::move(model)),
      apiKey_(std::move(api_key)),
      hc_(httpc::SharedClient(kRequestTimeout)) {}

// The name and both numbers are ignored: no token or context limit is sent on this protocol. An
// empty key is allowed, unlike an empty base URL or model.
Result<std::shared_ptr<openAIProvider>> newOpenAICompatible(std::string_view, std::string_view base_url,
                                                            std::string_view model, std::string_view api_key, int,
                                                            int) {
  if (base_url.empty() || model.empty()) {
    return base::Fail(base::NewError("openai-compatible: baseURL and model are required"));
  }
  return std::make_shared<openAIProvider>(std::string(base_url), std::string(model), std::string(api_key));
}

Result<Completion> openAIProvider::Complete(const base::Context& ctx, const std::string& prompt) {
  json::Writer w;
  w.BeginObject();
  json::ObjectWriter o(w);
  o.Field("model", model_);
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  // o writes wherever w stands, here inside the message object just opened in the array.
  o.Field("role", std::string_view("user")).Field("content", prompt);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  // The first encoding error of the whole body comes out here, before anything is sent.
  auto body = w.Take();
  if (!body) return base::Fail(base::Errorf("openai: marshal request: %w", body.error()));
  auto answer = postJSON(ctx, hc_, baseURL_ + "/chat/completions", std::move(*body), oaHeaders(apiKey_), "openai", {});
  if (!answer) return base::Fail(answer.error());
  auto got = decodeAnswer<oaAnswer>(*answer, "openai");
  if (!got) return base::Fail(got.error());
  // An answer can be valid JSON and still hold no choice; front() on the empty list would be
  // undefined.
  if (got->Choices.empty()) return base::Fail(base::NewError("openai: no choices in response"));
  return Completion{
      .Text = got->Choices.front().Message.Content,
      .TokensIn = got->Usage.PromptTokens,
      .TokensOut = got->Usage.CompletionTokens,
  };
}

Result<ToolTurn> openAIProvider::RunTools(const base::Context& ctx, const std::vector<Message>& messages,
                                          const std::vector<ToolDef>& tools) {
  return chatWithTools(ctx, hc_, baseURL_ + "/chat/completions", model_, apiKey_, messages, tools);
}

// Runs one tool turn against a full URL, so it does not depend on the provider class. Calls made
// through the protocol take precedence, and the text is searched for one only when there are none.
Result<ToolTurn> chatWithTools(const base::Context& ctx, const httpc::Client& hc, const std::string& url,
                               const std::string& model, const std::string& api_key,
                               const std::vector<Message>& messages, const std::vector<ToolDef>& tools) {
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("messages");
  // With false, arguments are written as JSON strings. They are not parsed, so even text that is
  // not JSON goes out unchanged inside the quotes.
  writeChatMessages(w, messages, false);
  // Without tools both keys are left out, not sent empty.
  if (!tools.empty()) {
    w.Key("tools");
    writeFunctionTools(w, tools);
    w.Key("tool_choice");
    w.String("auto");
  }
  w.EndObject();
  auto body = w.Take();
  if (!body) return base::Fail(base::Errorf("runtools: marshal request: %w", body.error()));
  auto answer =
      postJSON(ctx, hc, url, std::move(*body), oaHeaders(api_key), "runtools", {.Limit = true, .Outage = true});
  if (!answer) return base::Fail(answer.error());
  auto got = decodeAnswer<oaAnswer>(*answer, "runtools");
  if (!got) return base::Fail(got.error());
  if (got->Choices.empty()) return base::Fail(base::NewError("runtools: no choices in response"));

  oaChoice& first = got->Choices.front();
  ToolTurn turn;
  turn.Message.Role = "assistant";
  turn.Message.Content = std::move(first.Message.Content);
  for (oaToolCall& c : first.Message.ToolCalls) {
    // The arguments are handed on exactly as the model wrote them, with no check that they are
    // JSON.
    turn.Message.ToolCalls.push_back(
        {.ID = std::move(c.ID), .Name = std::move(c.Function.Name), .Arguments = std::move(c.Function.Arguments)});
  }
  turn.Usage = {.TokensIn = got->Usage.PromptTokens, .TokensOut = got->Usage.CompletionTokens};
  turn.StopReason = std::move(first.FinishReason);
  // Some models write the call into their text instead; without tools on
  // offer such text is only an answer.
  if (turn.Message.ToolCalls.empty() && !tools.empty()) {
    if (auto call = parseContentToolCall(turn.Message.Content)) {
      turn.Message.ToolCalls.push_back(std::move(*call));
      // The text was the call. If it stayed, the next request would carry the call twice, once as
      // text and once as a tool call.
      turn.Message.Content.clear();
      // Set to what the protocol reports for a real call, so callers need not tell the two apart.
      turn.StopReason = "tool_calls";
    }
  }
  return turn;
}

// Reads a tool call out of plain text, with or without a code fence around it. It gives no value
// unless the text starts with an object that has a non-empty string name. Text before the object
// rules it out; text after it is ignored.
std::optional<ToolCall> parseContentToolCall(std::string_view text) {
  std::string s = base::TrimSpace(text);
  std::string_view v = s;
  // The order matters: the longer opening is tried first, or "json" would be left in front of the
  // object. The match is exact, so after ```JSON only the bare fence is removed, the rest starts
  // with J, and the text is refused.
  if (v.size() > 6 && v.starts_with(kJSONFence)) v.remove_prefix(kJSONFence.size());
  if (v.size() > 2 && v.starts_with(kFence)) v.remove_prefix(kFence.size());
  if (v.size() > 2 && v.ends_with(kFence)) v.remove_suffix(kFence.size());
  const std::string inner = base::TrimSpace(v);
  if (!inner.starts_with('{')) return std::nullopt;

  oaContentCall call;
  // The decoder reads one value and stops, so {"name":"ls"} followed by a sentence or a second
  // object still gives the first call.
  json::Decoder dec(inner, json::ReadOptions::Lenient());
  // A missing name and an empty one look the same here, and both are refused; a name that is a
  // number already fails to decode.
  if (!dec.Decode(call) || call.Name.empty()) return std::nullopt;

  std::string args = base::TrimSpace(call.Arguments.Text);
  // Takes off one layer of quoting: "{\"path\":\"a.txt\"}" becomes {"path":"a.txt"}. What comes
  // out is not checked to be JSON.
  if (args.starts_with('"')) {
    std::string unwrapped;
    if (json::Unmarshal(args, unwrapped)) args = std::move(unwrapped);
  }
  // Covers both a missing field and an empty string. A written null is not empty and stays null.
  if (args.empty()) args = "{}";
  // The text has no ID to take over, so a fixed one is used; at most one call per turn is made
  // this way.
  return ToolCall{.ID = "call_content_1", .Name = std::move(call.Name), .Arguments = std::move(args)};
}

}  // namespace zk::llm
