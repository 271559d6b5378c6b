// In-process fakes of the three model services, on httpc's recording test
// server (127.0.0.1, port chosen by the kernel): OpenAI's chat completions,
// Anthropic's Messages and an Ollama server's generate and chat. Each checks
// what it gets against its service's documented wire format (method, path,
// headers, body keys and their types) and answers a request that breaks it,
// or that asks to stream, with 400 and the problem; Problems() lists every
// problem seen, so a test that expects none says so. Answers are scripted as
// on the recording server: statuses, Retry-After, slow answers, cut
// connections.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "httpc/fakeserver_test.h"
#include "llm/llm.h"

namespace zk::llm::testing {

using httpc::testing::Answer;
using httpc::testing::Fault;
using httpc::testing::Recorded;
using nlohmann::json;

// Messages as a conversation holds them.
inline Message Said(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}
inline Message Calls(std::string content, std::vector<ToolCall> calls) {
  Message m = Said("assistant", std::move(content));
  m.ToolCalls = std::move(calls);
  return m;
}
inline Message ToolResult(std::string call_id, std::string name, std::string content) {
  Message m = Said("tool", std::move(content));
  m.ToolCallID = std::move(call_id);
  m.Name = std::move(name);
  return m;
}
// The tool of the conversations the tests hold.
inline ToolDef ReadFileTool() {
  return ToolDef{"read_file", "read a file", {R"({"type":"object","properties":{"path":{"type":"string"}}})"}};
}

// Problems are collected by the service's rules as plain sentences.
using Problems = std::vector<std::string>;

namespace wire {

inline bool isString(const json& o, const char* key) { return o.contains(key) && o[key].is_string(); }

inline void need(Problems& p, bool ok, const std::string& what) {
  if (!ok) p.push_back(what);
}

// Only the listed keys; model a non-empty string; stream absent or false
// unless must_say_no_stream, where it must be false.
inline void topLevel(Problems& p, const json& body, const std::set<std::string>& allowed, bool must_say_no_stream) {
  for (const auto& [key, value] : body.items()) need(p, allowed.count(key) > 0, "unexpected key " + key);
  need(p, isString(body, "model") && !body["model"].get<std::string>().empty(), "model must be a non-empty string");
  if (body.contains("stream")) {
    need(p, body["stream"] == false, "streaming is not served here");
  } else {
    need(p, !must_say_no_stream, "no \"stream\": false (this server streams by default)");
  }
}

// A chat-completions-shaped tool list, as OpenAI and Ollama take it.
inline void functionTools(Problems& p, const json& body) {
  if (!body.contains("tools")) {
    need(p, !body.contains("tool_choice"), "tool_choice without tools");
    return;
  }
  need(p, body["tools"].is_array() && !body["tools"].empty(), "tools must be a non-empty list");
  need(p, body.value("tool_choice", json()) == "auto", "tool_choice must be \"auto\" with tools");
  for (const json& t : body["tools"]) {
    need(p, t.value("type", "") == "function", "a tool's type must be function");
    const json f = t.value("function", json());
    need(p, f.is_object() && isString(f, "name") && isString(f, "description"),
         "a tool's function needs a name and a description");
    need(p, f.is_object() && f.contains("parameters") && (f["parameters"].is_object() || f["parameters"].is_null()),
         "a tool's parameters must be a schema object");
  }
}

inline void chatMessages(Problems& p, const json& body, bool object_arguments) {
  need(p, body.contains("messages") && body["messages"].is_array() && !body["messages"].empty(),
       "messages must be a non-empty list");
  if (!body.contains("messages") || !body["messages"].is_array()) return;
  for (const json& m : body["messages"]) {
    const std::string role = m.value("role", "");
    need(p, role == "system" || role == "user" || role == "assistant" || role == "tool", "bad role " + role);
    need(p, isString(m, "content"), "a message's content must be a string");
    if (role == "tool") need(p, isString(m, "tool_call_id") && isString(m, "name"), "a tool message needs its call");
    if (!m.contains("tool_calls")) continue;
    need(p, role == "assistant" && m["tool_calls"].is_array(), "tool calls only on an assistant message");
    for (const json& c : m["tool_calls"]) {
      need(p, isString(c, "id") && c.value("type", "") == "function", "a call needs an id and type function");
      const json f = c.value("function", json());
      need(p, f.is_object() && isString(f, "name"), "a call's function needs a name");
      if (object_arguments) {
        need(p, f.is_object() && f.contains("arguments") && f["arguments"].is_object(),
             "a call's arguments must be an object");
      } else {
        need(p, f.is_object() && isString(f, "arguments"), "a call's arguments must be a JSON string");
      }
    }
  }
}

}  // namespace wire

// A fake service: the recording server, screened by rules(target, body,
// request), which answer the problems of a request whose target they know
// and nullopt for any other target.
class ServiceFake {
 public:
  using Rules = std::function<std::optional<Problems>(const std::string& target, const json& body, const Recorded&)>;

