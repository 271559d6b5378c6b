/*
 * Drives the Anthropic provider against an in-process Messages server and checks both directions:
 * how a conversation becomes request bytes and headers, and how an answer becomes a message, tool
 * calls, a stop reason and token counts. A test scripts its answers first, points a provider at
 * the fake's base URL, makes the call, then reads back the recorded requests. The fake also
 * screens requests on its own and answers a malformed one with 400, so the exact-text comparisons
 * here come on top of a check of the wire format. Bodies are compared as strings, which makes key
 * order and spacing part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "llm/fakes_test.h"
#include "llm/llm.h"
#include "llm/llm_internal.h"

namespace zk::llm {
namespace {

using testing::Answer;
using testing::Calls;
using ::testing::IsEmpty;
using testing::MessagesFake;
using testing::ReadFileTool;
using testing::Said;
using testing::ToolResult;
using anJSON = testing::json;

// Leaving max_tokens at 0 gives the provider's own default, seen as 8192 in the bodies expected
// below, and an empty key leaves the x-api-key header out. The check in here is an EXPECT because
// ASSERT macros return without a value and so only compile in void functions.
std::shared_ptr<anthropicProvider> anthropicAt(const std::string& base_url, const std::string& key = "ak-test",
                                               int max_tokens = 0) {
  auto p = newAnthropic("anthropic", base_url, "claude-test", key, max_tokens, 0);
  EXPECT_TRUE(p.has_value());
  return p.value_or(nullptr);
}

TEST(Anthropic, TwoTurnToolConversation) {
  MessagesFake fake;
  // Answers are scripted before the calls and used in order: the tool call for the first request,
  // the plain text for the second.
  fake.Reply(MessagesFake::Turn(anJSON::array({MessagesFake::Text("Reading."),
                                               MessagesFake::ToolUse("toolu_1", "read_file", {{"path", "a.txt"}})}),
                                "tool_use"));
  fake.Reply(MessagesFake::Turn(anJSON::array({MessagesFake::Text("done")}), "end_turn"));
  auto p = anthropicAt(fake.BaseURL());
  const std::vector<ToolDef> tools = {ReadFileTool()};
  std::vector<Message> conv = {Said("system", "be brief"), Said("user", "read a.txt")};

  auto first = p->RunTools(base::Context::Background(), conv, tools);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Message.Role, "assistant");
  EXPECT_EQ(first->Message.Content, "Reading.");
  ASSERT_EQ(first->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(first->Message.ToolCalls[0].ID, "toolu_1");
  EXPECT_EQ(first->Message.ToolCalls[0].Name, "read_file");
  // Arguments travel as JSON text, not as a parsed object, so this compares a string.
  EXPECT_EQ(first->Message.ToolCalls[0].Arguments, R"({"path":"a.txt"})");
  // The service's "tool_use" is translated to "tool_calls", whereas "end_turn" in the second
  // answer comes through unchanged.
  EXPECT_EQ(first->StopReason, "tool_calls");

  // The assistant's turn has to enter the history before the tool result, since the result refers
  // to its call by the id toolu_1.
  conv.push_back(first->Message);
  conv.push_back(ToolResult("toolu_1", "read_file", "hello"));
  auto second = p->RunTools(base::Context::Background(), conv, tools);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Message.Content, "done");
  EXPECT_THAT(second->Message.ToolCalls, IsEmpty());
  EXPECT_EQ(second->StopReason, "end_turn");

  const auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // The /v1 comes from the fake's base URL; the provider appends only /messages.
  EXPECT_EQ(sent[1].Target, "/v1/messages");
  EXPECT_EQ(sent[1].Get("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[1].Get("x-api-key"), "ak-test");
  // This header goes with the cache_control mark on the system prompt. The fake reports a system
  // prompt without it, and also the header without a system prompt.
  EXPECT_EQ(sent[1].Get("anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_FALSE(sent[1].Has("Authorization"));
  // Stops inside the still open messages list, which tail closes with its leading bracket. The
  // first body is then head + tail, and the second is the same with the assistant turn and the
  // tool result in between, so a longer conversation leaves the earlier text unchanged.
  const std::string head = R"({"model":"claude-test","max_tokens":8192,)"
                           R"("system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}],)"
                           R"("messages":[{"role":"user","content":"read a.txt"})";
  const std::string tail =
      R"(],"tools":[{"name":"read_file","description":"read a file",)"
      R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],"tool_choice":{"type":"auto"}})";
  EXPECT_EQ(sent[0].Body, head + tail);
  EXPECT_EQ(sent[1].Body, head +
                              R"(,{"role":"assistant","content":[{"type":"text","text":"Reading."},)"
                              R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt"}}]},)"
                              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)"
                              R"("content":"hello"}]})" +
                              tail);
  // Seen() holds the problems the fake found in the requests, so empty means they passed its
  // rules.
  EXPECT_THAT(fake.Seen(), IsEmpty());
}

TEST(Anthropic, CompleteIsOneUserMessageWithoutTools) {
  MessagesFake fake;
  fake.Reply(MessagesFake::Turn(anJSON::array({MessagesFake::Text("hi")}), "end_turn",
                                {{"input_tokens", 3}, {"output_tokens", 1}}));
  // No key and an explicit limit: the body must carry 100 in place of the default, and the key
  // header must be absent rather than empty.
  auto p = anthropicAt(fake.BaseURL(), "", 100);
  auto got = p->Complete(base::Context::Background(), "say hi");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Text, "hi");
  EXPECT_EQ(got->TokensIn, 3);
  EXPECT_EQ(got->TokensOut, 1);
  const auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body,
            R"({"model":"claude-test","max_tokens":100,"messages":[{"role":"user","content":"say hi"}]})");
  EXPECT_FALSE(sent[0].Has("x-api-key"));
  EXPECT_FALSE(sent[0].Has("anthropic-beta"));
  EXPECT_EQ(sent[0].Get("anthropic-version"), "2023-06-01");
  EXPECT_THAT(fake.Seen(), IsEmpty());
}

// Table of conversations with the exact body each must produce; the name is printed on failure to
// tell the cases apart.
TEST(Anthropic, RequestShapes) {
  struct Case {
    std::string name;
    std::vector<Message> conv;
    std::vector<ToolDef> tools;
    std::string want_body;
  };
  const std::string model = R"({"model":"claude-test","max_tokens":8192,)";
  const ToolCall ls{"t1", "ls", R"({"dir":"."})"};
  // Blank arguments stand for a call without any and must be sent as an empty input object, as the
  // expected bodies with t2 show.
  const ToolCall cat{"t2", "cat", "  "};
  // clang-format off
  const std::vector<Case> cases = {
      {"two system messages: the breakpoint on the last",
       {Said("system", "one"), Said("user", "x"), Said("system", "two")}, {},
       model + R"("system":[{"type":"text","text":"one"},)"
               R"({"type":"text","text":"two","cache_control":{"type":"ephemeral"}}],)"
               R"("messages":[{"role":"user","content":"x"}]})"},
      {"content and two calls",
       {Said("user", "x"), Calls("Looking.", {ls, cat})}, {},
       model + R"("messages":[{"role":"user","content":"x"},{"role":"assistant","content":[)"
               R"({"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"ls","input":{"dir":"."}},)"
               R"({"type":"tool_use","id":"t2","name":"cat","input":{}}]}]})"},
      {"calls without content",
       {Said("user", "x"), Calls("", {ls})}, {},
       model + R"("messages":[{"role":"user","content":"x"},{"role":"assistant","content":[)"
               R"({"type":"tool_use","id":"t1","name":"ls","input":{"dir":"."}}]}]})"},
      {"each tool result its own user message",
       {Said("user", "x"), Calls("", {ls, cat}), ToolResult("t1", "ls", "a"), ToolResult("t2", "cat", "b")}, {},
       model + R"("messages":[{"role":"user","content":"x"},{"role":"assistant","content":[)"
               R"({"type":"tool_use","id":"t1","name":"ls","input":{"dir":"."}},)"
               R"({"type":"tool_use","id":"t2","name":"cat","input":{}}]},)"
               R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]},)"
               R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"b"}]}]})"},
      {"a schema left blank",
       {Said("user", "x")}, {ToolDef{"ls", "list", {}}, ToolDef{"pwd", "where", {" \n"}}},
       model + R"("messages":[{"role":"user","content":"x"}],"tools":[)"
               R"({"name":"ls","description":"list","input_schema":{"type":"object"}},)"
               R"({"name":"pwd","description":"where","input_schema":{"type":"object"}}],"tool_choice":{"type":"auto"}})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new fake for each case keeps its recorded requests and problems apart from those of the
    // other cases, so index 0 is this case's request.
    MessagesFake fake;
    fake.Reply(MessagesFake::Turn(anJSON::array({MessagesFake::Text("ok")})));
    auto p = anthropicAt(fake.BaseURL());
    auto got = p->RunTools(base::Context::Background(), c.conv, c.tools);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    ASSERT_EQ(fake.Requests().size(), 1u) << c.name;
    EXPECT_EQ(fake.Requests()[0].Body, c.want_body) << c.name;
    // The expected header is derived from the expected body: only the first case has a "system"
    // key, so it must send the beta header and the other four must not.
    const bool system = c.want_body.find("\"system\"") != std::string::npos;
    EXPECT_EQ(fake.Requests()[0].Has("anthropic-beta"), system) << c.name;
    EXPECT_THAT(fake.Seen(), IsEmpty()) << c.name;
  }
}

// Nothing is scripted on the fake because the call has to fail while the body is being built. The
// arguments dir=. are not JSON, and the error names their first character, d.
TEST(Anthropic, ArgumentsThatAreNotJSONFailBeforeAnythingIsSent) {
  MessagesFake fake;
  auto p = anthropicAt(fake.BaseURL());
  auto got = p->RunTools(base::Context::Background(), {Said("user", "x"), Calls("", {{"t1", "ls", "dir=."}})}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "anthropic: marshal request: json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character 'd' looking for beginning of value");
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST(Anthropic, AnswerBlocksBecomeTheTurn) {
  MessagesFake fake;
  // Written out as raw text because building it through json values would normalise the spaces
  // inside the ls input, which must reach Arguments exactly as received.
  fake.Reply(Answer::JSON(200, R"({"content":[{"type":"text","text":"Let me "},)"
                               R"({"type":"thinking","thinking":"hmm"},)"
                               R"({"type":"tool_use","id":"t1","name":"ls","input": { "dir" : "." } },)"
                               R"({"type":"text","text":"look."},)"
                               R"({"type":"tool_use","id":"t2","name":"pwd"}],)"
                               R"("stop_reason":"tool_use",)"
                               R"("usage":{"input_tokens":10,"cache_read_input_tokens":5000,)"
                               R"("cache_creation_input_tokens":700,"output_tokens":20}})"));
  auto p = anthropicAt(fake.BaseURL());
  auto got = p->RunTools(base::Context::Background(), {Said("user", "x")}, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The two text blocks are joined with nothing added between them, although a thinking block and
  // a tool call lie in between; the thinking text is dropped.
  EXPECT_EQ(got->Message.Content, "Let me look.");
  ASSERT_EQ(got->Message.ToolCalls.size(), 2u);
  EXPECT_EQ(got->Message.ToolCalls[0].ID, "t1");
  EXPECT_EQ(got->Message.ToolCalls[0].Name, "ls");
  EXPECT_EQ(got->Message.ToolCalls[0].Arguments, R"({ "dir" : "." })");
  // The pwd block has no input at all, which becomes an empty object so that Arguments is still
  // valid JSON.
  EXPECT_EQ(got->Message.ToolCalls[1].Arguments, "{}");
  EXPECT_EQ(got->StopReason, "tool_calls");
  // Cache reads and writes are left out of the count: 10, not 10 + 5000 + 700 = 5710.
  EXPECT_EQ(got->Usage.TokensIn, 10);
  EXPECT_EQ(got->Usage.TokensOut, 20);
}

// A redirect to another origin must not carry the key along.
TEST(Anthropic, TheKeyStaysWithItsOrigin) {
  // Two servers on the same host but different ports, which is enough to make them different
  // origins.
  MessagesFake elsewhere;
  elsewhere.Reply(MessagesFake::Turn(anJSON::array({MessagesFake::Text("hi")})));
  MessagesFake first;
  // Status 307 keeps the method and body across the redirect, so the second server must receive
  // the same POST.
  first.Reply(Answer::Redirect(307, elsewhere.BaseURL() + "/messages"));
  auto p = anthropicAt(first.BaseURL());
  auto got = p->Complete(base::Context::Background(), "say hi");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(first.Requests().size(), 1u);
  // Shows that the key was sent to begin with; without this, its absence at the second server
  // would prove nothing.
  EXPECT_EQ(first.Requests()[0].Get("x-api-key"), "ak-test");
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_FALSE(elsewhere.Requests()[0].Has("x-api-key"));
  EXPECT_EQ(elsewhere.Requests()[0].Body, first.Requests()[0].Body);
}

}  // namespace
}  // namespace zk::llm
