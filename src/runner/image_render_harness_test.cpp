// Image and render tasks end to end: this build's coordinator with
// authentication and task tokens, the ComfyUI stand-in and a loopback
// OpenSSH render host behind one seat with sd and render blocks. Tasks go
// in and results come out only over the coordinator's HTTP routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "client/realcoord_test.h"
#include "runner/comfyfake_test.h"
#include "runner/fixture_test.h"
#include "runner/sshd_test.h"

namespace zk::runner::image_render_harness_tests {
namespace {

namespace fs = std::filesystem;
using client::testing::RealCoordinator;
using nlohmann::json;
using testing::ComfyFake;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::RunnerTest;
using testing::RunningSeat;
using ::testing::StartsWith;

// Owns the SSH server that render tasks run against and offers the steps a test repeats. Call and
// Bytes speak to the coordinator as an administrator, and Finished and Outputs are built on Call,
// so a test sees only what the HTTP routes show and never looks into the seat.
class ImageRenderHarness : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // Comes before the keys and the server are made. A skip here leaves out the test body, but
    // TearDown still runs and finds sshd_ null, which reset() accepts.
    if (std::string missing = testing::MissingRenderHostPrograms(); !missing.empty()) {
      GTEST_SKIP() << "the image and render harness needs " << missing << " (scripts/install-deps installs them)";
    }
    fs::create_directories(dir_ + "/keys");
    sshd_ = std::make_unique<testing::Sshd>(dir_ + "/keys");
    ASSERT_TRUE(sshd_->Ready()) << sshd_->Log();
  }
  void TearDown() override {
    // The server's keys lie under dir_, so it is stopped before the base fixture cleans up.
    sshd_.reset();
    RunnerTest::TearDown();
  }

  // An administrator's answer to a request that must succeed.
  json Call(const RealCoordinator& coord, const std::string& method, const std::string& path,
            const std::string& body = "") const {
    auto a = coord.Raw(method, path, coord.AdminToken(), body);
    EXPECT_TRUE(a.Status == 200 || a.Status == 201) << method << " " << path << ": " << a.Status << " " << a.Body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // failed status check above is reported and no exception cuts the test short.
    return json::parse(a.Body, nullptr, false);
  }
  std::string Bytes(const RealCoordinator& coord, const std::string& file) const {
    auto a = coord.Raw("GET", "/files/" + file, coord.AdminToken());
    EXPECT_EQ(a.Status, 200) << file << ": " << a.Body;
    return a.Body;
  }
  // The task's record once it is done or failed; empty when it never is.
  json Finished(const RealCoordinator& coord, const std::string& id) const {
    // The empty object doubles as "not found yet". Eventually's own result is dropped: on a
    // timeout the caller gets {} and its check of the status fails, with the log printed.
    json record = json::object();
    Eventually([&] {
      for (const auto& t : Call(coord, "GET", "/tasks")) {
        // Failed counts as finished too, so a task that goes wrong ends the wait at once and its
        // record, with the reason, reaches the caller.
        if (t.value("id", "") == id && (t["status"] == "done" || t["status"] == "failed")) record = t;
      }
      return !record.empty();
    });
    return record;
  }
  // The task's output files by name.
  std::map<std::string, json> Outputs(const RealCoordinator& coord, const std::string& id) const {
    std::map<std::string, json> out;
    // Files are keyed by name, so two of the same name would show as one; the sizes checked in the
    // test count distinct names.
    for (const auto& f : Call(coord, "GET", "/tasks/" + id + "/files?kind=output")) out[f.value("name", "")] = f;
    return out;
  }

  std::unique_ptr<testing::Sshd> sshd_;
};