  // gets: the paths (after the prefix) the service also serves to GET,
  // which carry no body.
  ServiceFake(std::string prefix, Rules rules, std::set<std::string> gets = {})
      : prefix_(std::move(prefix)), rules_(std::move(rules)), gets_(std::move(gets)) {
    server_.Screen([this](const Recorded& r) { return screen(r); });
  }
  // Tests hold the fakes that derive from it by this class.
  virtual ~ServiceFake() = default;

  // The base URL a client is given: the server and the fake's prefix.
  std::string BaseURL() const { return server_.URL() + prefix_; }
  std::string URL() const { return server_.URL(); }
  const std::string& Prefix() const { return prefix_; }

  void On(const std::string& path, Answer a) { server_.On("POST", prefix_ + path, std::move(a)); }
  void OnGet(const std::string& path, Answer a) { server_.On("GET", prefix_ + path, std::move(a)); }
  // While down, every request is closed unanswered, as by a stopped server.
  void SetDown(bool down) { down_.store(down); }
  int Count(const std::string& method, const std::string& path) const { return server_.Count(method, prefix_ + path); }
  std::vector<Recorded> Requests() const { return server_.Requests(); }
  bool WaitForRequests(size_t n) const { return server_.WaitForRequests(n); }
  // The body of the n-th request.
  std::string Body(size_t n) const {
    auto all = server_.Requests();
    return n < all.size() ? all[n].Body : std::string("(no request " + std::to_string(n) + ")");
  }

  Problems Seen() const {
    std::lock_guard lock(mu_);
    return problems_;
  }

 protected:
  // Answers a well-formed request by what it says (its target without the
  // prefix and its body); nullopt leaves it to the script.
  std::function<std::optional<Answer>(const std::string& target, const json& body)> answerBy;

 private:
  std::optional<Answer> screen(const Recorded& r) {
    if (down_.load()) return Answer::Fail(Fault::CloseUnanswered);
    if (r.Method == "GET" && r.Target.starts_with(prefix_) && gets_.count(r.Target.substr(prefix_.size())) > 0) {
      if (r.Body.empty()) return std::nullopt;
      std::lock_guard lock(mu_);
      problems_.push_back("a GET with a body");
      return Answer::JSON(400, json{{"error", {"a GET with a body"}}}.dump());
    }
    Problems found;
    json body;
    if (r.Method != "POST") found.push_back("method " + r.Method + " is not POST");
    if (r.Get("Content-Type") != "application/json") found.push_back("Content-Type is not application/json");
    try {
      body = json::parse(r.Body);
    } catch (const json::exception&) {
      found.push_back("the body is not JSON");
    }
    if (found.empty() && !body.is_object()) found.push_back("the body is not an object");
    if (found.empty()) {
      std::optional<Problems> more;
      try {
        if (r.Target.starts_with(prefix_)) more = rules_(r.Target.substr(prefix_.size()), body, r);
      } catch (const json::exception& e) {
        more = Problems{std::string("malformed request: ") + e.what()};
      }
      if (!more) found.push_back("no such route " + r.Target);
      if (more) found.insert(found.end(), more->begin(), more->end());
    }
    if (found.empty()) {
      if (answerBy) return answerBy(r.Target.substr(prefix_.size()), body);
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    problems_.insert(problems_.end(), found.begin(), found.end());
    return Answer::JSON(400, json{{"error", found}}.dump());
  }

  std::string prefix_;
  Rules rules_;
  std::set<std::string> gets_;
  std::atomic<bool> down_{false};
  mutable std::mutex mu_;  // guards problems_
  Problems problems_;
  // Last, so that its threads stop before the rest goes.
  httpc::testing::FakeServer server_;
};

// POST {prefix}/chat/completions.
class ChatCompletionsFake : public ServiceFake {
 public:
  static constexpr const char* kPath = "/chat/completions";

