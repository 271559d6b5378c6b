/*
 * Tests Run against a scripted model and a small registry of tools. Each test queues turns or
 * errors on scriptedModel, runs the loop, and compares the RunResult with what the model was sent
 * and, where it matters, which tools ran. The script has to be filled before Run starts. Once it
 * is used up, the model keeps making the ForeverCall call or, without one, gives an empty answer
 * that ends the run without error. A request too many therefore shows as a wrong count or a
 * missing error.
 */
#include "executor/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/format.h"
#include "executor/errors.h"
#include "executor/executor_internal.h"

namespace zk::executor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A model that answers from a script: each entry a turn or an error. It
// keeps what it was sent.
class scriptedModel : public llm::ToolCaller {
 public:
  struct step {
    Result<llm::ToolTurn> turn;
  };
  // Queues one successful turn; the token counts default to 0, so tests that leave them out never
  // come near a budget.
  void Answer(std::vector<llm::ToolCall> calls, int64_t in = 0, int64_t out = 0, std::string content = "") {
    llm::ToolTurn t;
    t.Message.Role = "assistant";
    t.Message.Content = std::move(content);
    t.Message.ToolCalls = std::move(calls);
    t.Usage = {in, out};
    // Looks at the message's calls because the parameter was moved from two lines up.
    t.StopReason = t.Message.ToolCalls.empty() ? "stop" : "tool_calls";
    script_.push_back(step{t});
  }
  void Fail(Error e) { script_.push_back(step{base::Fail(std::move(e))}); }
  // Every later turn calls tool.
  void ForeverCall(llm::ToolCall call) { forever_ = call; }

  Result<llm::ToolTurn> RunTools(const base::Context&, const std::vector<llm::Message>& messages,
                                 const std::vector<llm::ToolDef>& tools) override {
    ++requests;
    // The size is taken now because Run goes on appending to this same vector after the request
    // returns.
    sent_sizes.push_back(messages.size());
    // Cleared each time, so it holds the definitions of the latest request and not a growing list.
    tool_names.clear();
    for (const auto& t : tools) tool_names.push_back(t.Name);
    if (script_.empty()) {
      llm::ToolTurn t;
      t.Message.Role = "assistant";
      if (forever_) t.Message.ToolCalls = {*forever_};
      return t;
    }
    // Copied out first, since pop_front destroys the entry.
    step s = script_.front();
    script_.pop_front();
    return s.turn;
  }

  int requests = 0;
  std::vector<size_t> sent_sizes;
  std::vector<std::string> tool_names;

 private:
  std::deque<step> script_;
  std::optional<llm::ToolCall> forever_;
};

// Limits left at 0 make Run use its own defaults: 30 turns and no token budget.
RunOptions options(std::string prompt, std::string system = "", int max_iters = 0, int64_t max_tokens = 0) {
  RunOptions o;
  o.Prompt = std::move(prompt);
  o.System = std::move(system);
  o.MaxIters = max_iters;
  o.MaxTokens = max_tokens;
  return o;
}

// The arguments are raw text, so a test can also pass something that is not JSON, such as "oops".
llm::ToolCall call(std::string name, std::string args, std::string id = "") {
  return llm::ToolCall{std::move(id), std::move(name), std::move(args)};
}

// Tools that record their calls and answer by name.
struct recordingTools {
  std::vector<std::string> ran;
  Registry reg;
  recordingTools() {
    auto add = [this](std::string name, std::function<Result<std::string>(std::string_view)> fn) {
      Tool t;
      t.Def.Name = name;
      // The closure holds a pointer to this recordingTools, so the object must outlive its
      // registry and not be copied: a copy's tools would still write to the first object's list.
      // The name is recorded before fn runs, which puts failing calls in the list too.
      t.Run = [this, name, fn](const base::Context&, const std::string&, std::string_view args) {
        ran.push_back(name);
        return fn(args);
      };
      reg.emplace(name, t);
    };
    add("echo", [](std::string_view a) -> Result<std::string> { return "echo " + std::string(a); });
    add("broken", [](std::string_view) -> Result<std::string> { return base::Fail(base::NewError("it broke")); });
    add("run", [](std::string_view) -> Result<std::string> { return std::string("ran"); });
    // This one uses doneTool rather than a stub, so its argument check and the summary it returns
    // are exercised through the loop.
    add("done", [](std::string_view a) -> Result<std::string> { return doneTool(a); });
  }
};

