/*
 * Runs the Ollama provider against a fake local server and checks both directions: the exact bytes
 * of the request bodies and the values read out of scripted answers. A test first scripts answers
 * per endpoint, then builds a provider on the fake's base URL, makes its calls and last looks at
 * the recorded requests. Since bodies are compared as whole strings, a change in field order or
 * spacing fails here even if the JSON means the same. Failure before sending is shown by an empty
 * request list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpc/call.h"
#include "llm/fakes_test.h"
#include "llm/llm.h"
#include "llm/llm_internal.h"

namespace zk::llm {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Calls;
using ::testing::IsEmpty;
using testing::OllamaFake;
using testing::ReadFileTool;
using testing::Said;
using testing::ToolResult;
using olJSON = testing::json;

// Builds a provider through the public factory. By default num_predict is left out and num_ctx is
// 8192, which explains the options in the expected bodies below. The key has a telling value so
// that a test can search the request for it. On failure the check is recorded and a null pointer
// is returned.
std::shared_ptr<ollamaProvider> ollamaAt(const std::string& base_url, int max_tokens = 0, int num_ctx = 8192) {
  auto p = newOllama("ollama", base_url, "qwen-test", "never-sent", max_tokens, num_ctx);
  EXPECT_TRUE(p.has_value());
  return p.value_or(nullptr);
}

// Plays a full round: the model asks for a tool, the result is added to the conversation, and the
// model answers. The second request shows that what RunTools returned can be sent back unchanged.
TEST(Ollama, TwoTurnToolConversation) {
  OllamaFake fake;
  fake.On(OllamaFake::kChat,
          OllamaFake::Chat("", olJSON::array({OllamaFake::Call("read_file", {{"path", "a.txt"}})}), "stop", 30, 4));
  // Answers on one endpoint are used in the order they were added, so this one meets the second
  // turn.
  fake.On(OllamaFake::kChat, OllamaFake::Chat("done", nullptr, "stop", 50, 1));
  auto p = ollamaAt(fake.BaseURL());
  const std::vector<ToolDef> tools = {ReadFileTool()};
  std::vector<Message> conv = {Said("system", "be brief"), Said("user", "read a.txt")};

  auto first = p->RunTools(base::Context::Background(), conv, tools);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Message.Role, "assistant");
  ASSERT_EQ(first->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(first->Message.ToolCalls[0].ID, "");  // none sent, none made up
  EXPECT_EQ(first->Message.ToolCalls[0].Name, "read_file");
  EXPECT_EQ(first->Message.ToolCalls[0].Arguments, R"({"path":"a.txt"})");
  // The server's reason is kept although the turn holds a call; it is not rewritten to
  // "tool_calls".
  EXPECT_EQ(first->StopReason, "stop");
  EXPECT_EQ(first->Usage.TokensIn, 30);
  EXPECT_EQ(first->Usage.TokensOut, 4);

  conv.push_back(first->Message);
  // The empty ID is passed along too, and shows up below as an empty "tool_call_id".
  conv.push_back(ToolResult(first->Message.ToolCalls[0].ID, "read_file", "hello"));
  auto second = p->RunTools(base::Context::Background(), conv, tools);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Message.Content, "done");
  EXPECT_THAT(second->Message.ToolCalls, IsEmpty());

  const auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Target, "/api/chat");
  EXPECT_EQ(sent[1].Get("Content-Type"), "application/json");
  // The key given to the factory must show up neither as a header nor in the body.
  EXPECT_FALSE(sent[1].Has("Authorization"));
  EXPECT_EQ(sent[1].Body.find("never-sent"), std::string::npos);
  // Both requests start with the same two messages. The array is left open here and closed by the
  // first character of tail, so that the second body can put its added messages between them.
  const std::string head = R"({"model":"qwen-test","messages":[{"role":"system","content":"be brief"},)"
                           R"({"role":"user","content":"read a.txt"})";
  const std::string tail =
      R"(],"stream":false,"tools":[{"type":"function","function":{"name":"read_file","description":"read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],"tool_choice":"auto",)"
      R"("think":false,"options":{"num_ctx":8192}})";
  EXPECT_EQ(sent[0].Body, head + tail);
  // The arguments, held as a string in the Message, go out as a plain object, not as a quoted
  // string.
  EXPECT_EQ(sent[1].Body, head +
                              R"(,{"role":"assistant","content":"","tool_calls":[{"id":"","type":"function",)"
                              R"("function":{"name":"read_file","arguments":{"path":"a.txt"}}}]},)"
                              R"({"role":"tool","tool_call_id":"","name":"read_file","content":"hello"})" +
                              tail);
  EXPECT_THAT(fake.Seen(), IsEmpty());
}

TEST(Ollama, CompleteOnGenerate) {
  OllamaFake fake;
  fake.On(OllamaFake::kGenerate, OllamaFake::Generated("hi", 5, 2));
  auto p = ollamaAt(fake.BaseURL());
  auto got = p->Complete(base::Context::Background(), "say hi");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Text, "hi");
  EXPECT_EQ(got->TokensIn, 5);
  EXPECT_EQ(got->TokensOut, 2);
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].Target, "/api/generate");
  EXPECT_EQ(fake.Requests()[0].Body,
            R"({"model":"qwen-test","prompt":"say hi","stream":false,"options":{"num_ctx":8192}})");
  EXPECT_THAT(fake.Seen(), IsEmpty());
}

// Pins down how the two limits reach the body. One ending fits both endpoints, because "options"
// is the last field in each; only the chat body has "think" before it.
TEST(Ollama, OptionsCarryOnlyPositiveValuesAndThinkAndStreamAreAlwaysOff) {
  struct Case {
    int max_tokens, num_ctx;
    std::string want;  // what ends both bodies after "stream":false
  };
  // clang-format off
  const std::vector<Case> cases = {
      {0,  8192, R"(,"options":{"num_ctx":8192}})"},
      {0,  0,    R"(})"},
      {-1, -1,   R"(})"},
      {64, 0,    R"(,"options":{"num_predict":64}})"},
      {64, 4096, R"(,"options":{"num_ctx":4096,"num_predict":64}})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case gets a fresh fake, so the two recorded requests belong to that case alone.
    OllamaFake fake;
    fake.On(OllamaFake::kGenerate, OllamaFake::Generated("x"));
    fake.On(OllamaFake::kChat, OllamaFake::Chat("x"));
    auto p = ollamaAt(fake.BaseURL(), c.max_tokens, c.num_ctx);
    ASSERT_TRUE(p->Complete(base::Context::Background(), "p").has_value());
    // No tools are offered, so the chat body has neither "tools" nor "tool_choice".
    ASSERT_TRUE(p->RunTools(base::Context::Background(), {Said("user", "u")}, {}).has_value());
    const auto sent = fake.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Body, R"({"model":"qwen-test","prompt":"p","stream":false)" + c.want);
    EXPECT_EQ(
        sent[1].Body,
        R"({"model":"qwen-test","messages":[{"role":"user","content":"u"}],"stream":false,"think":false)" + c.want);
    EXPECT_THAT(fake.Seen(), IsEmpty());
  }
}

// Three calls cover three kinds of arguments: an object with loose spacing, none at all, and a
// JSON string. Only the first has an ID, and the second keeps an empty one.
TEST(Ollama, AnsweredArgumentsAreReencodedCompact) {
  OllamaFake fake;
  fake.On(
      OllamaFake::kChat,
      Answer::JSON(
          200, R"({"message":{"role":"assistant","content":"","tool_calls":[)"
               R"({"id":"call_7","function":{"index":0,"name":"grep","arguments": { "q" : "a<b",  "n" : [1, 2] } }},)"
               R"({"function":{"index":1,"name":"pwd"}},)"
               R"({"function":{"index":2,"name":"echo","arguments":"  \"text\" "}}]},)"
               R"("done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":9})"));
  auto p = ollamaAt(fake.BaseURL());
  auto got = p->RunTools(base::Context::Background(), {Said("user", "u")}, {ReadFileTool()});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Message.ToolCalls.size(), 3u);
  EXPECT_EQ(got->Message.ToolCalls[0].ID, "call_7");
  EXPECT_EQ(got->Message.ToolCalls[0].Arguments, R"({"q":"a\u003cb","n":[1,2]})");
  EXPECT_EQ(got->Message.ToolCalls[1].ID, "");
  EXPECT_EQ(got->Message.ToolCalls[1].Arguments, "{}");
  EXPECT_EQ(got->Message.ToolCalls[2].Arguments, R"("  \"text\" ")");  // a string stays one
  EXPECT_EQ(got->StopReason, "stop");
}

// A call written into the text stays text here even with tools on offer. The chat-completions
// provider differs: it would turn the same text into a call.
TEST(Ollama, NoToolCallIsReadOutOfTheText) {
  OllamaFake fake;
  const std::string written = "```json\n{\"name\":\"read_file\",\"arguments\":{\"path\":\"a.txt\"}}\n```";
  fake.On(OllamaFake::kChat, OllamaFake::Chat(written));
  auto p = ollamaAt(fake.BaseURL());
  auto got = p->RunTools(base::Context::Background(), {Said("user", "u")}, {ReadFileTool()});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Message.Content, written);
  EXPECT_THAT(got->Message.ToolCalls, IsEmpty());
}

// Arguments on this endpoint are embedded as JSON, so the text dir=. in an earlier call breaks the
// body. The error comes from building the request, and the fake gets nothing.
TEST(Ollama, ArgumentsThatAreNotJSONFailBeforeAnythingIsSent) {
  OllamaFake fake;
  auto p = ollamaAt(fake.BaseURL());
  auto got = p->RunTools(base::Context::Background(), {Said("user", "u"), Calls("", {{"c1", "ls", "dir=."}})}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "runtools: marshal request: json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character 'd' looking for beginning of value");
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

// Calls the free function directly, since RunTools builds its extra fields itself. The given model
// name is dropped in favour of "other", which is written after "stream" with the other extras.
// "think" has no built-in counterpart at this level and is simply added.
TEST(Ollama, ExtraFieldsReplaceTheirNamesakes) {
  OllamaFake fake;
  fake.On(OllamaFake::kChat, OllamaFake::Chat("x"));
  const extraFields extra = {{"model", base::json::Value::String("other")}, {"think", base::json::Value::Bool(true)}};
  auto got = chatWithToolsNative(base::Context::Background(), httpc::SharedClient(5s), fake.BaseURL(), "qwen-test",
                                 {Said("user", "u")}, {}, extra);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].Body,
            R"({"messages":[{"role":"user","content":"u"}],"stream":false,"model":"other","think":true})");
}

}  // namespace
}  // namespace zk::llm
