// How every client and operation ends when the answer is not a success: the
// status table, transport failures, cancellation, broken and oversized
// answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "httpc/call.h"
#include "llm/fakes_test.h"
#include "llm/llm.h"
#include "llm/llm_internal.h"

namespace zk::llm {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ChatCompletionsFake;
using testing::Fault;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MessagesFake;
using ::testing::Not;
using testing::OllamaFake;
using testing::ServiceFake;
using ::testing::StartsWith;

enum class service { chat, messages, ollama };

// One operation of one client and how its table reads a refusal.
struct operation {
  std::string Name;
  std::string Provider;
  service Service;
  std::string Path;
  bool Tools;  // RunTools, else Complete
  std::string Prefix;
  bool Limit;   // 429 is a LimitError
  bool Outage;  // 500 and above wrap ErrServerUnavailable
};

// clang-format off
const std::vector<operation> kOperations = {
    {"openai Complete",    "openai-compatible", service::chat,     "/chat/completions", false, "openai",    false, false},
    {"openai RunTools",    "openai-compatible", service::chat,     "/chat/completions", true,  "runtools",  true,  true},
    {"anthropic Complete", "anthropic",         service::messages, "/messages",         false, "anthropic", true,  false},
    {"anthropic RunTools", "anthropic",         service::messages, "/messages",         true,  "anthropic", true,  false},
    {"ollama Complete",    "ollama",            service::ollama,   "/api/generate",     false, "ollama",    false, false},
    {"ollama RunTools",    "ollama",            service::ollama,   "/api/chat",         true,  "runtools",  false, true},
};
// clang-format on

constexpr std::string_view kKey = "sk-secret-key";

std::unique_ptr<ServiceFake> fakeFor(const operation& op) {
  switch (op.Service) {
    case service::chat:
      return std::make_unique<ChatCompletionsFake>();
    case service::messages:
      return std::make_unique<MessagesFake>();
    case service::ollama:
      break;
  }
  return std::make_unique<OllamaFake>();
}

std::string baseURLOf(const operation& op, const std::string& server_url) {
  return op.Service == service::ollama ? server_url : server_url + "/v1";
}

// The operation's failure on the provider at base_url; nil when it succeeded.
Error failureOf(const operation& op, const std::string& base_url,
                const base::Context& ctx = base::Context::Background()) {
  auto p = New(op.Provider, base_url, "m", kKey, 0, 0);
  if (!p) return p.error();
  if (!op.Tools) {
    auto got = (*p)->Complete(ctx, "say hi");
    return got ? Error() : got.error();
  }
  auto* tc = dynamic_cast<ToolCaller*>(p->get());
  if (tc == nullptr) return base::NewError("no tool caller");
  auto got = tc->RunTools(ctx, {testing::Said("system", "be brief"), testing::Said("user", "read a.txt")},
                          {testing::ReadFileTool()});
  return got ? Error() : got.error();
}

TEST(Status, EveryClientAndOperationMapsRefusalsByItsTable) {
  const std::string body = " \n{\"error\":{\"message\":\"nope\"}}\n";
  for (const auto& op : kOperations) {
    for (int code : {429, 500, 502, 503, 529, 404}) {
      SCOPED_TRACE(op.Name + " " + std::to_string(code));
      auto fake = fakeFor(op);
      Answer a = Answer::JSON(code, body);
      if (code == 429) a.With("Retry-After", "30");
      fake->On(op.Path, a);
      const auto before = std::chrono::system_clock::now();
      Error err = failureOf(op, fake->BaseURL());
      const auto after = std::chrono::system_clock::now();
      ASSERT_TRUE(err);

      const bool limit = op.Limit && code == 429;
      const bool outage = op.Outage && code >= 500;
      EXPECT_EQ(err.Message(), base::Sprintf("%s: status %d: {\"error\":{\"message\":\"nope\"}}%s", op.Prefix, code,
                                             outage ? ": llm: server unavailable" : ""));
      EXPECT_EQ(base::Is(err, ErrUsageLimit()), limit);
      EXPECT_EQ(base::Is(err, ErrServerUnavailable()), outage);
      const auto* status = base::As<StatusError>(err);
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->Code, code);
      ASSERT_NE(base::As<httpc::StatusError>(err), nullptr);
      EXPECT_EQ(base::As<httpc::StatusError>(err)->Status(), code);
      const auto* limited = base::As<LimitError>(err);
      ASSERT_EQ(limited != nullptr, limit);
      if (limited) {
        EXPECT_EQ(limited->Status, 429);
        ASSERT_TRUE(limited->ResetAt.has_value());
        EXPECT_GE(*limited->ResetAt, before + 30s);
        EXPECT_LE(*limited->ResetAt, after + 30s);
      }
      EXPECT_THAT(fake->Seen(), IsEmpty());
    }
  }
}