  explicit ChatCompletionsFake(std::string prefix = "/v1") : ServiceFake(std::move(prefix), rules) {}

  void Reply(Answer a) { On(kPath, std::move(a)); }

  // A chat answer with one choice.
  static Answer Turn(const json& content, const json& tool_calls = json(), const std::string& finish = "stop",
                     int prompt_tokens = 11, int completion_tokens = 7) {
    json message{{"role", "assistant"}, {"content", content}};
    if (!tool_calls.is_null()) message["tool_calls"] = tool_calls;
    json body{{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
              {"usage",
               {{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}}}};
    return Answer::JSON(200, body.dump());
  }
  // One protocol tool call, arguments as the JSON string they are here.
  static json Call(const std::string& id, const std::string& name, const std::string& arguments) {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  }

 private:
  static std::optional<Problems> rules(const std::string& target, const json& body, const Recorded& r) {
    if (target != kPath) return std::nullopt;
    Problems p;
    wire::topLevel(p, body, {"model", "messages", "tools", "tool_choice", "stream"}, false);
    wire::chatMessages(p, body, false);
    wire::functionTools(p, body);
    if (r.Has("Authorization")) {
      const std::string auth = r.Get("Authorization");
      wire::need(p, auth.starts_with("Bearer ") && auth.size() > 7, "Authorization must be a bearer token");
    }
    return p;
  }
};

// POST {prefix}/messages.
class MessagesFake : public ServiceFake {
 public:
  static constexpr const char* kPath = "/messages";

  explicit MessagesFake(std::string prefix = "/v1") : ServiceFake(std::move(prefix), rules) {}

  void Reply(Answer a) { On(kPath, std::move(a)); }

  static Answer Turn(const json& blocks, const std::string& stop_reason = "end_turn", const json& usage = json()) {
    json body{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "m"},
              {"content", blocks},
              {"stop_reason", stop_reason},
              {"stop_sequence", nullptr},
              {"usage", usage.is_null() ? json{{"input_tokens", 11},
                                               {"output_tokens", 7},
                                               {"cache_creation_input_tokens", 0},
                                               {"cache_read_input_tokens", 0}}
                                        : usage}};
    return Answer::JSON(200, body.dump());
  }
  static json Text(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
  static json ToolUse(const std::string& id, const std::string& name, const json& input) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
  }

 private:
  static void blocks(Problems& p, const std::string& role, const json& content) {
    for (const json& b : content) {
      const std::string type = b.value("type", "");
      if (type == "text") {
        wire::need(p, wire::isString(b, "text"), "a text block needs its text");
      } else if (type == "tool_use") {
        wire::need(p, role == "assistant", "tool_use only from the assistant");
        wire::need(
            p, wire::isString(b, "id") && wire::isString(b, "name") && b.contains("input") && b["input"].is_object(),
            "a tool_use block needs an id, a name and an input object");
      } else if (type == "tool_result") {
        wire::need(p, role == "user", "tool_result only from the user");
        wire::need(p, wire::isString(b, "tool_use_id") && wire::isString(b, "content"),
                   "a tool_result block needs its tool_use_id and content");
      } else {
        p.push_back("unknown block type " + type);
      }
    }
  }

