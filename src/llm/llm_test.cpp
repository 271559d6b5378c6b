/*
 * Checks the client factory and the shared helpers: which client a name yields and with what
 * settings, how Retry-After and refused bodies are read, and how limit errors match. Most tests
 * are tables whose rows run through the real function. Where a request has to travel, fake
 * services record it in Requests() and note what they object to in Seen(). The last test talks to
 * services named by an environment variable and is skipped without it.
 */
#include "llm/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "httpc/call.h"
#include "llm/fakes_test.h"
#include "llm/llm_internal.h"

namespace zk::llm {
namespace {

using namespace std::chrono_literals;
using testing::ChatCompletionsFake;
using ::testing::IsEmpty;
using testing::json;
using testing::MessagesFake;
using testing::OllamaFake;

TEST(New, PicksTheClientByNameIgnoringCaseWithDefaultsAndTimeouts) {
  enum kind { anthropic, openai, ollama };
  struct Case {
    std::string name, base_url;
    kind want;
    std::string want_base;
    std::chrono::milliseconds want_timeout;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Claude",            "",                     anthropic, std::string(kAnthropicBaseURL), 300s},
      {"anthropic",         "http://h/v1",          anthropic, "http://h/v1",                  300s},
      {"openai",            "",                     openai,    std::string(kOpenAIBaseURL),    900s},
      {"OpenAI",            "http://h/v1/",         openai,    "http://h/v1/",                 900s},
      {"grok",              "",                     openai,    std::string(kGrokBaseURL),      900s},
      {"openai-compatible", "http://h//v1",         openai,    "http://h//v1",                 900s},
      {"OLLAMA",            "http://h:11434",       ollama,    "http://h:11434",               900s},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto p = New(c.name, c.base_url, "m", "k", 0, 0);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Message();
    // Provider and ToolCaller are unrelated bases, so this is a cross-cast that succeeds only if
    // the object behind the pointer derives from both. Callers find tool support the same way.
    EXPECT_NE(dynamic_cast<ToolCaller*>(p->get()), nullptr) << c.name;
    switch (c.want) {
      case anthropic: {
        auto* a = dynamic_cast<anthropicProvider*>(p->get());
        // ASSERT rather than EXPECT, since the lines below dereference the pointer.
        ASSERT_NE(a, nullptr) << c.name;
        EXPECT_EQ(a->baseURL(), c.want_base);
        EXPECT_EQ(a->hc().options().Timeout, c.want_timeout);
        // Following redirects is what gives postJSON's list of credential headers its purpose:
        // x-api-key must not travel on when a redirect leaves the origin.
        EXPECT_EQ(a->hc().options().Redirect, httpc::Redirects::Follow);
        break;
      }
      case openai: {
        auto* o = dynamic_cast<openAIProvider*>(p->get());
        ASSERT_NE(o, nullptr) << c.name;
        EXPECT_EQ(o->baseURL(), c.want_base);
        EXPECT_EQ(o->hc().options().Timeout, c.want_timeout);
        EXPECT_EQ(o->hc().options().Redirect, httpc::Redirects::Follow);
        break;
      }
      case ollama: {
        auto* o = dynamic_cast<ollamaProvider*>(p->get());
        ASSERT_NE(o, nullptr) << c.name;
        EXPECT_EQ(o->baseURL(), c.want_base);
        EXPECT_EQ(o->hc().options().Timeout, c.want_timeout);
        break;
      }
    }
  }
}

// The first three rows fail in New itself, which quotes the name as given; "Open AI" shows that
// letter case is ignored but an inner space is not. The others fail in the chosen client, whose
// text must come through unchanged. That is why openai and grok report as openai-compatible: they
// share that client, and with a URL given or defaulted only the empty model is left to refuse.
TEST(New, RefusesUnknownNamesAndMissingSettingsWithTheClientsTexts) {
  struct Case {
    std::string name, base_url, model, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"gpt",               "http://h", "m", "unknown provider \"gpt\""},
      {"Open AI",           "http://h", "m", "unknown provider \"Open AI\""},
      {"",                  "http://h", "m", "unknown provider \"\""},
      {"openai-compatible", "",         "m", "openai-compatible: baseURL and model are required"},
      {"openai",            "",         "",  "openai-compatible: baseURL and model are required"},
      {"grok",              "http://h", "",  "openai-compatible: baseURL and model are required"},
      {"anthropic",         "",         "",  "anthropic: model is required"},
      {"ollama",            "",         "m", "ollama: baseURL and model are required"},
      {"ollama",            "http://h", "",  "ollama: baseURL and model are required"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto p = New(c.name, c.base_url, c.model, "", 0, 0);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(New, TokenLimitAndContextSizeReachOnlyTheClientsThatUseThem) {
  // Zero and negative limits both mean unset and become kAnthropicMaxTokens, 8192; a positive one
  // such as 100 is kept.
  for (auto [given, want] : std::vector<std::pair<int, int>>{{0, 8192}, {-3, 8192}, {100, 100}}) {
    // The empty key does not stop the client from being built, and the context size of 4096 has no
    // effect on its token limit.
    auto p = New("anthropic", "", "m", "", given, 4096);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(dynamic_cast<anthropicProvider*>(p->get())->maxTokens(), want) << given;
  }
  auto o = New("ollama", "http://h", "m", "", 64, 8192);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(dynamic_cast<ollamaProvider*>(o->get())->maxTokens(), 64);
  // This 8192 is the context size passed in above, not the Anthropic token default of the same
  // value.
  EXPECT_EQ(dynamic_cast<ollamaProvider*>(o->get())->numCtx(), 8192);
}

// Every name of the factory sends its first request where its service
// listens.
TEST(New, EveryProviderNameReachesItsClient) {
  // One scripted turn has to answer several rows: three names share this fake, and two share the
  // Messages one.
  ChatCompletionsFake chat;
  chat.Reply(ChatCompletionsFake::Turn("hi"));
  MessagesFake messages;
  messages.Reply(MessagesFake::Turn(json::array({MessagesFake::Text("hi")})));
  OllamaFake ollama;
  // Only the generate route is scripted, because Complete sends a bare prompt there; tool turns
  // use the chat endpoint instead.
  ollama.On(OllamaFake::kGenerate, OllamaFake::Generated("hi"));
  struct Case {
    std::string name;
    testing::ServiceFake* fake;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"claude", &messages, "/v1/messages"},
      {"anthropic", &messages, "/v1/messages"},
      {"openai", &chat, "/v1/chat/completions"},
      {"grok", &chat, "/v1/chat/completions"},
      {"openai-compatible", &chat, "/v1/chat/completions"},
      {"ollama", &ollama, "/api/generate"},
  };
  for (const auto& c : cases) {
    // Rows share fakes, so the count is taken afresh for each. Exactly one more afterwards shows
    // that the client sent a single request, and that back() is the one it sent.
    const size_t before = c.fake->Requests().size();
    auto p = New(c.name, c.fake->BaseURL(), "m", "k", 0, 0);
    ASSERT_TRUE(p.has_value()) << c.name;
    auto got = (*p)->Complete(base::Context::Background(), "say hi");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Text, "hi");
    ASSERT_EQ(c.fake->Requests().size(), before + 1) << c.name;
    EXPECT_EQ(c.fake->Requests().back().Target, c.path) << c.name;
  }
  // An answer alone would not show that the requests were well formed; empty lists mean that no
  // fake objected to one.
  EXPECT_THAT(chat.Seen(), IsEmpty());
  EXPECT_THAT(messages.Seen(), IsEmpty());
  EXPECT_THAT(ollama.Seen(), IsEmpty());
}

TEST(RetryAfter, SecondsThenTheThreeDateFormsElseNone) {
  // The fraction tells the two readings apart: a count of seconds is added to now and keeps the
  // 123456789 ns, while a date is absolute and ignores now. The sum converts back to sysTime only
  // where the system clock ticks in nanoseconds, as in libstdc++ on Linux.
  const sysTime now = sysTime(std::chrono::seconds(1700000000)) + 123456789ns;
  const sysTime date = sysTime(std::chrono::seconds(1136214245));  // Mon, 02 Jan 2006 15:04:05 GMT
  // 9223372036 is the largest count accepted. Added to 1700000000 it gives 10923372036 s, more
  // than 64-bit nanoseconds hold, so addSaturating answers with the maximum. One second more,
  // 9223372037, is over kMaxRetryAfterSeconds and gives none.
  struct Case {
    std::string value;
    // Two-digit years turn over between 68 and 69: 70 is 1970, 69 is 1969 and so lies before the
    // epoch with a negative count, but 68 is 2068. Dates in the past are returned as they are, not
    // turned into none.
    std::optional<sysTime> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"120",                            now + 120s},
      {"0",                              now},
      {"  7 ",                           now + 7s},
      {"+5",                             now + 5s},
      {"9223372036",                     sysTime::max()},  // past what a time point counts: held at its end
      {"-1",                             std::nullopt},
      {"9223372037",                     std::nullopt},
      {"99999999999",                    std::nullopt},
      {"99999999999999999999",           std::nullopt},
      {"1.5",                            std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 GMT",  date},
      {"Monday, 02-Jan-06 15:04:05 GMT", date},
      {"Mon Jan  2 15:04:05 2006",       date},
      {" Mon Jan  2 15:04:05 2006\t",    date},
      {"Thursday, 01-Jan-70 00:00:00 GMT", sysTime(std::chrono::seconds(0))},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", sysTime(std::chrono::seconds(-31536000))},
      {"Sunday, 01-Jan-68 00:00:00 GMT", sysTime(std::chrono::seconds(3092601600))},
      {"tomorrow",                       std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 UTC",  std::nullopt},
      {"",                               std::nullopt},
      {"   ",                            std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(retryAfter(c.value, now), c.want) << "Retry-After: " << c.value;
  }
}

TEST(Snippet, FirstFiveHundredTwelveBytesTrimmed) {
  // Built to show that the cut comes before the trim. The first 512 bytes are 2 spaces, 508 a's
  // and 2 spaces, which trim to the a's alone. Trimming first would shift the window and let two
  // b's in.
  const std::string body = "  " + std::string(508, 'a') + "  " + std::string(1488, 'b');
  ASSERT_EQ(body.size(), 2000u);
  EXPECT_EQ(snippet(body), std::string(508, 'a'));
  // With no white space at the edges the full 512 bytes remain.
  EXPECT_EQ(snippet(std::string(2000, 'c')), std::string(512, 'c'));
  EXPECT_EQ(snippet("\n {\"error\":\"x\"}\r\n"), "{\"error\":\"x\"}");
  EXPECT_EQ(snippet(""), "");
}

TEST(LimitError, MatchesTheUsageLimitThroughAnyWrappingAndKeepsItsText) {
  // The cause is left empty, as nothing in this test looks below the StatusError.
  Error status = base::MakeError<StatusError>("anthropic: status 429: slow down", 429, Error());
  const sysTime reset = sysTime(std::chrono::seconds(1700000030));
  Error limit = base::MakeError<LimitError>(reset, status);
  // Two layers of wrapping, so the matches below have to walk the chain rather than look at the
  // outermost error.
  Error wrapped = base::Errorf("execute: %w", base::Errorf("turn 3: %w", limit));

  EXPECT_EQ(limit.Message(), "anthropic: status 429: slow down");
  // ErrUsageLimit itself is nowhere in the chain; the match comes from LimitError::IsTarget.
  EXPECT_TRUE(base::Is(wrapped, ErrUsageLimit()));
  EXPECT_FALSE(base::Is(wrapped, ErrServerUnavailable()));
  const auto* got = base::As<LimitError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Status, 429);
  EXPECT_EQ(got->ResetAt, reset);
  // Reached through LimitError::Unwrap, so code that reads Code works the same for a limit as for
  // a plain refusal.
  ASSERT_NE(base::As<StatusError>(wrapped), nullptr);
  EXPECT_EQ(base::As<StatusError>(wrapped)->Code, 429);

  // A StatusError with code 429 is not a usage limit by itself. Only the LimitError around it
  // makes it one, which leaves the choice to each client's statusMapping.
  EXPECT_FALSE(base::Is(status, ErrUsageLimit()));
  EXPECT_EQ(ErrUsageLimit().Message(), "llm: usage limit reached");
  EXPECT_EQ(ErrServerUnavailable().Message(), "llm: server unavailable");
}

TEST(LimitErrorFrom, OnlyForTooManyRequests) {
  const sysTime now = sysTime(std::chrono::seconds(1700000000));
  // A plain error will do, since limitErrorFrom reads the code from the response and merely wraps
  // this one.
  Error status = base::NewError("x: status 429: y");
  httpc::Response resp;
  resp.Status = 429;
  // Lower case on purpose: the lookup asks for Retry-After and must find it whatever the case.
  resp.Header = {{"retry-after", "30"}};
  Error limit = limitErrorFrom(resp, status, now);
  ASSERT_NE(base::As<LimitError>(limit), nullptr);
  EXPECT_EQ(base::As<LimitError>(limit)->ResetAt, now + 30s);
  EXPECT_EQ(limit.Message(), "x: status 429: y");

  // Without the header a 429 still makes a LimitError, just one with no reset time.
  resp.Header.clear();
  limit = limitErrorFrom(resp, status, now);
  ASSERT_NE(base::As<LimitError>(limit), nullptr);
  EXPECT_EQ(base::As<LimitError>(limit)->ResetAt, std::nullopt);

  // 428 and 430 sit on either side of 429, and 503 is a status that may also carry Retry-After;
  // none of them may become a limit.
  for (int code : {200, 428, 430, 503}) {
    resp.Status = code;
    EXPECT_FALSE(limitErrorFrom(resp, status, now)) << code;
  }
}

// The fakes refuse what their services would not serve as the clients
// expect: a streamed answer above all.
TEST(Fakes, RefuseStreamingAndMalformedRequests) {
  ChatCompletionsFake chat;
  MessagesFake messages;
  OllamaFake ollama;
  // Each row is a request with one thing wrong, and want is the complaint the fake must record for
  // it. The Ollama row without a stream key matters most: leaving it out asks that server to
  // stream.
  struct Case {
    testing::ServiceFake* fake;
    std::string path, body, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {&chat,     "/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true})",
       "streaming is not served here"},
      {&chat,     "/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"x"}],"temperature":0})",
       "unexpected key temperature"},
      {&messages, "/v1/messages",         R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"x"}],"stream":true})",
       "streaming is not served here"},
      {&ollama,   "/api/generate",        R"({"model":"m","prompt":"x"})",
       "no \"stream\": false (this server streams by default)"},
      {&ollama,   "/api/chat",            R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true})",
       "streaming is not served here"},
      {&ollama,   "/api/tags",            R"({})",
       "no such route /api/tags"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Sent straight through httpc rather than by the llm clients, so that the bodies can be wrong.
    // URL() is used here because the paths bring their own /v1.
    auto req = httpc::NewRequest("POST", c.fake->URL() + c.path, c.body);
    ASSERT_TRUE(req.has_value());
    req->Header.push_back({"Content-Type", "application/json"});
    // Both headers go with every row, so that what a fake refuses is the body or the path.
    req->Header.push_back({"anthropic-version", "2023-06-01"});
    auto resp = httpc::SharedClient(5s).Do(base::Context::Background(), *req);
    // A 400 is still a delivered answer, so Do succeeds; turning a status into an error is the
    // separate CheckStatus step in postJSON.
    ASSERT_TRUE(resp.has_value()) << c.path;
    EXPECT_EQ(resp->Status, 400) << c.path;
    // Contains, not equality: rows share fakes, so a fake's list still holds the complaints of
    // earlier rows.
    EXPECT_THAT(c.fake->Seen(), ::testing::Contains(c.want)) << c.path;
  }
}