TEST(Status, ALimitWithoutRetryAfterHasNoResetTime) {
  for (const auto& op : kOperations) {
    if (!op.Limit) continue;
    SCOPED_TRACE(op.Name);
    auto fake = fakeFor(op);
    fake->On(op.Path, Answer::JSON(429, "slow down").With("Retry-After", "soon"));
    Error err = failureOf(op, fake->BaseURL());
    const auto* limited = base::As<LimitError>(err);
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ(limited->ResetAt, std::nullopt);
    EXPECT_EQ(err.Message(), op.Prefix + ": status 429: slow down");
  }
}

TEST(Status, ALongRefusalIsQuotedToFiveHundredTwelveBytes) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.Name);
    auto fake = fakeFor(op);
    fake->On(op.Path, Answer::Text(400, std::string(2000, 'x')));
    Error err = failureOf(op, fake->BaseURL());
    EXPECT_EQ(err.Message(), op.Prefix + ": status 400: " + std::string(512, 'x'));
  }
}

TEST(Transport, ARefusedConnectionIsTheClientsHTTPErrorWithoutSecretsOrIdentities) {
  const std::string url = "http://someone:pw-secret@127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.Name);
    Error err = failureOf(op, baseURLOf(op, url));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(op.Prefix + ": http: Post \"http://127.0.0.1:"));
    EXPECT_THAT(err.Message(), HasSubstr("connection refused"));
    EXPECT_THAT(err.Message(), Not(HasSubstr("pw-secret")));
    EXPECT_THAT(err.Message(), Not(HasSubstr("someone")));
    EXPECT_THAT(err.Message(), Not(HasSubstr(std::string(kKey))));
    EXPECT_FALSE(base::Is(err, ErrServerUnavailable()));
    EXPECT_FALSE(base::Is(err, ErrUsageLimit()));
    EXPECT_EQ(base::As<StatusError>(err), nullptr);
    const auto* transport = base::As<httpc::TransportError>(err);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->Why(), httpc::Reason::ConnectionRefused);
  }
}

TEST(Transport, AnUnparsableBaseURLFailsAsANewRequestWithoutItsSecrets) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.Name);
    Error err = failureOf(op, "http://someone:pw-secret@127.0.0.1:port/v1");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(op.Prefix + ": new request: parse \"http://127.0.0.1:port/v1/"));
    EXPECT_THAT(err.Message(), HasSubstr(": invalid port \":port\" after host"));
    EXPECT_THAT(err.Message(), Not(HasSubstr("pw-secret")));
  }
}

TEST(Transport, CancellingTheContextAbortsASlowAnswer) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.Name);
    auto fake = fakeFor(op);
    fake->On(op.Path, Answer::Fail(Fault::Slow, 60s));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Error err;
    std::thread call([&, c = ctx] { err = failureOf(op, fake->BaseURL(), c); });
    ASSERT_TRUE(fake->WaitForRequests(1));
    cancel();
    call.join();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(op.Prefix + ": http: "));
    EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
    const auto* transport = base::As<httpc::TransportError>(err);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->Why(), httpc::Reason::Canceled);
  }
}

TEST(Transport, BrokenEmptyAndOversizedAnswersFailToDecode) {
  struct Case {
    std::string name;
    Answer answer;
    std::string want_tail;
  };
  std::string huge(httpc::kDefaultMaxBody + 1, ' ');
  huge.replace(0, 2, "{}");
  const std::vector<Case> cases = {
      {"cut short", Answer::Fail(Fault::CutBody), ""},
      {"empty", Answer::JSON(200, ""), "EOF"},
      {"not JSON", Answer::JSON(200, "<html>"), "invalid character '<' looking for beginning of value"},
      {"over the cap", Answer::JSON(200, huge), "http: response body too large: over 33554432 bytes"},
  };
  for (const auto& op : kOperations) {
    for (const auto& c : cases) {
      SCOPED_TRACE(op.Name + ": " + c.name);
      auto fake = fakeFor(op);
      fake->On(op.Path, c.answer);
      Error err = failureOf(op, fake->BaseURL());
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(op.Prefix + ": decode response: "));
      if (!c.want_tail.empty()) {
        EXPECT_EQ(err.Message(), op.Prefix + ": decode response: " + c.want_tail);
      }
      EXPECT_FALSE(base::Is(err, ErrServerUnavailable()));
      EXPECT_EQ(base::As<StatusError>(err), nullptr);
    }
  }
}

TEST(Transport, AConnectionClosedBeforeAnAnswerIsTheHTTPError) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.Name);
    auto fake = fakeFor(op);
    fake->On(op.Path, Answer::Fail(Fault::CloseUnanswered));
    Error err = failureOf(op, fake->BaseURL());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(op.Prefix + ": http: "));
    EXPECT_FALSE(base::Is(err, ErrServerUnavailable()));
  }
}

}  // namespace
}  // namespace zk::llm