  static std::optional<Problems> rules(const std::string& target, const json& body, const Recorded& r) {
    if (target != kPath) return std::nullopt;
    Problems p;
    wire::topLevel(p, body, {"model", "max_tokens", "system", "messages", "tools", "tool_choice", "stream"}, false);
    wire::need(p, r.Get("anthropic-version") == "2023-06-01", "anthropic-version must be 2023-06-01");
    if (r.Has("x-api-key")) wire::need(p, !r.Get("x-api-key").empty(), "an empty x-api-key");
    wire::need(p, body.contains("max_tokens") && body["max_tokens"].is_number_integer() && body["max_tokens"] > 0,
               "max_tokens must be a positive integer");
    if (body.contains("system")) {
      wire::need(p, r.Get("anthropic-beta") == "prompt-caching-2024-07-31", "cache_control without the caching beta");
      wire::need(p, body["system"].is_array() && !body["system"].empty(), "system must be a non-empty list");
      for (const json& b : body["system"]) {
        wire::need(p, b.value("type", "") == "text" && wire::isString(b, "text"), "a system block must be text");
        if (b.contains("cache_control")) {
          wire::need(p, b["cache_control"] == json{{"type", "ephemeral"}}, "cache_control must be ephemeral");
        }
      }
    } else {
      wire::need(p, !r.Has("anthropic-beta"), "a beta header without a system prompt");
    }
    const json messages = body.value("messages", json());
    wire::need(p, messages.is_array() && !messages.empty(), "messages must be a non-empty list");
    if (messages.is_array()) {
      for (const json& m : messages) {
        const std::string role = m.value("role", "");
        wire::need(p, role == "user" || role == "assistant", "bad role " + role);
        const json content = m.value("content", json());
        wire::need(p, content.is_string() || content.is_array(), "content must be a text or blocks");
        if (content.is_array()) blocks(p, role, content);
      }
    }
    if (body.contains("tools")) {
      wire::need(p, body.value("tool_choice", json()) == json{{"type", "auto"}}, "tool_choice must be auto");
      for (const json& t : body["tools"]) {
        wire::need(p, wire::isString(t, "name") && wire::isString(t, "description"), "a tool needs its name");
        wire::need(p, t.contains("input_schema") && t["input_schema"].is_object(), "input_schema must be an object");
      }
    } else {
      wire::need(p, !body.contains("tool_choice"), "tool_choice without tools");
    }
    return p;
  }
};

// POST /api/generate, /api/chat and /api/show, GET /api/tags and /api/ps
// on the server's root. /api/show answers each model as SetShow scripted it
// and 404 (an older daemon) otherwise; the others answer as scripted.
class OllamaFake : public ServiceFake {
 public:
  static constexpr const char* kGenerate = "/api/generate";
  static constexpr const char* kChat = "/api/chat";
  static constexpr const char* kShow = "/api/show";
  static constexpr const char* kTags = "/api/tags";
  static constexpr const char* kPs = "/api/ps";

  explicit OllamaFake(std::string prefix = "") : ServiceFake(std::move(prefix), rules, {kTags, kPs}) {
    answerBy = [this](const std::string& target, const json& body) -> std::optional<Answer> {
      if (target != kShow) return std::nullopt;
      std::lock_guard lock(show_mu_);
      auto it = shows_.find(body.value("model", ""));
      if (it == shows_.end()) return Answer::JSON(404, R"({"error":"model not found"})");
      return it->second;
    };
  }

