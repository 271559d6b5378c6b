/*
 * Runs model auto-detection against a scripted Ollama server, from the tag list through
 * classification to either a single pick or registration with a scripted coordinator. The listing
 * step records weight sizes per base URL, and the pick later compares those sizes with a memory
 * budget that the fixture scripts. Classification sorts names into verified, unverified and
 * rejected, and the unverified ones count only when nothing was verified. Many expectations
 * compare whole messages, so a change of wording in the detection code has to be made here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "runner/fixture_test.h"

namespace zk::runner::detect_tests {
namespace {

using client::testing::Answer;
using llm::testing::OllamaFake;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::kGiB;
using testing::RunnerTest;

// Free bytes first, total bytes second. The budget hook is a plain function pointer and cannot
// capture anything, so a test passes its numbers through this variable.
std::pair<uint64_t, uint64_t> detectTestBudget{0, 0};
std::pair<uint64_t, uint64_t> scriptedBudget() { return detectTestBudget; }

// 4.7 GiB is 4812.8 MiB, which the expected texts show cut down to 4812. It fits in 8 GiB of free
// memory with 1024 MiB held back, while the 9 GiB model used beside it does not.
const uint64_t kSmall = static_cast<uint64_t>(4.7 * static_cast<double>(kGiB));

class DetectTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // Without the scripted budget the picks would depend on the memory of the machine that runs
    // the tests.
    setMemBudgetForTest(scriptedBudget);
    // Set again before each test, because the pick test overwrites it and the variable outlives
    // the fixture.
    detectTestBudget = {8 * kGiB, 32 * kGiB};
  }
  // A base URL on a port where nothing listens, so a request to it ends in "connection refused"
  // and not in a wait.
  std::string Closed() const { return "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()); }
  // A seat whose first endpoint names no model and lets auto-detect pick.
  seat::Config Detecting(const std::string& base_url) const {
    seat::Config cfg = BaseConfig();
    // The empty model name is what asks for a pick; a configured name would leave nothing to
    // detect.
    cfg.Endpoints.front().Model = "";
    cfg.Endpoints.front().BaseURL = base_url;
    // Leaves the switch unset, which is a different state from an explicit false: unset still
    // allows the pick, as the copy test shows by setting false beside it.
    cfg.AutoDetectModels.reset();
    return cfg;
  }
};

// Pure string rules, so no fixture or server is needed. The split pairs hold the name first and
// the tag second, and an empty reason means the model counts as local.
TEST(DetectRules, RemoteModelsAndTags) {
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(splitModelTag("gpt-oss:120b-cloud"), (Split{"gpt-oss", "120b-cloud"}));
  // The colon here belongs to a port, since a slash follows it, so the whole text is the name and
  // the tag stays empty.
  EXPECT_EQ(splitModelTag("registry:5000/foo"), (Split{"registry:5000/foo", ""}));
  // The last colon separates the tag; earlier ones stay in the name.
  EXPECT_EQ(splitModelTag("a:b:c"), (Split{"a:b", "c"}));
  EXPECT_EQ(splitModelTag("plain"), (Split{"plain", ""}));
  struct Case {
    std::string model, marker, want;
  };
  // The table covers the tag, the name, and the daemon's marker. "QWEN3:Cloud" shows that case is
  // ignored, "foo-cloud:latest" that a harmless tag does not hide the name's ending, and the
  // padded marker that spaces around it are dropped. "cloudy:7b" has to stay local, because
  // "cloud" counts only as a whole tag or as a "-cloud" ending.
  const std::vector<Case> cases = {
      {"gpt-oss:120b-cloud", "", "its tag \"120b-cloud\" ends in \"-cloud\""},
      {"QWEN3:Cloud", "", "its tag is \":cloud\", which marks Ollama's hosted catalogue"},
      {"foo-cloud:latest", "", "its name ends in \"-cloud\""},
      {"registry:5000/foo-cloud", "", "its name ends in \"-cloud\""},
      {"qwen:7b", " remote_host=ollama.com ",
       "the daemon reports remote_host=ollama.com, so it is served from "
       "somewhere else"},
      {"qwen:7b", "", ""},
      {"cloudy:7b", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteModelReason(c.model, c.marker), c.want) << c.model;
}

// Each listed model reaches its verdict by a different signal: tag, list marker, family, or the
// answer of /api/show. Within each group the results keep the order of the server's list.
TEST_F(DetectTest, ClassifiesWhatTheServerLists) {
  // The number after each name is its size in bytes, kept distinct so that a lookup can show which
  // entry it found. "old:7b" has a family but no scripted show answer, and the last entry has no
  // name.
  ollama_.Lists({OllamaFake::Model("gpt-oss:120b-cloud", 1),
                 OllamaFake::Model("relay:7b", 2, "", {{"remote_host", "ollama.com"}}),
                 OllamaFake::Model("nomic-embed-text:latest", 3, "nomic-bert"), OllamaFake::Model("old:7b", 4, "llama"),
                 OllamaFake::Model("embedder:1", 5), OllamaFake::Model("chat:8b", 6), OllamaFake::Model("hosted:1b", 7),
                 OllamaFake::Model("", 8)});
  ollama_.SetShow("embedder:1", OllamaFake::Capable({"embedding"}));
  ollama_.SetShow("chat:8b", OllamaFake::Capable({"completion", "tools"}));
  // The list says nothing remote about this model; only the show answer carries the marker. It is
  // rejected although it reports "completion", so the remote check outranks the capability.
  ollama_.SetShow("hosted:1b", OllamaFake::Capable({"completion"}, {{"remote_model", "big"}}));
  // The trailing slash is deliberate: the size lookup further down uses the URL without it and
  // still has to find the entry.
  auto tags = detectOllamaTags(base::Context(), ollama_.BaseURL() + "/");
  ASSERT_TRUE(tags.has_value()) << tags.error().Message();
  // Eight entries were listed; the nameless one is dropped.
  EXPECT_EQ(tags->Names.size(), 7u);
  EXPECT_EQ(tags->Family.at("nomic-embed-text:latest"), "nomic-bert");
  EXPECT_EQ(tags->Remote.at("relay:7b"), "remote_host=ollama.com");
  // Listing the tags records the sizes as a side effect, which the later pick depends on.
  EXPECT_EQ(lookupOllamaSize(ollama_.BaseURL(), "chat:8b"), 6u);

  const classified c = chatCapableModels(base::Context(), ollama_.BaseURL(), *tags);
  EXPECT_EQ(c.Verified, (std::vector<std::string>{"old:7b", "chat:8b"}));
  EXPECT_TRUE(c.Unverified.empty());
  EXPECT_EQ(
      c.Rejected,
      (std::vector<std::string>{
          "gpt-oss:120b-cloud (runs remotely: its tag \"120b-cloud\" ends in \"-cloud\", and auto-detect will not "
          "adopt a remote model as local)",
          "relay:7b (runs remotely: the daemon reports remote_host=ollama.com, so it is served from somewhere "
          "else, and auto-detect will not adopt a remote model as local)",
          "nomic-embed-text:latest (model family nomic-bert has no completion head)",
          "embedder:1 (/api/show reports no completion capability)",
          "hosted:1b (runs remotely: the daemon reports remote_model=big, so it is served from somewhere else, "
          "and auto-detect will not adopt a remote model as local)",
      }));
  // A remote marker in the list decides before any show probe.
  for (const auto& r : ollama_.Requests()) {
    // The show probe names its model in the request body, so a body without these names proves
    // that neither model was probed.
    EXPECT_THAT(r.Body, ::testing::Not(HasSubstr("relay:7b")));
    EXPECT_THAT(r.Body, ::testing::Not(HasSubstr("gpt-oss")));
  }
  EXPECT_THAT(Log(),
              HasSubstr(base::Sprintf(
                  "ollama auto-detect: SKIPPING \"relay:7b\" at %s -- the daemon reports remote_host=ollama.com, "
                  "so it is served from somewhere else, so a prompt sent to it would leave this machine. "
                  "Auto-detect only adopts local models; pin it with \"model\" on the endpoint in "
                  "~/.zelto/work.json if that is what you want.",
                  ollama_.BaseURL())));
  // With verified models at hand, the usable list is exactly those, in the same order.
  EXPECT_EQ(usableModels(ollama_.BaseURL(), c), c.Verified);
  EXPECT_TRUE(ollama_.Seen().empty());
}

// Covers a daemon that is up but too slow to answer. A missing answer must not count as a refusal,
// or a busy host could not start at all; only a name that hints at embeddings is turned away.
TEST_F(DetectTest, ShowProbesThatTimeOut) {
  // Four seconds is well past the 2 s that a show probe gets, so both probes run out of time.
  const auto slow = Answer::Fail(httpc::testing::Fault::Slow, std::chrono::seconds(4));
  ollama_.SetShow("plain:1b", slow);
  ollama_.SetShow("bge-small:1", slow);
  ollamaTags tags;
  // Family and Remote stay empty, which leaves the probe and the model's name as the only signals.
  tags.Names = {"plain:1b", "bge-small:1"};
  const classified c = chatCapableModels(base::Context(), ollama_.BaseURL(), tags);
  EXPECT_TRUE(c.Verified.empty());
  EXPECT_EQ(c.Unverified, std::vector<std::string>{"plain:1b"});
  EXPECT_EQ(c.Rejected, std::vector<std::string>{"bge-small:1 (name looks like an embedding model; /api/show did not "
                                                 "answer, so this one is a guess)"});
  // Nothing was verified, so the unverified model is used as the last resort; the rejected one
  // stays out even then.
  EXPECT_EQ(usableModels(ollama_.BaseURL(), c), std::vector<std::string>{"plain:1b"});
  const std::string log = Log();
  const std::string url = ollama_.BaseURL();
  EXPECT_THAT(log, HasSubstr(base::Sprintf(
                       "ollama auto-detect: /api/show for \"plain:1b\" at %s timed out after 2s; decided by nothing -- "
                       "the probe never answered, so capability is UNPROVEN and this model is a LAST RESORT, used only "
                       "if no verified model exists instead. A slow or overloaded daemon downgrades this model's "
                       "classification to a weaker signal.",
                       url)));
  EXPECT_THAT(log, HasSubstr("\"bge-small:1\" at " + url + " timed out after 2s; decided by a name hint instead."));
  EXPECT_THAT(log, HasSubstr(base::Sprintf(
                       "ollama auto-detect: NO model at %s answered /api/show within 2s, so none could be VERIFIED. "
                       "Falling back to 1 UNVERIFIED model(s): plain:1b. A slow or overloaded daemon is the usual "
                       "cause, and refusing to start on a host that works is the worse outcome -- but nothing here "
                       "shows these models can complete text. Pin \"model\" on the endpoint in ~/.zelto/work.json to "
                       "decide it yourself and silence this.",
                       url)));

  // The caller's own end is not the probe's time-out.
  auto [short_ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  // The caller's 50 ms end long before the probe's own 2 s. TimedOut has to stay false, since it
  // would otherwise blame a slow daemon for a deadline that the caller set.
  const showAnswer cut = ollamaShowCapabilities(short_ctx, ollama_.BaseURL(), "plain:1b");
  cancel();
  EXPECT_FALSE(cut.TimedOut);
  EXPECT_FALSE(cut.Present);
}

// Walks the order of the rules: largest that fits free memory, then largest that fits total
// memory, then first by name when a size or the budget is unknown. If the sizes are known and
// nothing fits, the pick is an error.
TEST_F(DetectTest, PicksTheLargestModelThatFits) {
  // Sizes are looked up by URL, so a made-up host keeps these entries apart from those of the fake
  // servers. No request is sent to it.
  const std::string at = "http://pick.test:1";
  recordOllamaSize(at, "small:7b", kSmall);
  recordOllamaSize(at, "big:14b", 9 * kGiB);
  recordOllamaSize(at, "b:1", 2 * kGiB);
  recordOllamaSize(at, "a:1", 2 * kGiB);
  using Budget = std::pair<uint64_t, uint64_t>;
  struct Case {
    std::vector<std::string> names;
    Budget budget;
    std::string model, reason;
  };
  // With 8 GiB free, 7 GiB remain after the 1 GiB held back, so the 9 GiB model loses to the 4.7
  // GiB one. With 1 GiB free nothing remains and the total of 32 GiB decides. Equal sizes go to
  // the smaller name, "a:1". One unsized model is enough to drop the size comparison, and a budget
  // of 0 and 0 means unknown, not full.
  const std::vector<Case> cases = {
      {{"big:14b", "small:7b"}, {8 * kGiB, 32 * kGiB}, "small:7b", "largest that fits free RAM"},
      {{"small:7b", "big:14b"}, {1 * kGiB, 32 * kGiB}, "big:14b", "largest that fits total RAM (free is low)"},
      {{"b:1", "a:1"}, {8 * kGiB, 16 * kGiB}, "a:1", "largest that fits free RAM"},
      {{"small:7b", "unsized:1"}, {8 * kGiB, 16 * kGiB}, "small:7b", "weight sizes unknown, first by name"},
      {{"small:7b", "big:14b"}, {0, 0}, "big:14b", "memory budget unknown, first by name"},
  };
  for (const auto& c : cases) {
    detectTestBudget = c.budget;
    auto got = pickDetectedModel(at, c.names);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->first, c.model);
    EXPECT_EQ(got->second, c.reason);
  }
  // Even the total of 4 GiB is below the smaller model's 4.7 GiB, so both the free and the total
  // rule fail.
  detectTestBudget = {2 * kGiB, 4 * kGiB};
  auto none = pickDetectedModel(at, {"small:7b", "big:14b"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "ollama at http://pick.test:1 serves 2 usable model(s) but none of them fits this host's memory, so a "
            "worker would start and then fail its first task: big:14b 9216 MiB; small:7b 4812 MiB, against 2048 MiB "
            "free and 4096 MiB total, with 1024 MiB held back for the OS and Ollama itself. Pull a smaller chat "
            "model, free memory, or pin \"model\" on the endpoint in ~/.zelto/work.json, then restart");
}

// Three ways to end without a model: the server cannot be reached, it lists nothing, or it lists
// only models that cannot chat. Each message has to tell the user what to do next.
TEST_F(DetectTest, AutoPickRefusals) {
  // Credentials in the URL stay out of the texts.
  const std::string closed = Closed();
  const std::string with_secret = "http://user:secret@" + closed.substr(7);
  auto unreachable = resolveAutoDetectedModel(Detecting(with_secret));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().Message(),
            base::Sprintf("the endpoint at %s names no model, and asking it which models it serves failed: Get "
                          "\"%s/api/tags\": connection refused\nstart Ollama there, or set \"model\" on the endpoint "
                          "in ~/.zelto/work.json, then restart",
                          closed, closed));

  ollama_.Lists({});
  auto empty = resolveAutoDetectedModel(Detecting(ollama_.BaseURL()));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            base::Sprintf("ollama at %s is reachable but serves no models, so there is nothing to run: pull one, e.g. "
                          "`ollama pull qwen2.5-coder:7b`, then restart (or set \"model\" on the endpoint in "
                          "~/.zelto/work.json)",
                          ollama_.BaseURL()));

  llm::testing::OllamaFake embeds;
  embeds.Lists({OllamaFake::Model("nomic-embed-text", 1, "nomic-bert")});
  // Goes through NewRunner and not the resolver, which shows that a failed pick stops the
  // construction of the runner with the same message.
  auto unusable = NewRunner(Detecting(embeds.BaseURL()));
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().Message(),
            base::Sprintf("ollama at %s serves 1 model(s) but none of them can complete text, so a worker would start "
                          "and then fail its first task. Rejected: nomic-embed-text (model family nomic-bert has no "
                          "completion head). Pull a chat model, e.g. `ollama pull qwen2.5-coder:7b`, then restart (or "
                          "set \"model\" on the endpoint in ~/.zelto/work.json)",
                          embeds.BaseURL()));
}

// The caller's configuration has to keep its empty model name, so the pick is written to a
// returned copy.
TEST_F(DetectTest, AutoPickFillsACopyOfTheEndpoints) {
  // The larger model is listed first, so taking the first entry would give the wrong name; with 8
  // GiB free only "small:7b" fits.
  ollama_.Lists({OllamaFake::Model("big:14b", 9 * kGiB), OllamaFake::Model("small:7b", kSmall)});
  const seat::Config cfg = Detecting(ollama_.BaseURL());
  auto picked = resolveAutoDetectedModel(cfg);
  ASSERT_TRUE(picked.has_value()) << picked.error().Message();
  EXPECT_EQ(picked->Endpoints.front().Model, "small:7b");
  EXPECT_EQ(cfg.Endpoints.front().Model, "");
  EXPECT_THAT(Log(),
              HasSubstr(base::Sprintf(
                  "ollama at %s serves 2 model(s); no model was configured, using \"small:7b\" (largest that "
                  "fits free RAM, 4812 MiB of weights). auto-pick cannot tell whether a model makes tool calls; "
                  "if drafts fail with \"no change produced\", pin a larger model with \"model\" on the endpoint "
                  "in ~/.zelto/work.json",
                  ollama_.BaseURL())));

  // Switched off, or on another provider, nothing is asked.
  const size_t asked = ollama_.Requests().size();
  seat::Config off = cfg;
  off.AutoDetectModels = false;
  seat::Config openai = cfg;
  openai.Endpoints.front().Provider = "openai";
  // Both cases succeed with the model still empty. The unchanged request count shows that the
  // server was not contacted at all.
  for (const seat::Config& c : {off, openai}) {
    auto same = resolveAutoDetectedModel(c);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->Endpoints.front().Model, "");
  }
  EXPECT_EQ(ollama_.Requests().size(), asked);
}

// Four endpoints cover two working servers that share a model, one that is down, and one of
// another provider. The down server is logged and passed over, so it does not block the others.
TEST_F(DetectTest, RegistersEveryUsableModelOfEveryOllamaEndpoint) {
  llm::testing::OllamaFake second;
  ollama_.Lists({OllamaFake::Model("shared:1b"), OllamaFake::Model("only-a:1b"),
                 OllamaFake::Model("nomic-embed-text", 0, "nomic-bert")});
  second.Lists({OllamaFake::Model("shared:1b")});
  // Three answers for the three expected registrations, handed out in order: "e10" and "e11" go to
  // the first server's models, "e12" to the second's.
  for (const std::string id : {"e10", "e11", "e12"}) coord_.On("POST", "/endpoints", EndpointStored(id));
  seat::Config cfg = BaseConfig();
  seat::EndpointConfig e2 = cfg.Endpoints.front();
  e2.BaseURL = second.BaseURL();
  e2.Tier = 4;
  seat::EndpointConfig down = e2;
  down.BaseURL = Closed();
  seat::EndpointConfig hosted = e2;
  hosted.Provider = "openai";
  cfg.Endpoints = {cfg.Endpoints.front(), down, e2, hosted};
  auto r = Make(cfg);
  r->id.setWorkerID("w1");
  ASSERT_TRUE(r->models.registerDetectedModels(base::Context(), "box"));

  EXPECT_EQ(r->models.availModels(), (std::set<std::string>{"shared:1b", "only-a:1b"}));
  // For a model that two servers offer, the first endpoint stays the one that detected it.
  EXPECT_EQ(r->models.detectedBy().at("shared:1b").BaseURL, ollama_.BaseURL());
  EXPECT_EQ(r->models.detectedBy().at("only-a:1b").BaseURL, ollama_.BaseURL());
  // Here the later registration wins: "shared:1b" was stored as "e10" and then replaced by "e12".
  // The costs below are kept per endpoint id, so all three remain.
  EXPECT_EQ(r->models.modelEndpointID(),
            (std::map<std::string, std::string>{{"shared:1b", "e12"}, {"only-a:1b", "e11"}}));
  EXPECT_EQ(r->models.endpointCosts().size(), 3u);
  EXPECT_TRUE(r->models.endpointCosts().at("e12").Local);
  auto sent = coord_.To("POST", "/endpoints");
  ASSERT_EQ(sent.size(), 3u);
  // The third request is the second server's, and its tier of 4 shows that the values come from
  // the endpoint being registered and not from the first one.
  auto last = json::parse(sent[2].Body);
  EXPECT_EQ(last["model"], "shared:1b");
  EXPECT_EQ(last["address"], second.BaseURL());
  EXPECT_EQ(last["capabilityTier"], 4);
  EXPECT_EQ(last["machine"], "box");
  EXPECT_EQ(last["context"], 8192);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("detect models @ " + ollama_.BaseURL() +
                             ": not registering 1 of 3 model(s): nomic-embed-text (model family nomic-bert has no "
                             "completion head)"));
  EXPECT_THAT(log, HasSubstr("detected 2 model(s) on " + ollama_.BaseURL() + ": shared:1b, only-a:1b"));
  EXPECT_THAT(log, HasSubstr("detected 1 model(s) on " + second.BaseURL() + ": shared:1b"));
  EXPECT_THAT(log, HasSubstr("detect models @ " + down.BaseURL + ": Get \"" + down.BaseURL +
                             "/api/tags\": connection refused"));
}

// An unreachable Ollama is only logged, but a refusal by the coordinator is returned as an error
// that names the model.
TEST_F(DetectTest, ARefusedModelRegistrationEndsStartUp) {
  ollama_.Lists({OllamaFake::Model("shared:1b")});
  coord_.Refuses("POST", "/endpoints", 403, "forbidden");
  auto r = Make(BaseConfig());
  r->id.setWorkerID("w1");
  auto registered = r->models.registerDetectedModels(base::Context(), "box");
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().Message(),
            "register model endpoint shared:1b: register endpoint: POST /endpoints: 403: forbidden");
}

}  // namespace
}  // namespace zk::runner::detect_tests