TEST_F(ImageRenderHarness, ImageAndRenderTasksThroughTheCoordinator) {
  ComfyFake comfy;
  comfy.Checkpoints(client::testing::Answer::JSON(
      200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["bar-model-v1-fp8.safetensors"]]}}}})"));
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");

  seat::Config cfg = BaseConfig();
  cfg.Coordinator = coord.URL();
  cfg.Token = coord.MintToken("render seat", "runner");
  cfg.Name = "render seat";
  cfg.Path = dir_ + "/home/.zelto/work.json";
  // A pure image and render seat: no model server to wait for.
  cfg.Endpoints.clear();
  cfg.SD = testing::SDAt(comfy.URL());
  seat::RenderConfig rc;
  rc.SSHHost = "127.0.0.1";
  rc.SSHUser = testing::CurrentUser();
  rc.SSHOpts = sshd_->Options();
  cfg.Render = rc;
  auto r = Make(cfg);
  ASSERT_NE(r, nullptr);
  RunningSeat seat(*r);

  // Registered with the checkpoint's capability and the render host as an
  // endpoint of its own.
  json worker;
  // worker stays null until a worker of the seat's name is listed, which is what the wait tests.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& w : Call(coord, "GET", "/workers")) {
      if (w.value("name", "") == "render seat") worker = w;
    }
    return !worker.is_null();
  })) << Log();
  // A superset check, since the seat may offer further capabilities that do not matter here.
  EXPECT_THAT(worker["capabilities"].get<std::vector<std::string>>(),
              IsSupersetOf({"gpu-render", "image-gen", "image-model:bar-model-v1-fp8-safetensors"}));
  std::string render_endpoint;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : Call(coord, "GET", "/endpoints")) {
      // Matching the worker id as well as the provider ties the endpoint to this seat. Its id is
      // kept for the run rows checked at the end.
      if (e.value("provider", "") == "render" && e.value("workerId", "") == worker["id"]) {
        render_endpoint = e.value("id", "");
        EXPECT_EQ(e["model"], "gpu:127.0.0.1");
        EXPECT_EQ(e["address"], "ssh://127.0.0.1");
      }
    }
    return !render_endpoint.empty();
  })) << Log();

  // An image task that only this seat's checkpoint can take.
  const json params = {
      {"width", 96}, {"height", 64}, {"steps", 4}, {"seed", 123456789}, {"model", "bar-model-v1-fp8.safetensors"}};
  const json image_task = {{"brief", "a lighthouse at dusk"},
                           {"type", "image"},
                           {"requiredCaps", {"image-gen", "image-model:bar-model-v1-fp8-safetensors"}},
                           {"contextRefs", {params.dump()}}};
  const std::string image_id = Call(coord, "POST", "/tasks", image_task.dump())["id"];
  const json image_done = Finished(coord, image_id);
  ASSERT_EQ(image_done.value("status", ""), "done") << image_done.dump() << Log();
  const auto image_files = Outputs(coord, image_id);
  ASSERT_EQ(image_files.size(), 1u) << Log();
  ASSERT_TRUE(image_files.contains("zelto_00001_.png"));
  const std::string picture = image_files.at("zelto_00001_.png")["id"];
  // An exact match shows that the size, steps, seed and model given by the task all replaced the
  // seat's defaults.
  EXPECT_EQ(image_done["resultRef"], "image=zelto_00001_.png file=" + picture +
                                         " (96x64 steps=4 seed=123456789 model=bar-model-v1-fp8.safetensors)");
  const std::string stored = Bytes(coord, picture);
  // The coordinator has to hold the very bytes ComfyUI served: the seat passes the picture on
  // without encoding it again.
  EXPECT_EQ(stored, comfy.Served());
  auto decoded = testing::DecodePNG(stored);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::make_pair(decoded->width, decoded->height), std::make_pair(96, 64));
  // The last pixel is compared with a colour derived from the seed, which shows that the seed
  // reached the server and not only the result text.
  EXPECT_EQ(decoded->last, testing::SeedColour(123456789));
  // Polling must not queue the graph again, so one task makes exactly one prompt.
  ASSERT_EQ(comfy.Prompts().size(), 1u);
  // Node 6 is where buildFluxWorkflow puts the wanted text; node 7 holds the negative one.
  EXPECT_EQ(comfy.Prompts()[0]["prompt"]["6"]["inputs"]["text"], "a lighthouse at dusk");

  // A render task: an input stored on the coordinator is staged on the host,
  // two ImageMagick renders come back as files of the task.
  auto upload =
      coord.Raw("POST", "/files?name=red.png&kind=input", coord.AdminToken(), testing::EncodePNG(30, 10, {255, 0, 0}));
  ASSERT_EQ(upload.Status, 200) << upload.Body;
  const std::string input = json::parse(upload.Body)["id"];
  // The apostrophe is deliberate: a path that is not quoted properly for the remote shell would
  // break the command or the staging.
  const std::string work = dir_ + "/job/it's";
  const json render_task = {
      {"brief", "convert red.png -resize 200% big.png && convert red.png -negate small.png"},
      {"type", "render"},
      {"contextRefs", {"workdir=" + work, "file:" + input, "output:big.png", "output:" + work + "/small.png"}}};
  // The task names one output relative to the working directory and the other by its absolute
  // path, so both forms are covered.
  const std::string render_id = Call(coord, "POST", "/tasks", render_task.dump())["id"];
  const json render_done = Finished(coord, render_id);
  ASSERT_EQ(render_done.value("status", ""), "done") << render_done.dump() << Log() << sshd_->Log();
  const auto outputs = Outputs(coord, render_id);
  ASSERT_EQ(outputs.size(), 2u) << Log();
  ASSERT_TRUE(outputs.contains("big.png") && outputs.contains("small.png"));
  const std::string big_id = outputs.at("big.png")["id"], small_id = outputs.at("small.png")["id"];
  const std::string ref = render_done["resultRef"];
  // Only the beginning is compared, because the duration that follows differs from run to run.
  EXPECT_THAT(ref, StartsWith("host=127.0.0.1 exit=0 passed=true dur="));
  // The ids are listed in the order in which the task named its outputs, big.png first.
  EXPECT_TRUE(ref.ends_with("\n\noutputs: " + big_id + ", " + small_id)) << ref;
  auto big = testing::DecodePNG(Bytes(coord, big_id));
  ASSERT_TRUE(big.has_value());
  // The input is 30x10, and a resize to 200% doubles both sides to 60x20 while the colour stays
  // red.
  EXPECT_EQ(std::make_pair(big->width, big->height), std::make_pair(60, 20));
  EXPECT_EQ(big->first, (testing::Rgb{255, 0, 0}));
  auto small = testing::DecodePNG(Bytes(coord, small_id));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(std::make_pair(small->width, small->height), std::make_pair(30, 10));
  // Negating replaces each channel by 255 minus its value, so (255, 0, 0) becomes (0, 255, 255);
  // the size stays 30x10.
  EXPECT_EQ(small->first, (testing::Rgb{0, 255, 255}));
  EXPECT_TRUE(fs::exists(work + "/red.png"));

  // A command the allowlist refuses never reaches the host.
  const std::string guarded = dir_ + "/guarded";
  // The directory is really there, so the check that it still exists afterwards would catch an rm
  // that had run.
  fs::create_directories(guarded + "/x");
  const json refused_task = {{"brief", "rm -rf x"}, {"type", "render"}, {"contextRefs", {"workdir=" + guarded}}};
  const std::string refused_id = Call(coord, "POST", "/tasks", refused_task.dump())["id"];
  const json refused = Finished(coord, refused_id);
  ASSERT_EQ(refused.value("status", ""), "failed") << refused.dump() << Log();
  // The refusal is the task's result text, so whoever sent the task learns which program was
  // turned down.
  EXPECT_EQ(refused["resultRef"], "render: command not permitted: leading program \"rm\" is not in the allowlist");
  EXPECT_TRUE(fs::exists(guarded + "/x"));

  // One zero-token row on the render endpoint per render task, passed or
  // failed.
  for (const std::string& id : {render_id, refused_id}) {
    json rows;
    // The row may turn up after the task is already finished, so it is waited for and not read
    // once.
    ASSERT_TRUE(Eventually([&] {
      rows = Call(coord, "GET", "/runs?task=" + id);
      return rows.is_array() && !rows.empty();
    })) << id
        << Log();
    // The wait ends as soon as there is any row; this check then rules out a second one.
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["stage"], "render");
    EXPECT_EQ(rows[0]["endpointId"], render_endpoint);
    EXPECT_EQ(rows[0]["tokensIn"], 0);
    EXPECT_EQ(rows[0]["tokensOut"], 0);
  }
  EXPECT_THAT(Log(), HasSubstr("registered render target 127.0.0.1 (gpu:127.0.0.1)"));
  EXPECT_THAT(Log(), HasSubstr("rendered task " + render_id + " on 127.0.0.1 (host=127.0.0.1 exit=0 passed=true dur="));
  // Stopping the seat cancels its context, so the cancellation error is the expected end of a run
  // that went well.
  EXPECT_EQ(seat.Stop(), base::ErrCanceled());
}

}  // namespace
}  // namespace zk::runner::image_render_harness_tests