// Turn 31 is refused before anything is sent, so both the turn count and the request count stay at
// 30.
TEST(Run, DefaultLimitIsThirtyTurnsAndEndsWithMaxIterations) {
  scriptedModel model;
  model.ForeverCall(call("echo", "{}"));
  recordingTools tools;
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrMaxIterations()));
  EXPECT_EQ(err.Message(), "executor: hit max iterations (30)");
  EXPECT_EQ(res.Turns, 30);
  EXPECT_EQ(model.requests, 30);
  EXPECT_EQ(tools.ran.size(), 30u);
  // user + 30 * (assistant + tool)
  EXPECT_EQ(res.Messages.size(), 61u);
}

// A run can succeed with Done false: that flag is kept for the done tool, while Final is filled
// either way. The three messages are system, user and the assistant's answer.
TEST(Run, AnswerWithoutToolCallsIsFinalWhateverTheStopReason) {
  scriptedModel model;
  model.Answer({}, 5, 7, "all good");
  recordingTools tools;
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task", "sys"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Final, "all good");
  EXPECT_FALSE(res.Done);
  EXPECT_EQ(res.Turns, 1);
  EXPECT_EQ(res.TokensIn, 5);
  EXPECT_EQ(res.TokensOut, 7);
  ASSERT_EQ(res.Messages.size(), 3u);
  EXPECT_EQ(res.Messages[0].Role, "system");
  EXPECT_EQ(res.Messages[1].Role, "user");
  EXPECT_EQ(res.Messages[1].Content, "task");
  EXPECT_EQ(res.Messages[2].Role, "assistant");
  // Definitions go out in name order.
  EXPECT_THAT(model.tool_names, ElementsAre("broken", "done", "echo", "run"));
}

// An empty answer without calls still ends the run without error. With no system prompt the user
// message moves up to index 0.
TEST(Run, EmptySystemPromptSendsNoSystemMessageAndEmptyFinalIsFine) {
  scriptedModel model;
  model.Answer({});
  recordingTools tools;
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task"));
  ASSERT_FALSE(err);
  EXPECT_EQ(res.Final, "");
  ASSERT_EQ(res.Messages.size(), 2u);
  EXPECT_EQ(res.Messages[0].Role, "user");
}

// The run call stands after done in the same turn, so it is neither executed nor answered, and the
// message for c1 stays the last.
TEST(Run, DoneEndsAtOnceAndLaterCallsGetNoMessage) {
  scriptedModel model;
  model.Answer({call("done", R"({"summary":"fixed it"})", "c1"), call("run", "{}", "c2")});
  recordingTools tools;
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task"));
  ASSERT_FALSE(err);
  EXPECT_TRUE(res.Done);
  EXPECT_EQ(res.Final, "fixed it");
  EXPECT_THAT(tools.ran, ElementsAre("done"));
  const auto& last = res.Messages.back();
  EXPECT_EQ(last.Role, "tool");
  EXPECT_EQ(last.Name, "done");
  EXPECT_EQ(last.ToolCallID, "c1");
  EXPECT_EQ(last.Content, "fixed it");
}

// Three kinds of failure in one turn: bad arguments to done, a name not in the registry, and a
// tool that returns an error. The messages are user, assistant, three tool answers in call order
// at indexes 2 to 4, then the final answer, six in all. The failed done must not set Done.
TEST(Run, ToolFailuresBecomeMessagesAndTheLoopGoesOn) {
  scriptedModel model;
  model.Answer({call("done", "not json", "a"), call("nope", "{}", "b"), call("broken", "{}", "c")});
  model.Answer({}, 0, 0, "gave up");
  recordingTools tools;
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task"));
  ASSERT_FALSE(err);
  EXPECT_FALSE(res.Done);
  EXPECT_EQ(res.Final, "gave up");
  ASSERT_EQ(res.Messages.size(), 6u);
  EXPECT_THAT(res.Messages[2].Content, ::testing::StartsWith("error: invalid arguments: "));
  EXPECT_EQ(res.Messages[3].Content, "error: unknown tool nope");
  EXPECT_EQ(res.Messages[3].Name, "nope");
  EXPECT_EQ(res.Messages[4].Content, "error: it broke");
  EXPECT_EQ(res.Messages[4].ToolCallID, "c");
}

