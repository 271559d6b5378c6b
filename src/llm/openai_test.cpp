/*
 * Checks the chat-completions provider against a fake server, and the reading of calls from text
 * by calling the parser directly. Provider tests queue a reply, make a call and compare the
 * result; many also compare the recorded body byte for byte, so field order and escaping count.
 * Failures are told apart by their message: a prefix of "openai:" comes from a plain completion
 * and "runtools:" from a tool turn. Bad input that must stop before sending is proved by an empty
 * request list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "llm/fakes_test.h"
#include "llm/llm.h"
#include "llm/llm_internal.h"

namespace zk::llm {
namespace {

using testing::Answer;
using testing::Calls;
using testing::ChatCompletionsFake;
using ::testing::IsEmpty;
using testing::ReadFileTool;
using testing::Said;
using testing::ToolResult;
using oaJSON = testing::json;

// Builds a provider through the public factory; the two zeros stand in places the factory ignores.
// The key can be set to empty to test requests without authorization. If the factory fails, the
// check is recorded and a null pointer comes back.
std::shared_ptr<openAIProvider> openAIAt(const std::string& base_url, const std::string& key = "sk-test") {
  auto p = newOpenAICompatible("openai-compatible", base_url, "gpt-test", key, 0, 0);
  EXPECT_TRUE(p.has_value());
  return p.value_or(nullptr);
}

// Plays a full round of tool use: a call, its result, and the final answer. The returned message
// is put back into the conversation as it is, so the second body also proves that a turn survives
// being read and written again.
TEST(OpenAI, TwoTurnToolConversation) {
  ChatCompletionsFake fake;
  // The content is null, as it can be when the model only calls tools; the turn must show it as an
  // empty string.
  fake.Reply(ChatCompletionsFake::Turn(
      nullptr, oaJSON::array({ChatCompletionsFake::Call("call_1", "read_file", R"({"path":"a.txt"})")}), "tool_calls",
      20, 5));
  fake.Reply(ChatCompletionsFake::Turn("done", nullptr, "stop", 40, 2));
  auto p = openAIAt(fake.BaseURL());
  const std::vector<ToolDef> tools = {ReadFileTool()};
  std::vector<Message> conv = {Said("system", "be brief"), Said("user", "read a.txt")};

  auto first = p->RunTools(base::Context::Background(), conv, tools);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Message.Role, "assistant");
  EXPECT_EQ(first->Message.Content, "");
  ASSERT_EQ(first->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(first->Message.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(first->Message.ToolCalls[0].Name, "read_file");
  EXPECT_EQ(first->Message.ToolCalls[0].Arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(first->StopReason, "tool_calls");
  EXPECT_EQ(first->Usage.TokensIn, 20);
  EXPECT_EQ(first->Usage.TokensOut, 5);

  conv.push_back(first->Message);
  // The ID must be the one from the call, since it ties the result to that call.
  conv.push_back(ToolResult("call_1", "read_file", "hello"));
  auto second = p->RunTools(base::Context::Background(), conv, tools);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Message.Content, "done");
  EXPECT_THAT(second->Message.ToolCalls, IsEmpty());
  EXPECT_EQ(second->StopReason, "stop");

  const auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Method, "POST");
  // The /v1 part comes from the fake's base URL; the provider adds only what follows it.
  EXPECT_EQ(sent[1].Target, "/v1/chat/completions");
  EXPECT_EQ(sent[1].Get("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].Get("Authorization"), "Bearer sk-test");
  // Both requests end the same way, because the tools are offered again on each turn.
  const std::string tools_json =
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],"tool_choice":"auto"})";
  EXPECT_EQ(sent[0].Body, R"({"model":"gpt-test","messages":[{"role":"system","content":"be brief"},)"
                          R"({"role":"user","content":"read a.txt"}],)" +
                              tools_json);
  // The arguments appear as an escaped JSON string, where the Ollama chat endpoint gets an object.
  // The assistant's empty content is written as "" and not left out.
  EXPECT_EQ(sent[1].Body, R"({"model":"gpt-test","messages":[{"role":"system","content":"be brief"},)"
                          R"({"role":"user","content":"read a.txt"},)"
                          R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
                          R"("function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},)"
                          R"({"role":"tool","tool_call_id":"call_1","name":"read_file","content":"hello"}],)" +
                              tools_json);
  EXPECT_THAT(fake.Seen(), IsEmpty());
}

// Covers three things at once: the prompt goes out as a single user message, further choices in
// the answer are ignored, and an empty key sends no Authorization header.
TEST(OpenAI, CompleteSendsOneUserMessageAndReadsTheFirstChoice) {
  ChatCompletionsFake fake;
  // The fake's ordinary reply has one choice, so it is parsed and given a second one by hand.
  oaJSON two = oaJSON::parse(ChatCompletionsFake::Turn("first").Body);
  two["choices"].push_back({{"index", 1}, {"message", {{"role", "assistant"}, {"content", "second"}}}});
  fake.Reply(Answer::JSON(200, two.dump()));
  auto p = openAIAt(fake.BaseURL(), "");
  auto got = p->Complete(base::Context::Background(), "say <hi>");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Text, "first");
  // The test sets no counts itself; 11 and 7 are what the fake's reply carries when none are
  // given.
  EXPECT_EQ(got->TokensIn, 11);
  EXPECT_EQ(got->TokensOut, 7);
  const auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The writer escapes < and > inside strings, so the prompt looks different in the body but
  // decodes to the same text.
  EXPECT_EQ(sent[0].Body, R"({"model":"gpt-test","messages":[{"role":"user","content":"say \u003chi\u003e"}]})");
  EXPECT_FALSE(sent[0].Has("Authorization"));
  EXPECT_THAT(fake.Seen(), IsEmpty());
}

// A well-formed answer can still be unusable. With an empty list of choices both entry points must
// return an error and not touch a first element. With arguments of the wrong kind, decoding itself
// must fail.
TEST(OpenAI, AnswersWithoutChoicesOrOfTheWrongShapeFail) {
  ChatCompletionsFake fake;
  fake.Reply(Answer::JSON(200, R"({"choices":[],"usage":{}})"));
  auto p = openAIAt(fake.BaseURL());
  auto plain = p->Complete(base::Context::Background(), "x");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Message(), "openai: no choices in response");
  // Only one reply was queued, and it serves this second request as well.
  auto turn = p->RunTools(base::Context::Background(), {Said("user", "x")}, {});
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error().Message(), "runtools: no choices in response");

  // Arguments as an object are not this protocol's.
  ChatCompletionsFake objects;
  objects.Reply(Answer::JSON(
      200, R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c","function":{"name":"read_file",)"
           R"("arguments":{"path":"a.txt"}}}]},"finish_reason":"tool_calls"}]})"));
  auto q = openAIAt(objects.BaseURL());
  // Tools are offered here, yet the failure is final: the fallback to the text is not reached when
  // the answer does not decode.
  turn = q->RunTools(base::Context::Background(), {Said("user", "x")}, {ReadFileTool()});
  ASSERT_FALSE(turn.has_value());
  // Only the start is compared, which is enough to show the step that failed and the kind of value
  // that was refused.
  EXPECT_THAT(turn.error().Message(),
              ::testing::StartsWith("runtools: decode response: json: cannot unmarshal object"));
  // The typed error must still be found under the added prefix, so callers can test for it without
  // reading the message.
  EXPECT_NE(base::As<base::json::TypeError>(turn.error()), nullptr);
}

// A short answer with null content and no "usage" is a success: the text is empty and the counts
// keep their starting value of 0.
TEST(OpenAI, NullContentReadsEmptyAndUsageMayBeAbsent) {
  ChatCompletionsFake fake;
  fake.Reply(
      Answer::JSON(200, R"({"choices":[{"message":{"role":"assistant","content":null},"finish_reason":"stop"}]})"));
  auto p = openAIAt(fake.BaseURL());
  auto turn = p->RunTools(base::Context::Background(), {Said("user", "x")}, {});
  ASSERT_TRUE(turn.has_value()) << turn.error().Message();
  EXPECT_EQ(turn->Message.Content, "");
  EXPECT_EQ(turn->Usage.TokensIn, 0);
  EXPECT_EQ(turn->StopReason, "stop");
}

// The base URL is joined to the path without any tidying. With a base that ends in /v1/ the target
// holds two slashes, so a slash at the end is up to whoever configures it.
TEST(OpenAI, BaseURLIsUsedAsGiven) {
  ChatCompletionsFake fake("/v1/");
  fake.Reply(ChatCompletionsFake::Turn("ok"));
  auto p = openAIAt(fake.BaseURL());
  auto got = p->Complete(base::Context::Background(), "x");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].Target, "/v1//chat/completions");
}

// Two requests with the same provider show the difference: the first offers no tools and has
// neither key, the second offers two and has both.
TEST(OpenAI, ToolsAndToolChoiceOnlyWithToolsAndSchemasAsGiven) {
  ChatCompletionsFake fake;
  fake.Reply(ChatCompletionsFake::Turn("ok"));
  auto p = openAIAt(fake.BaseURL());
  ASSERT_TRUE(p->RunTools(base::Context::Background(), {Said("user", "x")}, {}).has_value());
  // The spaces in this schema show that it is compacted on the way out, while its content stays
  // the same.
  ToolDef loose{"ls", "list", {"{ \"type\" : \"object\" }"}};
  // A tool with an empty schema is still offered, with "parameters" written as null and not left
  // out.
  ToolDef none{"pwd", "where", {}};
  ASSERT_TRUE(p->RunTools(base::Context::Background(), {Said("user", "x")}, {loose, none}).has_value());
  const auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Comparing the whole body proves that nothing follows the messages when there are no tools.
  EXPECT_EQ(sent[0].Body, R"({"model":"gpt-test","messages":[{"role":"user","content":"x"}]})");
  EXPECT_THAT(sent[1].Body,
              ::testing::HasSubstr(R"("tools":[{"type":"function","function":{"name":"ls","description":"list",)"
                                   R"("parameters":{"type":"object"}}},{"type":"function","function":{"name":"pwd",)"
                                   R"("description":"where","parameters":null}}],"tool_choice":"auto"})"));
  EXPECT_THAT(fake.Seen(), IsEmpty());
}

// A schema is embedded as JSON, so one that does not parse breaks the whole body. No reply is
// queued because none should be needed: the error must come from building the request.
TEST(OpenAI, InvalidSchemaFailsBeforeAnythingIsSent) {
  ChatCompletionsFake fake;
  auto p = openAIAt(fake.BaseURL());
  ToolDef bad{"ls", "list", {"{not json"}};
  auto turn = p->RunTools(base::Context::Background(), {Said("user", "x")}, {bad});
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error().Message(),
            "runtools: marshal request: json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character 'n' looking for beginning of object key string");
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

// Lists the spellings of a call that are accepted and those that stay plain text. Near misses
// matter as much as hits, since a false hit would turn an ordinary answer into a tool run.
TEST(ParseContentToolCall, Table) {
  struct Case {
    std::string name;
    std::string text;
    // No value means that the text must not be read as a call.
    std::optional<std::pair<std::string, std::string>> want;  // tool, arguments
  };
  // Shared by many cases, so that they differ only in what surrounds the object. In "two objects"
  // the second is ignored; in "a list" the leading bracket already rules the text out. In "a fence
  // only" both fences are stripped, and the empty rest is no object.
  const std::string obj = R"({"name":"read_file","arguments":{"path":"a.txt"}})";
  // clang-format off
  const std::vector<Case> cases = {
      {"fenced json",         "```json\n" + obj + "\n```",                         {{"read_file", R"({"path":"a.txt"})"}}},
      {"bare fence",          "```\n" + obj + "\n```",                             {{"read_file", R"({"path":"a.txt"})"}}},
      {"bare object",         "  \n" + obj + "\n ",                                {{"read_file", R"({"path":"a.txt"})"}}},
      {"arguments kept as written",
       R"({"name":"read_file","arguments": { "path" : "a.txt" } })",               {{"read_file", R"({ "path" : "a.txt" })"}}},
      {"a JSON fence",        "```JSON\n" + obj + "\n```",                         std::nullopt},
      {"string arguments",    R"({"name":"read_file","arguments":"{\"path\":\"a.txt\"}"})",
                                                                                   {{"read_file", R"({"path":"a.txt"})"}}},
      {"no arguments",        R"({"name":"ls"})",                                  {{"ls", "{}"}}},
      {"empty string arguments", R"({"name":"ls","arguments":""})",                {{"ls", "{}"}}},
      {"null arguments",      R"({"name":"ls","arguments":null})",                 {{"ls", "null"}}},
      {"no name",             R"({"arguments":{"path":"a.txt"}})",                 std::nullopt},
      {"empty name",          R"({"name":"","arguments":{}})",                     std::nullopt},
      {"name not a text",     R"({"name":5})",                                     std::nullopt},
      {"not an object",       "I will read a.txt " + obj,                          std::nullopt},
      {"a list",              "[" + obj + "]",                                     std::nullopt},
      {"trailing text",       obj + "\nthen I will answer",                        {{"read_file", R"({"path":"a.txt"})"}}},
      {"two objects",         obj + R"({"name":"other"})",                         {{"read_file", R"({"path":"a.txt"})"}}},
      {"a Name key",          R"({"Name":"read_file","ARGUMENTS":{"path":"a.txt"},"why":"x"})",
                                                                                   {{"read_file", R"({"path":"a.txt"})"}}},
      {"broken",              R"({"name":"read_file","arguments":{)",              std::nullopt},
      {"empty",               "",                                                  std::nullopt},
      {"a fence only",        "```json```",                                        std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = parseContentToolCall(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
      // The checks below read the result, so a case that expects none must leave the loop body
      // here.
      continue;
    }
    // Stops the test at the first missing result, because the lines below dereference it; the case
    // name in the message tells which one failed.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->ID, "call_content_1") << c.name;
    EXPECT_EQ(got->Name, c.want->first) << c.name;
    EXPECT_EQ(got->Arguments, c.want->second) << c.name;
  }
}

// Sends the same written call through three situations: with tools on offer, without them, and
// next to a real protocol call. Only the first may turn the text into a call.
TEST(OpenAI, ContentFallbackOnlyWhenToolsWereOffered) {
  const std::string written = "```json\n{\"name\":\"read_file\",\"arguments\":{\"path\":\"a.txt\"}}\n```";
  ChatCompletionsFake fake;
  // Queued once and used for both requests below, so the two outcomes differ only through the
  // tools passed in.
  fake.Reply(ChatCompletionsFake::Turn(written, nullptr, "stop"));
  auto p = openAIAt(fake.BaseURL());

  auto with_tools = p->RunTools(base::Context::Background(), {Said("user", "read a.txt")}, {ReadFileTool()});
  ASSERT_TRUE(with_tools.has_value()) << with_tools.error().Message();
  // The text that became the call is removed from the message, and the reason changes from the
  // "stop" that was sent to "tool_calls".
  EXPECT_EQ(with_tools->Message.Content, "");
  ASSERT_EQ(with_tools->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(with_tools->Message.ToolCalls[0].ID, "call_content_1");
  EXPECT_EQ(with_tools->Message.ToolCalls[0].Name, "read_file");
  EXPECT_EQ(with_tools->Message.ToolCalls[0].Arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(with_tools->StopReason, "tool_calls");

  auto without = p->RunTools(base::Context::Background(), {Said("user", "read a.txt")}, {});
  ASSERT_TRUE(without.has_value()) << without.error().Message();
  // Without tools the same text comes back whole, fences included, and the reason stays as sent.
  EXPECT_EQ(without->Message.Content, written);
  EXPECT_THAT(without->Message.ToolCalls, IsEmpty());
  EXPECT_EQ(without->StopReason, "stop");

  // Protocol calls win: the text is not read for more.
  ChatCompletionsFake both;
  both.Reply(
      ChatCompletionsFake::Turn(written, oaJSON::array({ChatCompletionsFake::Call("c9", "ls", "{}")}), "tool_calls"));
  auto q = openAIAt(both.BaseURL());
  auto turn = q->RunTools(base::Context::Background(), {Said("user", "x")}, {ReadFileTool()});
  ASSERT_TRUE(turn.has_value());
  ASSERT_EQ(turn->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(turn->Message.ToolCalls[0].ID, "c9");
  // The text also stays in place: it is cleared only when a call was taken from it.
  EXPECT_EQ(turn->Message.Content, written);
}

// Covers the odd shapes a conversation can hold when it is sent: an assistant message without
// calls, a call without an ID, and arguments that are not JSON. None of them may stop the request
// or be changed on the way.
TEST(OpenAI, AssistantMessagesWithoutCallsAndEmptyIDsAreSentPlainly) {
  ChatCompletionsFake fake;
  fake.Reply(ChatCompletionsFake::Turn("ok"));
  auto p = openAIAt(fake.BaseURL());
  std::vector<Message> conv = {Said("user", "x"), Said("assistant", "thinking"), Said("user", "go on"),
                               Calls("", {{"", "ls", "not json"}}), ToolResult("", "ls", "a.txt")};
  ASSERT_TRUE(p->RunTools(base::Context::Background(), conv, {}).has_value());
  ASSERT_EQ(fake.Requests().size(), 1u);
  // The message without calls has no "tool_calls" key at all, while empty IDs are written as ""
  // and not dropped. The text "not json" passes because arguments are only a string here; on the
  // Ollama chat endpoint such arguments fail before sending.
  EXPECT_EQ(fake.Requests()[0].Body, R"({"model":"gpt-test","messages":[{"role":"user","content":"x"},)"
                                     R"({"role":"assistant","content":"thinking"},{"role":"user","content":"go on"},)"
                                     R"({"role":"assistant","content":"","tool_calls":[{"id":"","type":"function",)"
                                     R"("function":{"name":"ls","arguments":"not json"}}]},)"
                                     R"({"role":"tool","tool_call_id":"","name":"ls","content":"a.txt"}]})");
}

}  // namespace
}  // namespace zk::llm
