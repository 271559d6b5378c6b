/*
 * Tests the image route in widening rings. The parsing and graph-building tests need no server,
 * the ComfyTest ones drive queueing, history polling and download against a scripted ComfyUI
 * server, and the ImageStageTest ones run imageStage with a scripted coordinator added. A run goes
 * from brief and params to a workflow graph, a queued prompt id, repeated history looks, the
 * picture's bytes, an upload and at last a complete or fail post. Both fakes record requests, so
 * answers are scripted before the call under test and the traffic is checked after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/comfyfake_test.h"
#include "runner/fixture_test.h"
#include "runner/image_internal.h"

namespace zk::runner::image_tests {
namespace {

using client::testing::Answer;
using nlohmann::json;
using testing::ComfyFake;
using ::testing::HasSubstr;
using testing::RunnerTest;
using testing::StageParts;
using ::testing::StartsWith;

// A waiter that looks every 5 ms and gives up after timeout.
comfyWait quickWait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  comfyWait w;
  // The default is only a ceiling for a slow machine; a test that expects success ends as soon as
  // the fake reports the picture.
  w.timeout = timeout;
  w.interval = std::chrono::milliseconds(5);
  return w;
}

wire::Task imageTask(std::string brief, std::vector<std::string> refs = {}) {
  wire::Task t;
  // The id is fixed, so the coordinator paths in the stage tests are spelled with t1; a test that
  // needs another id overwrites it.
  t.ID = "t1";
  t.Type = "image";
  t.Brief = std::move(brief);
  // parseImageParams reads its JSON parameters from the first of these.
  t.ContextRefs = std::move(refs);
  return t;
}

TEST(ParseSizeTest, Cases) {
  // Either letter case separates the sides and blanks around the numbers are dropped. Text that
  // does not give exactly two numbers yields 0 and 0, never half a size, so "1024x" loses its
  // 1024. A negative side such as -3 is handed back as it is, which leaves the range check to the
  // caller.
  const std::tuple<std::string, int64_t, int64_t> cases[] = {
      {"768X1344", 768, 1344}, {" 512 x 256 ", 512, 256}, {"1024x", 0, 0}, {"512", 0, 0}, {"ax5", 0, 0}, {"", 0, 0},
      {"-3x4", -3, 4},         {"8x8x8", 0, 0},
  };
  for (const auto& [in, w, h] : cases) EXPECT_EQ(parseSize(in), std::make_pair(w, h)) << in;
}

TEST(ParseImageParamsTest, DefaultsAndOverrides) {
  seat::SDConfig sd;
  sd.DefaultModel = "base.safetensors";
  sd.DefaultSize = "768X1344";
  // One params input with the values it must resolve to. As 0 marks a random seed here, a row
  // cannot ask for an explicit seed of 0.
  struct Case {
    std::vector<std::string> refs;
    int64_t width, height, steps;
    std::string model, negative;
    int64_t seed;  // 0: any random non-negative seed
  };
  // A side of -5 and an empty model count as not given, so the configured 768 by 1344 and
  // base.safetensors come through. A blank first ref means no params, and the second ref is not
  // read in its place. "Width" shows that keys match in any letter case, and the seed of -7 that a
  // given seed is kept even when negative.
  const Case cases[] = {
      {{}, 768, 1344, 4, "base.safetensors", "", 0},
      {{R"({"width": -5, "model": ""})"}, 768, 1344, 4, "base.safetensors", "", 0},
      {{"   ", "ignored"}, 768, 1344, 4, "base.safetensors", "", 0},
      {{R"({"Width":96,"height":64,"steps":9,"seed":-7,"model":"m2","negative":"blur"})"}, 96, 64, 9, "m2", "blur", -7},
  };
  for (const auto& c : cases) {
    auto p = parseImageParams(imageTask("x", c.refs), sd);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    EXPECT_EQ(p->steps, c.steps);
    EXPECT_EQ(p->model, c.model);
    EXPECT_EQ(p->negative, c.negative);
    if (c.seed != 0) {
      EXPECT_EQ(p->seed, c.seed);
    } else {
      // A drawn seed cannot be known beforehand, so only its sign is checked.
      EXPECT_GE(p->seed, 0);
    }
  }
  // Two random seeds are not the same seed.
  EXPECT_NE(parseImageParams(imageTask("x"), sd)->seed, parseImageParams(imageTask("x"), sd)->seed);
  // Nothing sized at all falls back to 1024 square.
  sd.DefaultSize = "";
  // The params give no size and parseSize turns the empty default into 0 by 0, so the built-in
  // size is the last resort.
  auto square = parseImageParams(imageTask("x"), sd);
  EXPECT_EQ(std::make_pair(square->width, square->height), std::make_pair(int64_t{1024}, int64_t{1024}));
}

TEST(ParseImageParamsTest, Refusals) {
  seat::SDConfig sd;
  // Neither the config nor the params name a model here, and there is no built-in one to fall back
  // on.
  auto none = parseImageParams(imageTask("x"), sd);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "image: no model configured (set sd.defaultModel or params.model)");
  // With a model set, the next refusal can only come from the unreadable params.
  sd.DefaultModel = "m";
  auto bad = parseImageParams(imageTask("x", {"not json"}), sd);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is pinned, since the rest is the JSON parser's own wording.
  EXPECT_THAT(bad.error().Message(), StartsWith("image: parse params: "));
}

TEST(BuildFluxWorkflowTest, GoldenQueueRequest) {
  // The negative prompt is left empty on purpose: node 7 must still be there with an empty text,
  // because the sampler's "negative" input links to it.
  imageParams p;
  p.width = 96;
  p.height = 64;
  p.steps = 4;
  p.seed = 42;
  p.model = "m.safetensors";
  auto body = encodeQueueRequest(buildFluxWorkflow("a <b>cat</b> & dog", p));
  ASSERT_TRUE(body.has_value());
  // Compared as one string, so key order, spacing and escaping are all pinned. A pair such as
  // ["4",1] links an input to output 1 of node 4; the loader's outputs 0, 1 and 2 feed the
  // sampler's model, the two text encoders and the decoder's vae. Renumbering a node means
  // changing each link to it.
  EXPECT_EQ(
      *body,
      R"({"client_id":"zelto-runner","prompt":{)"
      R"("3":{"class_type":"KSampler","inputs":{"cfg":1,"denoise":1,"latent_image":["5",0],"model":["4",0],)"
      R"("negative":["7",0],"positive":["6",0],"sampler_name":"euler","scheduler":"simple","seed":42,"steps":4}},)"
      R"("4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"m.safetensors"}},)"
      R"("5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":1,"height":64,"width":96}},)"
      R"("6":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],)"
      R"("text":"a \u003cb\u003ecat\u003c/b\u003e \u0026 dog"}},)"
      R"("7":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":""}},)"
      R"("8":{"class_type":"VAEDecode","inputs":{"samples":["3",0],"vae":["4",2]}},)"
      R"("9":{"class_type":"SaveImage","inputs":{"filename_prefix":"zelto","images":["8",0]}}}})");
}

// GoogleTest builds a new fixture for each test, so request counts and scripted answers on comfy_
// start afresh.
class ComfyTest : public RunnerTest {
 protected:
  ComfyFake comfy_;
};

TEST_F(ComfyTest, CheckpointsBecomeCapabilities) {
  // The names are the first element of ckpt_name, and the options object after them is passed
  // over. Each name is lowered and its runs of other characters become one dash, with none at the
  // ends, so the Flux name turns into flux-1-dev-fp8-safetensors. "!!!" leaves nothing and is
  // dropped, the Kelvin sign U+212A lowers to a plain k, and two names that fold to the same text
  // are both kept.
  comfy_.Checkpoints(Answer::JSON(
      200, json{{"CheckpointLoaderSimple",
                 {{"input",
                   {{"required",
                     {{"ckpt_name",
                       {{"  Flux.1 [Dev] (fp8).safetensors  ", "!!!", "\u212Aelvin.ckpt", "flux_1-dev-fp8.safetensors"},
                        {{"tooltip", "x"}}}}}}}}}}}
               .dump()));
  // A trailing "/" on the base is dropped.
  EXPECT_THAT(imageModelCaps(base::Context::Background(), comfy_.URL() + "/"),
              ::testing::ElementsAre("image-model:flux-1-dev-fp8-safetensors", "image-model:kelvin-ckpt",
                                     "image-model:flux-1-dev-fp8-safetensors"));
  // Matching this exact path also shows that the base's slash was not doubled.
  EXPECT_EQ(comfy_.Count("GET", "/object_info/CheckpointLoaderSimple"), 1);
}

TEST_F(ComfyTest, CheckpointAnswersThatDoNotRead) {
  // Well-formed JSON whose single name already fills the size limit, so only its length can make
  // it fail.
  const std::string huge = R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[[")" +
                           std::string(kObjectInfoMaxBytes, 'a') + R"("]]}}}})";
  // The rows go down the answer level by level: status, node, field, list shape, element type.
  // Each level has its own message, which tells an operator how far the reading got.
  const std::pair<Answer, std::string> cases[] = {
      {Answer::Text(500, "boom"), "comfyui: object_info: status 500"},
      {Answer::JSON(200, "{}"), "comfyui: object_info: no CheckpointLoaderSimple"},
      {Answer::JSON(200, R"({"CheckpointLoaderSimple":{"input":{"required":{}}}})"),
       "comfyui: object_info: no ckpt_name"},
      {Answer::JSON(200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":"x"}}}})"),
       "comfyui: object_info: malformed ckpt_name"},
      {Answer::JSON(200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[]}}}})"),
       "comfyui: object_info: malformed ckpt_name"},
      {Answer::JSON(200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[[1,2]]}}}})"),
       "comfyui: object_info: decode ckpt_name list: "},
      {Answer::JSON(200, "not json"), "comfyui: decode object_info: "},
      {Answer::JSON(200, huge), "comfyui: decode object_info: "},
      {httpc::testing::Answer::Fail(httpc::testing::Fault::CloseUnanswered), "comfyui: object_info: "},
  };
  for (const auto& [answer, want] : cases) {
    // The answer set last stays in force after the loop, so the discovery call below meets the
    // closed connection as well.
    comfy_.Checkpoints(answer);
    auto got = comfyCheckpoints(base::Context::Background(), comfy_.URL());
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_THAT(got.error().Message(), StartsWith(want));
  }
  // Discovery failing narrows the seat to image-gen, with one line saying so.
  EXPECT_TRUE(imageModelCaps(base::Context::Background(), comfy_.URL()).empty());
  EXPECT_THAT(Log(), HasSubstr("image-model discovery on " + comfy_.URL() + " failed: comfyui: object_info: Get \"" +
                               comfy_.URL() + "/object_info/CheckpointLoaderSimple\""));
  EXPECT_THAT(Log(), HasSubstr("(advertising image-gen only)"));
}

TEST_F(ComfyTest, QueueWaitAndDownload) {
  // Filled by position, so reordering fields of the same type in imageParams would still compile
  // and quietly change this test.
  imageParams p{"", 96, 64, 4, 1234567, "m"};
  comfy_.NextPromptID("id with/slash");
  // Two looks find nothing and the third finds the picture, hence the three history requests
  // counted below.
  comfy_.NotReadyFor(2);
  // The two nullopt values leave the subfolder and the type out of the history entry.
  comfy_.HistoryImage("zelto_00001_.png", std::nullopt, std::nullopt);
  auto got = QueuePrompt(base::Context::Background(), comfy_.URL(), buildFluxWorkflow("cat", p), quickWait());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->filename, "zelto_00001_.png");
  // The bytes must arrive exactly as served, without being re-encoded.
  EXPECT_EQ(got->bytes, comfy_.Served());
  auto png = testing::DecodePNG(got->bytes);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 96);
  EXPECT_EQ(png->height, 64);
  // The fake paints the picture from the seed it was sent, so the colour proves that the seed went
  // through the graph.
  EXPECT_EQ(png->first, testing::SeedColour(1234567));
  // The id is one escaped path segment; a missing subfolder and type are
  // asked for as empty and "output".
  EXPECT_EQ(comfy_.Count("GET", "/history/id%20with%2Fslash"), 3);
  EXPECT_EQ(comfy_.Count("GET", "/view?filename=zelto_00001_.png&subfolder=&type=output"), 1);
  const auto prompts = comfy_.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["client_id"], "zelto-runner");
  for (const auto& r : comfy_.Requests()) {
    if (r.Method == "POST") {
      EXPECT_EQ(r.Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(ComfyTest, GenerationFailures) {
  imageParams p{"", 8, 8, 4, 1, "m"};
  const comfyGraph graph = buildFluxWorkflow("cat", p);
  // Folds success and failure into one string, so that an unexpected success shows up as "ok" in
  // the comparison.
  auto run = [&](comfyWait w = quickWait()) {
    auto got = QueuePrompt(base::Context::Background(), comfy_.URL(), graph, w);
    return got ? std::string("ok") : got.error().Message();
  };
  comfy_.QueueAnswers(Answer::Text(400, "  invalid prompt: no node 4 \n" + std::string(5000, 'z')));
  const std::string refused = run();
  EXPECT_THAT(refused, StartsWith("comfyui: queue prompt: status 400: invalid prompt: no node 4 \nzzz"));
  // The body is cut to 4096 bytes first and trimmed afterwards. The two leading blanks fall inside
  // the cut, so 4094 bytes remain; trimming first would have left 4096.
  EXPECT_EQ(refused.size(), std::string("comfyui: queue prompt: status 400: ").size() + 4096 - 2);
  // Valid JSON without an id must fail here, since without one there is no history to poll.
  comfy_.QueueAnswers(Answer::JSON(200, R"({"number":3})"));
  EXPECT_EQ(run(), "comfyui: queue returned no prompt_id");
  comfy_.QueueAnswers(Answer::JSON(200, "[1]"));
  EXPECT_THAT(run(), StartsWith("comfyui: decode queue response: "));

  // A server of its own gives this run the fake's first id, p-1, and a history count that starts
  // at zero.
  ComfyFake never;
  never.NotReadyFor(1 << 30);
  auto timed = QueuePrompt(base::Context::Background(), never.URL(), graph, quickWait(std::chrono::milliseconds(50)));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().Message(), "comfyui: timed out waiting for image (prompt p-1)");
  // Fifty milliseconds at 5 ms a look allow about ten looks; asking for only two keeps a loaded
  // machine from failing the test.
  EXPECT_GE(never.Count("GET", "/history/p-1"), 2);

  ComfyFake broken;
  // The history names a picture that can no longer be fetched, so the error has to quote the file
  // name.
  broken.ViewAnswers(Answer::Text(404, "gone"));
  auto viewed = QueuePrompt(base::Context::Background(), broken.URL(), graph, quickWait());
  ASSERT_FALSE(viewed.has_value());
  EXPECT_EQ(viewed.error().Message(), R"(comfyui: view "zelto_00001_.png": status 404)");

  // An image past the cap is refused whole, never cut and stored.
  ComfyFake large;
  comfyWait capped = quickWait();
  // Even an 8 by 8 PNG is larger than this: its signature, header and end chunks alone take 8 + 25
  // + 12 = 45 bytes, before any picture data.
  capped.imageMaxBytes = 64;
  auto big = QueuePrompt(base::Context::Background(), large.URL(), graph, capped);
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().Message(), StartsWith("comfyui: read image: "));
  // The cause must stay reachable under the added prefix, so callers can test for it without
  // reading the text.
  EXPECT_TRUE(base::Is(big.error(), httpc::ErrBodyTooLarge()));
}

TEST_F(ComfyTest, WaitEndsWithTheContext) {
  comfy_.NotReadyFor(1 << 30);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The wait's own timeout is far beyond the 50 ms deadline, so the error can only be the
  // context's.
  comfyWait w;  // the real ten minutes and two seconds
  auto got = QueuePrompt(ctx, comfy_.URL(), buildFluxWorkflow("cat", imageParams{"", 8, 8, 4, 1, "m"}), w);
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
}

// The image route end to end against the scripted coordinator.
class ImageStageTest : public ComfyTest {
 protected:
  // Builds the parts of a seat whose picture server is the fake. The small default size is what
  // the picture checks and the result text below rely on when a task gives no size.
  std::shared_ptr<StageParts> Seat(const std::string& model = "m.safetensors") {
    seat::Config cfg = BaseConfig();
    cfg.SD = testing::SDAt(comfy_.URL());
    cfg.SD->DefaultModel = model;
    cfg.SD->DefaultSize = "96x64";
    return std::make_shared<StageParts>(cfg);
  }
  void StoreFilesAs(const std::string& id) {
    // The screen sees each request first; returning nullopt leaves all but uploads to the
    // coordinator's ordinary script.
    coord_.Screen([id](const httpc::testing::Recorded& r) -> std::optional<Answer> {
      if (r.Method != "POST" || !r.Target.starts_with("/files?")) return std::nullopt;
      // The 6 is the length of "&name=", and the name ends at the next ampersand. From
      // "/files?kind=output&name=x.png&task=t1" this takes x.png, still in its URL-encoded form.
      const size_t at = r.Target.find("&name=") + 6;
      const std::string name = r.Target.substr(at, r.Target.find('&', at) - at);
      return Answer::JSON(200, json{{"id", id}, {"name", name}, {"kind", "output"}, {"size", r.Body.size()}}.dump());
    });
  }
  std::string FailReason(const std::string& id) const {
    auto posts = coord_.To("POST", "/tasks/" + id + "/fail");
    // A missing or doubled report comes back as a count, so it fails the comparison with the
    // expected reason and shows why.
    if (posts.size() != 1) return "(" + std::to_string(posts.size()) + " failure posts)";
    return json::parse(posts[0].Body).value("reason", "");
  }
  std::vector<httpc::testing::Recorded> Uploads() const {
    std::vector<httpc::testing::Recorded> out;
    for (const auto& r : coord_.Requests()) {
      if (r.Method == "POST" && r.Target.starts_with("/files?")) out.push_back(r);
    }
    return out;
  }
};

TEST_F(ImageStageTest, StoresThePictureAndCompletes) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  StoreFilesAs("F1");
  coord_.Accepts("POST", "/tasks/t1/complete");
  imageStage(r->id, r->reports).handle(base::Context::Background(), imageTask("  a red fox  ", {R"({"seed": 77})"}));

  ASSERT_EQ(coord_.To("POST", "/tasks/t1/complete").size(), 1u) << Log();
  // The raw string needs the x delimiter because the text itself holds a closing bracket followed
  // by a quote. The size comes from the seat's default, the seed from the task's params, and F1
  // from the stored file's answer.
  EXPECT_EQ(coord_.To("POST", "/tasks/t1/complete")[0].Body,
            R"x({"resultRef":"image=zelto_00001_.png file=F1 (96x64 steps=4 seed=77 model=m.safetensors)",)x"
            R"x("lessons":"none"})x");
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Target, "/files?kind=output&name=zelto_00001_.png&task=t1");
  auto png = testing::DecodePNG(uploads[0].Body);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(std::make_pair(png->width, png->height), std::make_pair(96, 64));
  EXPECT_EQ(png->last, testing::SeedColour(77));
  // Node 6 holds the positive prompt, which must arrive without the blanks around the brief.
  EXPECT_EQ(comfy_.Prompts().at(0)["prompt"]["6"]["inputs"]["text"], "a red fox");
  EXPECT_THAT(Log(), ::testing::ContainsRegex(
                         R"(generated image for task t1 -> file F1 \(zelto_00001_\.png, [0-9.]+(ms|s|µs)\))"));
}

TEST_F(ImageStageTest, FailuresAreReported) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  coord_.Accepts("POST", "/tasks/t1/fail");
  imageStage(r->id, r->reports).handle(base::Context::Background(), imageTask(" \n\t "));
  EXPECT_EQ(FailReason("t1"), "image: empty prompt");
  // The blank brief is refused before anything is sent to ComfyUI.
  EXPECT_TRUE(comfy_.Requests().empty());

  struct Case {
    std::string id;
    std::function<void()> arrange;
    std::string want;
  };
  // Each case uses its own task id, because FailReason accepts only a single failure post for an
  // id.
  const Case cases[] = {
      {"t2", [&] { comfy_.QueueAnswers(Answer::Text(500, "down")); }, "image: comfyui: queue prompt: status 500: down"},
      {"t3",
       [&] {
         // Takes back the 500 scripted by the case before, so that this run gets past the queue
         // and fails at the history.
         comfy_.QueueAnswers(std::nullopt);
         comfy_.HistoryAnswers(Answer::Text(404));
       },
       "image: comfyui: history: status 404"},
  };
  for (const auto& c : cases) {
    coord_.Accepts("POST", "/tasks/" + c.id + "/fail");
    c.arrange();
    wire::Task t = imageTask("cat");
    t.ID = c.id;
    imageStage(r->id, r->reports).handle(base::Context::Background(), t);
    EXPECT_EQ(FailReason(c.id), c.want);
  }
}

TEST_F(ImageStageTest, UploadRefused) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  // In the query below the blank in the subfolder becomes a plus sign, while the prompt id in the
  // history path used %20.
  comfy_.HistoryImage("x.png", "sub dir", std::nullopt);
  coord_.Refuses("POST", "/files?kind=output&name=x.png&task=t1", 500, "disk full");
  coord_.Accepts("POST", "/tasks/t1/fail");
  imageStage(r->id, r->reports).handle(base::Context::Background(), imageTask("cat"));
  // The picture was made, but without a stored file the task must fail. The reason carries the
  // status and leaves out the coordinator's text.
  EXPECT_EQ(FailReason("t1"), "image: upload: upload file: status 500");
  EXPECT_EQ(comfy_.Count("GET", "/view?filename=x.png&subfolder=sub+dir&type=output"), 1);
}

TEST_F(ImageStageTest, CapabilitiesAdvertiseTheCheckpoints) {
  comfy_.Checkpoints(Answer::JSON(
      200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["bar-model-v1-fp8.safetensors"]]}}}})"));
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  const auto caps = r->id.effectiveCaps(base::Context::Background());
  // A superset, because a seat may advertise capabilities beyond the two that matter here.
  EXPECT_THAT(caps, ::testing::IsSupersetOf({"image-gen", "image-model:bar-model-v1-fp8-safetensors"}));
}

}  // namespace
}  // namespace zk::runner::image_tests