// One request plus two repeats makes three. In the first block a fourth request would find the
// script empty and succeed, so the expected error also proves that the loop gave up.
TEST(Run, ServerUnavailableIsRepeatedTwiceAtMost) {
  auto unavailable = [] { return base::Errorf("openai: status 503: busy: %w", llm::ErrServerUnavailable()); };
  {
    scriptedModel model;
    for (int i = 0; i < 3; ++i) model.Fail(unavailable());
    recordingTools tools;
    auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, llm::ErrServerUnavailable()));
    EXPECT_THAT(err.Message(), ::testing::StartsWith("executor turn 1: openai: status 503"));
    EXPECT_EQ(res.Retries, 2);
    EXPECT_EQ(model.requests, 3);
  }
  {
    scriptedModel model;
    model.Fail(unavailable());
    model.Fail(unavailable());
    model.Answer({}, 1, 1, "ok");
    recordingTools tools;
    auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task"));
    ASSERT_FALSE(err);
    EXPECT_EQ(res.Retries, 2);
    EXPECT_EQ(res.Final, "ok");
    // The failed requests' (absent) usage is not counted; only the answer's.
    EXPECT_EQ(res.TokensIn, 1);
  }
}

// Each failure comes after three good turns, so the fourth request is the last and the message
// names turn 4. A repeat would get the empty answer and hide the error. The last two failures wrap
// ErrServerUnavailable as well, and show that cancellation and deadline win over it.
TEST(Run, OtherFailuresAreNotRepeated) {
  const std::vector<Error> failures = {
      base::Errorf("runtools: status 429: slow down"),
      base::MakeError<llm::LimitError>(std::nullopt, base::NewError("openai: status 429: quota")),
      base::Errorf("openai: http: %w", base::NewError("connection refused")),
      base::Errorf("post: %w (and %w)", base::ErrCanceled(), llm::ErrServerUnavailable()),
      base::Errorf("post: %w (and %w)", base::ErrDeadlineExceeded(), llm::ErrServerUnavailable()),
  };
  for (const auto& failure : failures) {
    scriptedModel model;
    for (int i = 0; i < 3; ++i) model.Answer({call("echo", "{}")});
    model.Fail(failure);
    recordingTools tools;
    auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task"));
    ASSERT_TRUE(err) << failure.Message();
    EXPECT_EQ(model.requests, 4) << failure.Message();
    EXPECT_EQ(res.Retries, 0);
    EXPECT_EQ(res.Turns, 4);
    EXPECT_EQ(err.Message(), "executor turn 4: " + failure.Message());
    EXPECT_TRUE(base::Is(err, failure));
  }
  // A usage limit stays recognisable through the turn's wrapping.
  scriptedModel model;
  model.Fail(base::MakeError<llm::LimitError>(std::nullopt, base::NewError("x")));
  recordingTools tools;
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("task"));
  EXPECT_TRUE(base::Is(err, llm::ErrUsageLimit()));
  EXPECT_NE(base::As<llm::LimitError>(err), nullptr);
}

// 600 + 400 meets the budget of 1000 exactly and ends the run, yet the echo call has already been
// made and answered.
TEST(Run, TokenBudgetIsCheckedAfterATurnThatCalledTools) {
  {
    scriptedModel model;
    model.Answer({call("echo", "{}")}, 600, 400);
    recordingTools tools;
    auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("t", "", 0, 1000));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "executor: token budget 1000 exceeded after 1 turns");
    EXPECT_THAT(tools.ran, ElementsAre("echo"));
    EXPECT_EQ(res.Messages.back().Role, "tool");
    EXPECT_EQ(res.TokensIn + res.TokensOut, 1000);
  }
  {
    // A final answer may cross the budget.
    scriptedModel model;
    // After this turn the total is 400, under the budget. The next brings it to 1400, but has no
    // calls and returns before the check.
    model.Answer({call("echo", "{}")}, 300, 100);
    model.Answer({}, 900, 100, "finished");
    recordingTools tools;
    auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("t", "", 0, 1000));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(res.Final, "finished");
    EXPECT_EQ(res.TokensIn, 1200);
  }
}

