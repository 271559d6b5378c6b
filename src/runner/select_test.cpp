/*
 * These tests check which model a task ends up on, which provider serves it and what happens when
 * an endpoint fails. The first group builds seats from chosen endpoints and follows a task from
 * its pin through filter and cloud rule, then compares provider objects to see what is cached and
 * what is wrapped. The FallbackTest group puts scripted chat servers behind the endpoints and
 * sends real calls, then reads the wrapper's records of who answered and at what usage. The last
 * test needs no seat and fixes which errors count as an outage, the condition for moving on to
 * another endpoint.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "httpc/httpc.h"
#include "runner/config_internal.h"
#include "runner/fallback_internal.h"
#include "runner/fixture_test.h"

namespace zk::runner::select_tests {
namespace {

using llm::testing::Answer;
using llm::testing::ChatCompletionsFake;
using ::testing::HasSubstr;
using testing::partsAccess;
using testing::RunnerTest;

// The ID t1 appears in the log lines and errors expected below.
wire::Task selectTask(std::string type, std::vector<std::string> refs = {}) {
  wire::Task t;
  t.ID = "t1";
  t.Type = std::move(type);
  t.ContextRefs = std::move(refs);
  return t;
}

// Left at the default prices of zero the endpoint counts as local, which matters for the cloud
// rule; the tests that need a remote one pass prices.
seat::EndpointConfig chatAt(const std::string& url, const std::string& model, double in = 0, double out = 0) {
  seat::EndpointConfig e;
  e.Provider = "openai-compatible";
  e.BaseURL = url;
  e.Model = model;
  e.CostInPerMtok = in;
  e.CostOutPerMtok = out;
  return e;
}

class SelectTest : public RunnerTest {
 protected:
  // A seat whose endpoints are the given ones, in order.
  std::shared_ptr<Runner> Seat(std::vector<seat::EndpointConfig> endpoints,
                               std::map<std::string, std::string> by_type = {}) {
    seat::Config cfg = BaseConfig();
    cfg.Endpoints = std::move(endpoints);
    cfg.ModelByType = std::move(by_type);
    return Make(cfg);
  }
  // The fixture's own first endpoint, whose model qwen:7b is the base model in the cases that use
  // it.
  seat::EndpointConfig Local() const { return BaseConfig().Endpoints.front(); }
};

// Checks the pick on its own, before any filter, together with the label that later tells the
// operator where a pin came from.
TEST_F(SelectTest, PickedModelFromRefsAndTheTypeTable) {
  using Table = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> refs;
    Table table;
    std::string type, want, label;
  };
  // A ref's value is trimmed but a table value is returned as written, spaces included. The prefix
  // is matched exactly, so neither "Model=a" nor a bare "model" is a pin. An empty entry for the
  // type still carries its label and stops the search before "default".
  const std::vector<Case> cases = {
      {{"model= llama3:8b "}, {}, "draft", "llama3:8b", "a model= context ref"},
      {{"model=a", "file:x", "model=b"}, {}, "draft", "b", "a model= context ref"},
      {{"Model=a", "model"}, {}, "draft", "", ""},
      // A later empty ref leaves no pin.
      {{"model=a", "model=  "}, {{"default", "d"}}, "draft", "d", R"(ModelByType["default"])"},
      {{}, {{"draft", " spaced "}, {"default", "d"}}, "draft", " spaced ", R"(ModelByType["draft"])"},
      {{}, {{"draft", ""}, {"default", "d"}}, "draft", "", R"(ModelByType["draft"])"},
      {{}, {{"", "e"}}, "draft", "e", R"(ModelByType[""])"},
      {{}, {}, "draft", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Seat({Local()}, c.table);
    ASSERT_NE(r, nullptr);
    auto [model, label] = partsAccess::pickedModelFrom(r->models, selectTask(c.type, c.refs));
    EXPECT_EQ(model, c.want) << ::testing::PrintToString(c.refs);
    EXPECT_EQ(label, c.label) << ::testing::PrintToString(c.refs);
  }
}

// Each case gives the model expected and the log line that must explain a replacement. An empty
// logged text means that no routing line may appear, so a silent replacement fails as surely as a
// needless warning.
TEST_F(SelectTest, TaskModelFilterAndCloudRule) {
  const seat::EndpointConfig paid = chatAt("http://127.0.0.1:9/v1", "gpt-x", 3, 15);
  seat::EndpointConfig paid_base = paid;
  // The same model name as the local base but at prices of 3 and 15, so the base is not local and
  // a cloud name may be sent to it.
  paid_base.Model = "qwen:7b";
  seat::EndpointConfig pinned = paid;
  // Spaces and capitals differ from the name the task asks for, so this passes only if the
  // comparison trims and ignores case. The model returned keeps the task's spelling.
  pinned.Model = " GPT-OSS:120b-cloud ";
  struct Case {
    std::string name;
    std::vector<seat::EndpointConfig> endpoints;
    std::map<std::string, std::string> table;
    std::set<std::string> avail;
    std::vector<std::string> refs;
    std::string want, logged;
  };
  const std::vector<Case> cases = {
      {"no pin", {Local()}, {}, {}, {}, "qwen:7b", ""},
      {"empty type entry", {Local()}, {{"draft", ""}, {"default", "x"}}, {}, {}, "qwen:7b", ""},
      {"default only", {Local()}, {{"default", "llama3:8b"}}, {}, {}, "llama3:8b", ""},
      {"nothing detected filters nothing", {Local()}, {}, {}, {"model=other"}, "other", ""},
      {"detected exactly", {Local()}, {}, {"llama3:8b"}, {"model=llama3:8b"}, "llama3:8b", ""},
      {"detected in another case",
       {Local()},
       {},
       {"Llama3:8b"},
       {"model=llama3:8b"},
       "qwen:7b",
       "model routing: \"llama3:8b\" was selected for task t1 but this worker did not detect it as a usable chat model "
       "here, so \"qwen:7b\" is used instead. If \"llama3:8b\" is real, pin it as \"model\" on the endpoint in "
       "~/.zelto/work.json -- that form is not filtered."},
      {"cloud name on a local base",
       {Local()},
       {{"default", "gpt-oss:120b-cloud"}},
       {},
       {},
       "qwen:7b",
       "model routing: \"gpt-oss:120b-cloud\" was selected for task t1 but its tag \"120b-cloud\" ends in \"-cloud\", "
       "and the endpoint it would be sent to (" +
           Local().BaseURL +
           ") is local, so the prompt would leave this machine under a local label; \"qwen:7b\" is used instead. To "
           "run \"gpt-oss:120b-cloud\" deliberately, pin it as \"model\" on an endpoint in ~/.zelto/work.json."},
      {"cloud name pinned on an endpoint",
       {Local(), pinned},
       {{"default", "gpt-oss:120b-cloud"}},
       {},
       {},
       "gpt-oss:120b-cloud",
       ""},
      {"cloud name on a paid base", {paid_base}, {{"default", "gpt-oss:120b-cloud"}}, {}, {}, "gpt-oss:120b-cloud", ""},
  };
  for (const auto& c : cases) {
    auto r = Seat(c.endpoints, c.table);
    ASSERT_NE(r, nullptr) << c.name;
    r->models.setAvailModelsForTest(c.avail);
    // The log keeps growing from case to case, so only what was written after this point belongs
    // to the current one.
    const size_t mark = Log().size();
    EXPECT_EQ(r->models.selectModelFor(selectTask("draft", c.refs)), c.want) << c.name;
    if (c.logged.empty()) {
      EXPECT_THAT(LogSince(mark), ::testing::Not(HasSubstr("model routing:"))) << c.name;
    } else {
      EXPECT_THAT(LogSince(mark), HasSubstr(c.logged)) << c.name;
    }
  }

  // Without a base endpoint the answer is empty even though the type table names a model.
  seat::Config render_only = BaseConfig();
  render_only.Endpoints.clear();
  render_only.Render = testing::RenderTo("box");
  render_only.ModelByType = {{"default", "x"}};
  EXPECT_EQ(Make(render_only)->models.selectModelFor(selectTask("draft")), "");
}

// A review either runs on the model it was pinned to or is refused; it takes the base model only
// when nothing was pinned.
TEST_F(SelectTest, ReviewModels) {
  const seat::EndpointConfig second = chatAt("http://127.0.0.1:9/v1", "other", 3, 15);
  auto r = Seat({Local(), second});
  ASSERT_NE(r, nullptr);
  seat::EndpointConfig detected_on = Local();
  // With the name blank this endpoint cannot match as a configured one, so the lookup has to
  // succeed through the detected models.
  detected_on.Model = "";
  r->models.setDetectedByForTest("llama3:8b", detected_on);
  // Neither the detection filter nor the cloud rule applies to reviews.
  r->models.setAvailModelsForTest({"qwen:7b"});

  // The detected name is stored in lower case and still found, while the result keeps the spelling
  // of the task.
  const reviewModel detected = r->models.selectReviewModel(selectTask("review", {"model=Llama3:8B"}));
  EXPECT_FALSE(detected.err);
  EXPECT_EQ(detected.model, "Llama3:8B");
  EXPECT_EQ(detected.endpoint.BaseURL, Local().BaseURL);

  // The second endpoint is found by its configured name in another letter case, and the review
  // goes to its address and not to the base.
  const reviewModel configured = r->models.selectReviewModel(selectTask("review", {"model=OTHER"}));
  EXPECT_FALSE(configured.err);
  EXPECT_EQ(configured.endpoint.BaseURL, second.BaseURL);

  const reviewModel unpinned = r->models.selectReviewModel(selectTask("review"));
  EXPECT_FALSE(unpinned.err);
  EXPECT_EQ(unpinned.model, "qwen:7b");
  EXPECT_EQ(unpinned.endpoint.BaseURL, Local().BaseURL);

  const reviewModel unserved = r->models.selectReviewModel(selectTask("review", {"model=ghost"}));
  ASSERT_TRUE(unserved.err);
  EXPECT_EQ(unserved.model, "ghost");
  // The blank endpoint makes sure that a caller who overlooks the error has no address to send the
  // review to.
  EXPECT_EQ(unserved.endpoint.BaseURL, "");
  EXPECT_EQ(unserved.err.Message(),
            "review of task t1 was pinned to model \"ghost\" (from a model= context ref), and no endpoint in this "
            "runner's config serves it, so the review was not run; the draft's base model was not substituted, "
            "because a review carrying the draft's own model is refused at completion: runner configuration refuses "
            "this task");
  // The class comes from the wrapped config refusal, so the %w at the end of the message must
  // stay.
  EXPECT_EQ(failClassOf(unserved.err), "runner_config");
}

// Object identity is the point here: equal pointers show what is shared or cached, different ones
// what is made anew for each call.
TEST_F(SelectTest, ProvidersAndTheirCache) {
  auto single = Seat({Local()});
  ASSERT_NE(single, nullptr);
  auto base_p = single->models.providerForModel("");
  ASSERT_TRUE(base_p.has_value());
  // With one endpoint there is no wrapper, and the caller holds the very provider the seat built
  // at start-up.
  EXPECT_EQ(*base_p, single->models.provider());
  // A bare provider keeps no record of answers, so the name passed in is what comes back.
  EXPECT_EQ(answeringModel(base_p->get(), "qwen:7b"), "qwen:7b");

  const seat::EndpointConfig a = chatAt("http://127.0.0.1:9/v1", "m-a");
  const seat::EndpointConfig b = chatAt("http://127.0.0.1:10/v1", "m-b");
  auto r = Seat({a, b});
  ASSERT_NE(r, nullptr);

  // The base model: a new tool-calling wrapper around the base provider on
  // every resolution.
  auto first = r->models.providerForModel("m-a");
  auto again = r->models.providerForModel("");
  ASSERT_TRUE(first && again);
  ASSERT_NE(dynamic_cast<fallbackToolProvider*>(first->get()), nullptr);
  // Two tasks on the base model must not share a wrapper, or the answers and usage of one would be
  // counted for the other.
  EXPECT_NE(first->get(), again->get());
  EXPECT_EQ(asFallback(first->get())->primary, r->models.provider());
  // An empty model means that every endpoint is asked for its own configured model, not for the
  // base one.
  EXPECT_EQ(asFallback(first->get())->model, "");
  // The wrapper refers to the seat's endpoint list and does not copy it, so the Runner has to
  // outlive the providers it hands out.
  EXPECT_EQ(&asFallback(first->get())->endpoints, &r->id.cfg().Endpoints);

  // A model an endpoint serves: that endpoint's provider, cached, unwrapped.
  auto served = r->models.providerForModel("M-B");
  auto served_again = r->models.providerForModel("M-B");
  ASSERT_TRUE(served && served_again);
  // No wrapper means no fallback: a model that one endpoint serves is not tried on the others.
  EXPECT_EQ(asFallback(served->get()), nullptr);
  EXPECT_EQ(*served, *served_again);
  // The key holds the spelling that was asked for, so "M-B" and "m-b" are cached as two entries
  // although one endpoint serves both.
  EXPECT_TRUE(partsAccess::cachedProvider(r->models, b.BaseURL + std::string(1, '\0') + "M-B") != nullptr);
  // Only the letter case differs from the base model: served by endpoint 0.
  ASSERT_TRUE(r->models.providerForModel("M-A").has_value());
  EXPECT_TRUE(partsAccess::cachedProvider(r->models, a.BaseURL + std::string(1, '\0') + "M-A") != nullptr);

  // Any other model: built on the base endpoint, cached by name, wrapped.
  auto other = r->models.providerForModel("other");
  ASSERT_TRUE(other.has_value());
  ASSERT_NE(asFallback(other->get()), nullptr);
  EXPECT_EQ(asFallback(other->get())->model, "other");
  // The cache holds the bare provider inside the wrapper, so later tasks share the connection but
  // not the records.
  EXPECT_EQ(asFallback(other->get())->primary, partsAccess::cachedProvider(r->models, "other"));

  seat::Config render_only = BaseConfig();
  render_only.Endpoints.clear();
  render_only.Render = testing::RenderTo("box");
  auto none = Make(render_only)->models.providerForModel("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no LLM endpoint configured");

  seat::EndpointConfig broken = b;
  // Only the second endpoint is broken. The seat can still be made, since start-up builds the base
  // provider alone, and the fault shows when the model is resolved.
  broken.Provider = "nosuch";
  auto refused = Seat({a, broken});
  auto build = refused->models.providerForModel("m-b");
  ASSERT_FALSE(build.has_value());
  EXPECT_EQ(build.error().Message(),
            "build provider for model \"m-b\" at http://127.0.0.1:10/v1: unknown provider \"nosuch\"");
  // A failed build leaves nothing behind in the cache.
  EXPECT_TRUE(partsAccess::noCachedProvider(refused->models));
}

class FallbackTest : public SelectTest {
 protected:
  // The framework makes a new fixture object for each test, so no scripted answer or count carries
  // over.
  ChatCompletionsFake a_, b_, c_;
};

// An outage is either a 5xx answer or a connection that is never made, and both have to lead to
// the same result from the second endpoint.
TEST_F(FallbackTest, AnOutageMovesOnToTheNextEndpoint) {
  struct Case {
    std::string name;
    bool refused;  // endpoint 0's port takes no connection
  };
  for (const Case& c : {Case{"503", false}, Case{"refused", true}}) {
    ChatCompletionsFake first, second;
    first.Reply(Answer::Text(503, "overloaded"));
    second.Reply(ChatCompletionsFake::Turn("from b", {}, "stop", 20, 5));
    // In the refused case the first server's answer is never used, because the seat is given a
    // port where nothing listens.
    const std::string first_url =
        c.refused ? "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()) + "/v1" : first.BaseURL();
    auto r = Seat({chatAt(first_url, "m-a"), chatAt(second.BaseURL(), "m-b")});
    auto p = r->models.providerForModel("");
    ASSERT_TRUE(p.has_value());
    auto done = (*p)->Complete(base::Context(), "hi");
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().Message();
    EXPECT_EQ(done->Text, "from b");
    EXPECT_EQ(answeringModel(p->get(), ""), "m-b") << c.name;
    // The entry reads endpoint 1, 20 tokens in, 5 out, one call. The failed first endpoint has no
    // entry.
    EXPECT_EQ(asFallback(p->get())->servedSnapshot(), (std::vector<servedUsage>{{1, 20, 5, 1}})) << c.name;
    // The second endpoint is asked for its own model, since the wrapper was made for the base
    // model and carries no name.
    EXPECT_EQ(nlohmann::json::parse(second.Body(0))["model"], "m-b");
    EXPECT_TRUE(second.Seen().empty());
  }
}

// A 404 would come back the same way for a wrong request wherever it was sent, so the error is
// handed to the caller with its type intact.
TEST_F(FallbackTest, ARefusalThatIsNotAnOutageStopsAtTheFirstEndpoint) {
  // The body quotes a 5xx; only the status decides.
  a_.Reply(Answer::Text(404, "upstream said: status 503, connection refused"));
  b_.Reply(ChatCompletionsFake::Turn("from b"));
  auto r = Seat({chatAt(a_.BaseURL(), "m-a"), chatAt(b_.BaseURL(), "m-b")});
  auto p = r->models.providerForModel("");
  auto done = (*p)->Complete(base::Context(), "hi");
  ASSERT_FALSE(done.has_value());
  const auto* status = base::As<llm::StatusError>(done.error());
  ASSERT_NE(status, nullptr) << done.error().Message();
  EXPECT_EQ(status->Code, 404);
  // The second server was never contacted, although it had an answer ready.
  EXPECT_EQ(b_.Count("POST", ChatCompletionsFake::kPath), 0);
  // Nobody answered, so the empty name passed in is returned and no usage is recorded.
  EXPECT_EQ(answeringModel(p->get(), ""), "");
  EXPECT_TRUE(asFallback(p->get())->servedSnapshot().empty());
}

// An endpoint whose provider cannot be built is treated like one that is down: it is skipped, and
// its reason is listed if all of them fail.
TEST_F(FallbackTest, ARefusedBuildIsNotedAndSkipped) {
  // The single answers of the first two servers hold for both calls below, while the third answers
  // once and then fails.
  a_.Reply(Answer::Text(503));
  b_.Reply(Answer::Text(502));
  c_.Reply(ChatCompletionsFake::Turn("from c", {}, "stop", 4, 2));
  c_.Reply(Answer::Text(500));
  seat::EndpointConfig broken = chatAt("http://127.0.0.1:9/v1", "m-x");
  broken.Provider = "nosuch";
  auto r = Seat({chatAt(a_.BaseURL(), "m-a"), chatAt(b_.BaseURL(), "m-b"), broken, chatAt(c_.BaseURL(), "m-c")});
  auto p = r->models.providerForModel("pinned");
  ASSERT_TRUE(p.has_value());
  auto done = (*p)->Complete(base::Context(), "hi");
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->Text, "from c");
  // The wrapper's model is asked of every endpoint.
  EXPECT_EQ(nlohmann::json::parse(c_.Body(0))["model"], "pinned");
  EXPECT_EQ(answeringModel(p->get(), "pinned"), "pinned");
  // The server is the third one but stands at index 3, because the broken endpoint keeps its place
  // in the numbering.
  EXPECT_EQ(asFallback(p->get())->servedSnapshot(), (std::vector<servedUsage>{{3, 4, 2, 1}}));

  // The second call starts again at endpoint 0 and does not remember which one answered last, as
  // the order of causes in the message shows.
  auto all = (*p)->Complete(base::Context(), "hi");
  ASSERT_FALSE(all.has_value());
  const std::string text = all.error().Message();
  EXPECT_EQ(text, "all 4 endpoints failed: endpoint 0 (" + a_.BaseURL() + "): openai: status 503: ; endpoint 1 (" +
                      b_.BaseURL() +
                      "): openai: status 502: ; endpoint 2 (http://127.0.0.1:9/v1): provider build: unknown provider "
                      "\"nosuch\"; endpoint 3 (" +
                      c_.BaseURL() + "): openai: status 500: ");
  // The causes are text only: the failure carries no class.
  EXPECT_FALSE(isTransportError(all.error()));
  EXPECT_EQ(failClassOf(all.error()), "");
  // A call that fails everywhere adds nothing, so the record is the one left by the first call.
  EXPECT_EQ(asFallback(p->get())->servedSnapshot(), (std::vector<servedUsage>{{3, 4, 2, 1}}));
}

// One wrapper sums its usage per endpoint. The first gives 10 and 20 tokens in and 1 and 2 out,
// hence 30, 3 and two calls; the third call falls to the second endpoint and is recorded apart.
TEST_F(FallbackTest, RecordsOverEveryCallOfOneWrapper) {
  a_.Reply(ChatCompletionsFake::Turn("one", {}, "stop", 10, 1));
  a_.Reply(ChatCompletionsFake::Turn("two", {}, "stop", 20, 2));
  a_.Reply(Answer::Text(503));
  b_.Reply(ChatCompletionsFake::Turn("three", {}, "stop", 30, 3));
  // The names differ only in case and outer spaces and must count as one model.
  auto r = Seat({chatAt(a_.BaseURL(), "Same"), chatAt(b_.BaseURL(), " same ")});
  auto p = r->models.providerForModel("");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*p)->Complete(base::Context(), "hi").has_value()) << i;
  fallbackProvider* fb = asFallback(p->get());
  EXPECT_EQ(fb->servedSnapshot(), (std::vector<servedUsage>{{0, 30, 3, 2}, {1, 30, 3, 1}}));
  // The two names are one model; the first form recorded is reported.
  EXPECT_EQ(answeringModel(p->get(), ""), "Same");

  // Recorded directly, so that two different models have answered through the same wrapper without
  // another server.
  fb->recordAnswer("other");
  const size_t mark = Log().size();
  // With two names there is no single honest answer, so none is reported and the log says why.
  EXPECT_EQ(answeringModel(p->get(), ""), "");
  EXPECT_THAT(LogSince(mark), HasSubstr("answered by more than one model (Same, other), reporting none"));
  fb->recordAnswer("  ");
  EXPECT_EQ(fb->answersSnapshot().second, true);
}

// The tool-calling path has to move on and keep records just as Complete does. The cast succeeds
// because the primary can call tools, and the wrapper shows that ability only in that case.
TEST_F(FallbackTest, ToolTurnsFallBackAlike) {
  a_.Reply(Answer::Text(503));
  b_.Reply(ChatCompletionsFake::Turn("done", {}, "stop", 7, 3));
  auto r = Seat({chatAt(a_.BaseURL(), "m-a"), chatAt(b_.BaseURL(), "m-b")});
  auto p = r->models.providerForModel("");
  auto* tools = dynamic_cast<llm::ToolCaller*>(p->get());
  ASSERT_NE(tools, nullptr);
  auto turn = tools->RunTools(base::Context(), {llm::testing::Said("user", "go")}, {llm::testing::ReadFileTool()});
  ASSERT_TRUE(turn.has_value()) << turn.error().Message();
  EXPECT_EQ(turn->Message.Content, "done");
  EXPECT_EQ(asFallback(p->get())->servedSnapshot(), (std::vector<servedUsage>{{1, 7, 3, 1}}));
  EXPECT_TRUE(b_.Seen().empty());
}

// This decision separates moving on to the next endpoint from giving up, so an error text quoted
// from a server must not be able to sway it.
TEST(TransportErrorTest, DecidedByTypeNeverByText) {
  // Code and text are passed separately, so that a case can set one against the other.
  auto status = [](int code, std::string text) {
    return base::MakeError<llm::StatusError>(std::move(text), code, base::NewError("status"));
  };
  // Made by hand with its type and reason; no connection is attempted.
  const base::Error transport =
      base::MakeError<httpc::TransportError>("POST", "http://127.0.0.1:1/v1", httpc::Reason::ConnectionRefused);
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  // A deadline counts as an outage but a cancel does not, since a cancelled task should not go on
  // to another endpoint. A limit does not count either, even though it wraps a status error, and
  // the same words without a type count for nothing.
  const std::vector<Case> cases = {
      {"nil", base::Error(), false},
      {"server unavailable", base::Errorf("runtools: %w", llm::ErrServerUnavailable()), true},
      {"transport", base::Errorf("openai: http: %w", transport), true},
      {"deadline", base::Errorf("call: %w", base::ErrDeadlineExceeded()), true},
      {"503", base::Errorf("x: %w", status(503, "openai: status 503: busy")), true},
      {"500", status(500, "openai: status 500: oops"), true},
      {"404 quoting 503", status(404, "openai: status 404: status 503 connection refused i/o timeout"), false},
      {"limit", base::MakeError<llm::LimitError>(std::nullopt, status(429, "openai: status 429: slow down")), false},
      {"text only", base::NewError("dial tcp: connection refused; status 503"), false},
      {"cancelled", base::ErrCanceled(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTransportError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace zk::runner::select_tests