  // GET /api/tags lists models, each {"name", "size", "details": {"family"}}
  // plus whatever extra holds for it.
  void Lists(const std::vector<json>& models) {
    OnGet(kTags, Answer::JSON(200, json{{"models", json(models)}}.dump()));
  }
  static json Model(const std::string& name, uint64_t size = 0, const std::string& family = "", json extra = json()) {
    json m{{"name", name}, {"model", name}, {"size", size}, {"details", {{"family", family}}}};
    if (extra.is_object()) m.update(extra);
    return m;
  }
  // POST /api/show for model answers a.
  void SetShow(const std::string& model, Answer a) {
    std::lock_guard lock(show_mu_);
    shows_[model] = std::move(a);
  }
  static Answer Capable(const std::vector<std::string>& capabilities, json extra = json()) {
    json body{{"capabilities", capabilities}};
    if (extra.is_object()) body.update(extra);
    return Answer::JSON(200, body.dump());
  }
  // A GET /api/ps answer: the loaded models with their size and the part of
  // it in VRAM.
  static Answer Loaded(const std::vector<std::tuple<std::string, uint64_t, uint64_t>>& models) {
    json list = json::array();
    for (const auto& [name, size, vram] : models) {
      list.push_back({{"name", name}, {"model", name}, {"size", size}, {"size_vram", vram}});
    }
    return Answer::JSON(200, json{{"models", list}}.dump());
  }

  static Answer Generated(const std::string& text, int prompt_eval = 11, int eval = 7) {
    json body{{"model", "m"},          {"created_at", "2024-01-01T00:00:00Z"}, {"response", text},  {"done", true},
              {"done_reason", "stop"}, {"prompt_eval_count", prompt_eval},     {"eval_count", eval}};
    return Answer::JSON(200, body.dump());
  }
  static Answer Chat(const std::string& content, const json& tool_calls = json(), const std::string& done = "stop",
                     int prompt_eval = 11, int eval = 7) {
    json message{{"role", "assistant"}, {"content", content}};
    if (!tool_calls.is_null()) message["tool_calls"] = tool_calls;
    json body{{"model", "m"},        {"created_at", "2024-01-01T00:00:00Z"}, {"message", message}, {"done", true},
              {"done_reason", done}, {"prompt_eval_count", prompt_eval},     {"eval_count", eval}};
    return Answer::JSON(200, body.dump());
  }
  // A call as the server writes it: arguments an object, no id unless given.
  static json Call(const std::string& name, const json& arguments, const std::string& id = "") {
    json c{{"function", {{"index", 0}, {"name", name}, {"arguments", arguments}}}};
    if (!id.empty()) c["id"] = id;
    return c;
  }

 private:
  static void options(Problems& p, const json& body) {
    if (!body.contains("options")) return;
    wire::need(p, body["options"].is_object() && !body["options"].empty(), "options must be a non-empty object");
    for (const auto& [key, value] : body["options"].items()) {
      wire::need(p, (key == "num_ctx" || key == "num_predict") && value.is_number_integer() && value > 0,
                 "unexpected option " + key);
    }
  }

  static std::optional<Problems> rules(const std::string& target, const json& body, const Recorded&) {
    Problems p;
    if (target == kGenerate && !body.contains("prompt")) {
      // Loading or unloading a model: nothing is generated.
      wire::topLevel(p, body, {"model", "keep_alive"}, false);
      wire::need(p, body.contains("keep_alive"), "a request without a prompt only loads or unloads");
      return p;
    }
    if (target == kGenerate) {
      wire::topLevel(p, body, {"model", "prompt", "stream", "options", "keep_alive"}, true);
      wire::need(p, wire::isString(body, "prompt"), "prompt must be a string");
      if (body.contains("keep_alive")) {
        wire::need(p, body["keep_alive"].is_string() || body["keep_alive"].is_number(),
                   "keep_alive must be a duration text or a number");
      }
      options(p, body);
      return p;
    }
    if (target == kShow) {
      wire::topLevel(p, body, {"model", "verbose"}, false);
      return p;
    }
    if (target == kChat) {
      wire::topLevel(p, body, {"model", "messages", "stream", "think", "options", "tools", "tool_choice"}, true);
      wire::chatMessages(p, body, true);
      wire::functionTools(p, body);
      if (body.contains("think")) wire::need(p, body["think"].is_boolean(), "think must be a boolean");
      options(p, body);
      return p;
    }
    return std::nullopt;
  }

  std::mutex show_mu_;  // guards shows_
  std::map<std::string, Answer> shows_;
};

}  // namespace zk::llm::testing