TEST(Run, EarlyStopIsAskedOnlyBetweenAfterAndLimitMinusReserve) {
  struct Case {
    int max_iters, after, reserve;
    std::vector<int> want_asked;
  };
  // The first row takes the defaults, giving turns 3 to 27. The second asks for k above 1 and at
  // most 6 - 2 = 4. In the third, k would have to be above 3 and at most 2, so the callback is
  // never asked.
  const std::vector<Case> cases = {
      {0, 0, 0,
       [] {
         std::vector<int> v;
         for (int k = 3; k <= 27; ++k) v.push_back(k);
         return v;
       }()},
      {6, 1, 2, {2, 3, 4}},
      {5, 3, 3, {}},
  };
  for (const auto& c : cases) {
    scriptedModel model;
    model.ForeverCall(call("echo", "{}"));
    recordingTools tools;
    std::vector<int> asked;
    RunOptions opts = options("t", "", c.max_iters);
    opts.EarlyStopAfter = c.after;
    opts.EarlyStopReserve = c.reserve;
    opts.EarlyStop = [&](int k) {
      asked.push_back(k);
      return false;
    };
    auto [res, err] = executor::Run(base::Context(), model, tools.reg, opts);
    EXPECT_TRUE(base::Is(err, ErrMaxIterations()));
    EXPECT_EQ(asked, c.want_asked) << c.max_iters;
  }

  // Stopping at turn 5 happens before its request: Turns says 5, but the model was asked only 4
  // times.
  scriptedModel model;
  model.ForeverCall(call("echo", "{}"));
  recordingTools tools;
  RunOptions opts = options("t");
  opts.EarlyStop = [](int k) { return k == 5; };
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, opts);
  ASSERT_FALSE(err);
  EXPECT_TRUE(res.StoppedEarly);
  EXPECT_EQ(res.Turns, 5);
  EXPECT_EQ(model.requests, 4);
}

// Tools lists all five calls of the first turn, while Commands drops the echo, the empty command
// and the arguments that do not parse, leaving two. The push is shown without its address and
// branch. Token counts are running totals, 10 + 20 = 30 in and 2 + 3 = 5 out by the second report,
// and the closing answer brings no third one.
TEST(Run, ProgressGetsEveryCallAndTheRunCommandsShown) {
  scriptedModel model;
  model.Answer({call("echo", "{}"), call("run", R"({"Command":"git push https://x@host/r.git main"})"),
                call("run", R"({"command":""})"), call("run", "oops"), call("run", R"({"command":"make test"})")},
               10, 2);
  model.Answer({call("nope", "{}")}, 20, 3);
  model.Answer({}, 1, 1, "end");
  recordingTools tools;
  std::vector<ProgressReport> seen;
  RunOptions opts = options("t", "", 7);
  opts.Progress = [&](const ProgressReport& p) { seen.push_back(p); };
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, opts);
  ASSERT_FALSE(err);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Turn, 1);
  EXPECT_EQ(seen[0].MaxIters, 7);
  EXPECT_EQ(seen[0].TokensIn, 10);
  EXPECT_THAT(seen[0].Tools, ElementsAre("echo", "run", "run", "run", "run"));
  EXPECT_THAT(seen[0].Commands, ElementsAre("git push <arg>", "make test"));
  EXPECT_EQ(seen[1].TokensIn, 30);
  EXPECT_EQ(seen[1].TokensOut, 5);
  EXPECT_THAT(seen[1].Tools, ElementsAre("nope"));
  EXPECT_THAT(seen[1].Commands, IsEmpty());
}

// The first request holds system and user, 2 messages. The first turn adds the assistant's message
// and two answers, making 5, and the second adds one of each, making 7.
TEST(Run, EveryRequestCarriesTheWholeConversation) {
  scriptedModel model;
  model.Answer({call("echo", "1"), call("echo", "2")});
  model.Answer({call("echo", "3")});
  model.Answer({});
  recordingTools tools;
  auto [res, err] = executor::Run(base::Context(), model, tools.reg, options("t", "s"));
  ASSERT_FALSE(err);
  EXPECT_THAT(model.sent_sizes, ElementsAre(2u, 5u, 7u));
  EXPECT_EQ(res.Messages[3].Content, "echo 1");
  EXPECT_EQ(res.Messages[4].Content, "echo 2");
}

// With no tools registered a call still gets its answer, at index 2 after the user and assistant
// messages, and the run goes on to the empty final answer.
TEST(Run, EmptyRegistrySendsNoTools) {
  scriptedModel model;
  model.Answer({call("echo", "{}")});
  model.Answer({});
  auto [res, err] = executor::Run(base::Context(), model, Registry{}, options("t"));
  ASSERT_FALSE(err);
  EXPECT_THAT(model.tool_names, IsEmpty());
  EXPECT_EQ(res.Messages[2].Content, "error: unknown tool echo");
}

}  // namespace
}  // namespace zk::executor