// Against the acceptance bar's services when ZK_LLM_BAR_URL names them.
TEST(LlmBar, Providers) {
  const char* bar = std::getenv("ZK_LLM_BAR_URL");
  // An empty value counts as unset, so the test skips instead of building clients on a bare path.
  if (bar == nullptr || *bar == '\0') GTEST_SKIP() << "ZK_LLM_BAR_URL is not set";
  const std::string url = bar;
  const std::vector<ToolDef> tools = {testing::ReadFileTool()};
  // One name for each of the three client classes, with the path under the common root where its
  // service listens.
  for (auto [provider, path] : std::vector<std::pair<std::string, std::string>>{
           {"openai-compatible", "/oa"}, {"anthropic", "/an"}, {"ollama", "/ol"}}) {
    // The assertions are shared by all three passes; the trace tells which provider a failure
    // belongs to.
    SCOPED_TRACE(provider);
    // A token limit of 0 leaves the choice to the client; the context size matters to Ollama
    // alone.
    auto p = New(provider, url + path, "bar-model", "bar-key", 0, 8192);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto said = (*p)->Complete(base::Context::Background(), "say hi");
    ASSERT_TRUE(said.has_value()) << said.error().Message();
    EXPECT_EQ(said->Text, "hi");

    // Points into the object p owns, so it may be used only while p lives.
    auto* tc = dynamic_cast<ToolCaller*>(p->get());
    ASSERT_NE(tc, nullptr);
    std::vector<Message> conv = {testing::Said("system", "be brief"), testing::Said("user", "read a.txt")};
    auto first = tc->RunTools(base::Context::Background(), conv, tools);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    // Must stop the test on any other count, as element 0 is read next and again for the tool
    // result.
    ASSERT_EQ(first->Message.ToolCalls.size(), 1u);
    EXPECT_EQ(first->Message.ToolCalls[0].Name, "read_file");
    // Clients keep no conversation, so the second turn sends everything again. The assistant
    // message has to come before the tool result, which answers the call by repeating its ID.
    conv.push_back(first->Message);
    conv.push_back(testing::ToolResult(first->Message.ToolCalls[0].ID, "read_file", "hello"));
    auto second = tc->RunTools(base::Context::Background(), conv, tools);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    // The service says done once it has the result, which shows that the call and its answer
    // survived the round trip in this client's format.
    EXPECT_EQ(second->Message.Content, "done");
  }
}

}  // namespace
}  // namespace zk::llm
