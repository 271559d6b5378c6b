/*
 * Checks how the runner picks a context size for a model and which side gets a shared GPU.
 * Accelerator detection, the record of weight sizes, the ladder and the CPU formula are called
 * directly on made-up inputs. Other tests queue answers on a fake Ollama server, make a runner
 * from a config and then read the chosen size, the requests the server got, the log and the
 * calibration file. In those, the accelerator and the answers are set before Make, because a GPU
 * size is already known when Make returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "re2/re2.h"
#include "runner/fixture_test.h"

namespace zk::runner::calibrate_tests {
namespace {

using client::testing::Answer;
using llm::testing::OllamaFake;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::kGiB;
using testing::RunnerTest;

// nvidia-smi is asked for plain MiB figures, so a printed 24576 has to come back as 24576 *
// 1048576 bytes, which is 24 GiB.
constexpr uint64_t kMiB = 1048576;

class CalibrateTest : public RunnerTest {
 protected:
  // The parent directories are made first because an ofstream does not create them; an existing
  // file is overwritten.
  void WriteFile(const std::string& rel, const std::string& text) {
    const std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as a crash.
  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A base endpoint that calibrates: no pinned context size.
  seat::Config Unpinned() const {
    // The change is made on a copy of the base config, whose first endpoint must exist for front()
    // to be valid.
    seat::Config cfg = BaseConfig();
    cfg.Endpoints.front().NumCtx = 0;
    return cfg;
  }
  std::string CalibrationFile() const { return dir_ + "/home/.zelto/calibration.json"; }
};

// nvidia-smi as a stand-in: the output it prints, or a failure to run.
AccelSources smiPrints(std::string root, std::optional<std::string> out, int exit_code = 0) {
  AccelSources s;
  // Root stands in for the filesystem root, so /sys and /proc are looked up beneath a directory
  // the test filled.
  s.Root = std::move(root);
  // The output and exit code are captured by value, since the function is called after smiPrints
  // has returned.
  s.Run = [out, exit_code](const base::RunOptions& o) -> base::Result<base::RunResult> {
    EXPECT_EQ(o.Argv, (std::vector<std::string>{"nvidia-smi", "--query-gpu=memory.total,memory.free",
                                                "--format=csv,noheader,nounits"}));
    // A hung driver must not hold the runner: the query is bounded.
    EXPECT_GT(o.Timeout.count(), 0);
    // No output means the program could not be started at all. That differs from a nonzero
    // exit_code, where a result with its text does come back.
    if (!out) return base::Fail(base::ErrExecNotFound());
    base::RunResult r;
    r.Stdout = *out;
    r.ExitCode = exit_code;
    return r;
  };
  return s;
}

TEST_F(CalibrateTest, DetectsTheAccelerator) {
  const std::string amd = "amd", amd_full = "amdfull", plain = "plain", bare = "bare";
  // A total of 17179869184 bytes is 16 GiB and a use of 1073741824 is 1 GiB, which gives the 15
  // GiB free expected below.
  WriteFile(amd + "/sys/class/drm/card0/device/mem_info_vram_total", "17179869184\n");
  WriteFile(amd + "/sys/class/drm/card0/device/mem_info_vram_used", "1073741824\n");
  WriteFile(amd + "/sys/class/drm/card1/device/mem_info_vram_total", "17179869184");  // a tie keeps card0
  // A total that is not a number must not win or stop the scan.
  WriteFile(amd + "/sys/class/drm/card2/device/mem_info_vram_total", "lots");
  // This figure is larger than that of either readable card, so the test fails if entries other
  // than cardN are counted.
  WriteFile(amd + "/sys/class/drm/renderD128/device/mem_info_vram_total", "99999999999999");
  WriteFile(amd_full + "/sys/class/drm/card0/device/mem_info_vram_total", "8589934592");
  // The driver reports more used than the total of 8589934592. Free must then be 0, where a plain
  // unsigned subtraction would wrap to a huge number.
  WriteFile(amd_full + "/sys/class/drm/card0/device/mem_info_vram_used", "9000000000");
  // MemAvailable is the figure wanted as free, not MemFree: 16384000 kB times 1024, and not 100
  // kB.
  WriteFile(plain + "/proc/meminfo", "MemTotal:       32768000 kB\nMemFree:  100 kB\nMemAvailable:   16384000 kB\n");
  struct Case {
    std::string name;
    AccelSources sources;
    AccelInfo want;
  };
  // The AMD card is wanted even though nvidia-smi also answers with "1, 1". For NVIDIA the first
  // row counts and spaces around a figure are allowed. An unreadable free figure keeps the total
  // with 0 free, while a missing field, a zero total or a nonzero exit drops the answer and falls
  // back to the memory of the host. With no source at all the kind is still cpu, with both sizes
  // 0.
  const std::vector<Case> cases = {
      {"largest AMD card", smiPrints(dir_ + "/" + amd, "1, 1"), {"amdgpu", 16 * kGiB, 15 * kGiB}},
      {"AMD card used up", smiPrints(dir_ + "/" + amd_full, std::nullopt), {"amdgpu", 8 * kGiB, 0}},
      {"first NVIDIA GPU",
       smiPrints(dir_ + "/" + plain, " 24576, 20480\n8192, 8000\n"),
       {"nvidia", 24576 * kMiB, 20480 * kMiB}},
      {"unreadable free figure", smiPrints(dir_ + "/" + plain, "24576, n/a"), {"nvidia", 24576 * kMiB, 0}},
      {"one field", smiPrints(dir_ + "/" + plain, "24576\n"), {"cpu", 32768000 * 1024ull, 16384000 * 1024ull}},
      {"zero total", smiPrints(dir_ + "/" + plain, "0, 0"), {"cpu", 32768000 * 1024ull, 16384000 * 1024ull}},
      {"nvidia-smi fails",
       smiPrints(dir_ + "/" + plain, "24576, 1", 9),
       {"cpu", 32768000 * 1024ull, 16384000 * 1024ull}},
      {"nothing at all", smiPrints(dir_ + "/" + bare, std::nullopt), {"cpu", 0, 0}},
  };
  for (const auto& c : cases) {
    const AccelInfo got = DetectAccel(c.sources);
    EXPECT_EQ(got.Kind, c.want.Kind) << c.name;
    EXPECT_EQ(got.TotalBytes, c.want.TotalBytes) << c.name;
    EXPECT_EQ(got.FreeBytes, c.want.FreeBytes) << c.name;
  }
}

// A size recorded as llama3:latest is found under llama3, but one recorded as mistral is not found
// under mistral:latest. A result of 0 means the size is unknown.
TEST(WeightSizes, LatestIsFoundOneWayOnly) {
  // This address is recorded with a trailing slash and looked up below with none and with two; the
  // three forms have to name the same server.
  recordOllamaSize("http://weights.test:1/", "llama3:latest", 5);
  recordOllamaSize("http://weights.test:1", "mistral", 7);
  recordOllamaSize("http://weights.test:1", "empty", 0);
  EXPECT_EQ(lookupOllamaSize("http://weights.test:1", "llama3"), 5u);
  EXPECT_EQ(lookupOllamaSize("http://weights.test:1//", "llama3:latest"), 5u);
  EXPECT_EQ(lookupOllamaSize("http://weights.test:1", "mistral:latest"), 0u);
  EXPECT_EQ(lookupOllamaSize("http://weights.test:1", "mistral"), 7u);
  EXPECT_EQ(lookupOllamaSize("http://weights.test:1", "empty"), 0u);
  // Sizes belong to one server: another port knows nothing of mistral.
  EXPECT_EQ(lookupOllamaSize("http://weights.test:2", "mistral"), 0u);
  EXPECT_EQ(lookupOllamaSize("http://weights.test:1", ""), 0u);
}

TEST(CalibrationRules, LadderAndCPUFormula) {
  using Ladder = std::vector<int64_t>;
  // The rungs double from 4096, and more memory adds rungs at the top: 8 GiB ends at 32768, 24 GiB
  // at 131072. The first rung stays even for 1 GiB or for 0, so the ladder is never empty here.
  EXPECT_EQ(calibLadder(8 * kGiB), (Ladder{4096, 8192, 16384, 32768}));
  EXPECT_EQ(calibLadder(24 * kGiB), (Ladder{4096, 8192, 16384, 32768, 65536, 131072}));
  EXPECT_EQ(calibLadder(1 * kGiB), Ladder{4096});
  EXPECT_EQ(calibLadder(0), Ladder{4096});

  // 4.7 GiB is 4812.8 MiB, which the log of a later test shows cut to 4812.
  const uint64_t weights = static_cast<uint64_t>(4.7 * static_cast<double>(kGiB));
  struct Case {
    uint64_t free, weights;
    int64_t want;
  };
  // 16 GiB free with 4.7 GiB of weights gives 16384, and 32 GiB gives 32768. Unknown weights, no
  // free memory and weights larger than the free memory all end at the 4096 floor; in the last
  // case 4 GiB less 5 GiB must not wrap.
  const std::vector<Case> cases = {
      {16 * kGiB, weights, 16384}, {32 * kGiB, weights, 32768}, {8 * kGiB, weights, 4096},
      {16 * kGiB, 0, 4096},        {4 * kGiB, 5 * kGiB, 4096},  {0, weights, 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuNumCtx(c.free, c.weights), c.want) << c.free << " " << c.weights;

  // The key holds the total memory, 24 * 1024 = 24576 MiB, and not the free figure, so a
  // remembered size still applies when the free memory changes.
  EXPECT_EQ(calibKey("qwen2.5-coder:7b", {"nvidia", 24 * kGiB, 0}), "qwen2.5-coder:7b@nvidia:24576MiB");
  EXPECT_EQ(probesText({{4096, true, 812}, {8192, false, 1630}}), "[{4096 true 812} {8192 false 1630}]");
  EXPECT_EQ(probesText({}), "[]");
}

// The five answers pair up in order with the wanted values. 98 of 100 counts as full and 97 does
// not; a size of 0 is not full, m:latest is not taken for m, and a body that does not parse gives
// no verdict, which is distinct from false.
TEST_F(CalibrateTest, FullyOnTheGPUFromNinetyEightPercent) {
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"other", 100, 0}, {"m", 100, 98}}));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"m", 100, 97}}));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"m", 0, 0}}));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"m:latest", 100, 100}}));
  ollama_.OnGet(OllamaFake::kPs, Answer::JSON(200, "{not json"));
  const std::vector<std::optional<bool>> want = {true, false, false, false, std::nullopt};
  for (const auto& w : want) {
    // The added slash checks that a base URL ending in one still reaches the same endpoint.
    auto got = modelFullyOnGPU(base::Context(), ollama_.BaseURL() + "/", "m");
    ASSERT_EQ(got.has_value(), w.has_value());
    if (w) {
      EXPECT_EQ(*got, *w);
    }
  }
}

TEST_F(CalibrateTest, TheLadderStopsAtTheFirstSpill) {
  // Four answers are queued though three probes are expected, so a probe past the spill would be
  // answered and then caught by the count below.
  for (int i = 0; i < 4; ++i) ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("."));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"qwen:7b", 100, 100}}));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"qwen:7b", 100, 100}}));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"qwen:7b", 100, 97}}));
  // The third rung is 97 percent on the GPU, below the bound of 98, so the result is the rung
  // before it. The failed probe is still in the list.
  auto [n, probes] = CalibrateNumCtx(base::Context(), ollama_.BaseURL(), "qwen:7b", {"nvidia", 24 * kGiB, 8 * kGiB});
  EXPECT_EQ(n, 8192);
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[2].NumCtx, 16384);
  EXPECT_FALSE(probes[2].OnGPUFull);
  EXPECT_EQ(ollama_.Count("POST", OllamaFake::kGenerate), 3);
  // Both sides are parsed before the comparison, so key order and spacing do not matter. The first
  // request carries the lowest rung and asks for a single token.
  EXPECT_EQ(json::parse(ollama_.Requests().front().Body),
            json::parse(R"({"model":"qwen:7b","prompt":"ping","stream":false,"keep_alive":"10m",
                            "options":{"num_ctx":4096,"num_predict":1}})"));
  EXPECT_TRUE(ollama_.Seen().empty());
}

TEST_F(CalibrateTest, AGPUSizeIsProbedOnceAndRemembered) {
  accel_ = {"nvidia", 24 * kGiB, 8 * kGiB};
  // Of these entries only the integer one may survive the rewrite; the string and the fraction are
  // gone from the text expected below.
  std::ofstream(CalibrationFile()) << R"({"zeta": "x", "alpha": 1.5, "beta": 7})";
  ::chmod(CalibrationFile().c_str(), 0644);
  for (int i = 0; i < 3; ++i) ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("."));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"qwen:7b", 100, 100}}));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"qwen:7b", 100, 100}}));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"qwen:7b", 100, 50}}));
  auto r = Make(Unpinned());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->models.sizes().known("qwen:7b"), 8192);
  EXPECT_EQ(r->models.numCtxFor("qwen:7b"), 8192);
  EXPECT_EQ(ollama_.Count("POST", OllamaFake::kGenerate), 3);
  // The comparison is exact: keys in order, two spaces of indent and no newline at the end.
  EXPECT_EQ(ReadFile(CalibrationFile()), "{\n  \"beta\": 7,\n  \"qwen:7b@nvidia:24576MiB\": 8192\n}");
  struct stat st {};
  ASSERT_EQ(::stat(CalibrationFile().c_str(), &st), 0);
  // The file was set to 0644 above, so 0600 shows that the rewrite narrows the mode of an existing
  // file too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = Log();
  // The times of the probes vary from run to run, so they are matched as digits only.
  EXPECT_TRUE(RE2::PartialMatch(log, R"(calibrated num_ctx=8192 for qwen:7b on nvidia \(24576 MiB total, 8192 MiB )"
                                     R"(free\); probes=\[\{4096 true \d+\} \{8192 true \d+\} \{16384 false \d+\}\])"))
      << log;
  EXPECT_THAT(log, HasSubstr("num_ctx=8192 (executor uses /api/chat, which honors it)"));

  // The next seat of this host reads the file and probes nothing.
  auto again = Make(Unpinned());
  EXPECT_EQ(again->models.sizes().known("qwen:7b"), 8192);
  EXPECT_EQ(ollama_.Count("POST", OllamaFake::kGenerate), 3);
}

// With no rung that held there is no size to use: 0 is returned, one request was made, and no file
// is written that would make the failure last.
TEST_F(CalibrateTest, AFailedFirstProbeLeavesTheSizeToTheServer) {
  accel_ = {"amdgpu", 16 * kGiB, 12 * kGiB};
  ollama_.On(OllamaFake::kGenerate, Answer::JSON(500, R"({"error":"out of memory"})"));
  auto r = Make(Unpinned());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->models.sizes().known("qwen:7b"), 0);
  EXPECT_EQ(r->models.numCtxFor("qwen:7b"), 0);
  EXPECT_EQ(ollama_.Count("POST", OllamaFake::kGenerate), 1);
  EXPECT_FALSE(std::filesystem::exists(CalibrationFile()));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("calibrated")));
}

TEST_F(CalibrateTest, PinsProvidersAndCPUs) {
  auto pinned = Make(BaseConfig());
  EXPECT_EQ(pinned->models.numCtxFor("anything"), 8192);
  // A pinned size applies to whatever model is named, but an empty name still gives 0.
  EXPECT_EQ(pinned->models.numCtxFor(""), 0);

  seat::Config upper = Unpinned();
  // The provider name is compared with its case: "Ollama" is not calibrated and causes no request.
  upper.Endpoints.front().Provider = "Ollama";
  EXPECT_EQ(Make(upper)->models.numCtxFor("qwen:7b"), 0);
  EXPECT_TRUE(ollama_.Requests().empty());

  // This stores the weights that the CPU formula needs for qwen:7b. Nothing is stored for other,
  // which therefore gets the floor of 4096.
  recordOllamaSize(ollama_.BaseURL(), "qwen:7b", static_cast<uint64_t>(4.7 * static_cast<double>(kGiB)));
  auto cpu = Make(Unpinned());
  EXPECT_EQ(cpu->models.numCtxFor("qwen:7b"), 16384);
  EXPECT_EQ(cpu->models.numCtxFor("other"), 4096);
  // On a CPU the size comes from arithmetic alone, so the server is not asked and no file is
  // written.
  EXPECT_TRUE(ollama_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(CalibrationFile()));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("calibrated num_ctx=16384 for qwen:7b on cpu (free 16384 MiB, weights 4812 MiB, reserve "
                             "1024 MiB, 256 KiB/token KV); not cached to disk"));
  EXPECT_THAT(log, HasSubstr("calibrated num_ctx=4096 for other on cpu (free 16384 MiB, weights UNKNOWN): used the "
                             "4096 floor because the model size could not be determined; set \"numCtx\" on this "
                             "endpoint in ~/.zelto/work.json to pin a larger window"));
}

TEST_F(CalibrateTest, ASharedGPUGoesToTheTaskThatNeedsIt) {
  httpc::testing::FakeServer comfy;
  // The first request to free memory succeeds and the second gets a 503, which must be logged
  // without stopping anything.
  comfy.On("POST", "/free", Answer::JSON(200, "{}"));
  comfy.On("POST", "/free", Answer::Text(503));
  ollama_.OnGet(OllamaFake::kPs, OllamaFake::Loaded({{"a", 1, 1}, {"b", 1, 1}}));
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated(""));
  ollama_.On(OllamaFake::kGenerate, Answer::Text(500));
  seat::Config cfg = BaseConfig();
  cfg.SD = testing::SDAt(comfy.URL() + "/", true);
  auto r = Make(cfg);
  auto task = [](std::string type, std::vector<std::string> caps = {}) {
    wire::Task t;
    t.Type = std::move(type);
    t.RequiredCaps = std::move(caps);
    return t;
  };
  // Neither a render task nor an execute task with this capability claims the GPU, so both servers
  // must stay untouched.
  r->models.arbitrateGPU(base::Context(), task("render"));
  r->models.arbitrateGPU(base::Context(), task("execute", {"is-headed"}));
  EXPECT_TRUE(comfy.Requests().empty());
  EXPECT_TRUE(ollama_.Requests().empty());

  r->models.arbitrateGPU(base::Context(), task("check"));
  ASSERT_EQ(comfy.Requests().size(), 1u);
  EXPECT_EQ(json::parse(comfy.Requests()[0].Body), (json{{"unload_models", true}, {"free_memory", true}}));
  EXPECT_EQ(comfy.Requests()[0].Get("Content-Type"), "application/json");
  r->models.arbitrateGPU(base::Context(), task("draft"));

  // The capability decides here, not the task type: image-gen makes the runner unload the Ollama
  // models.
  r->models.arbitrateGPU(base::Context(), task("x", {"image-gen"}));
  std::vector<json> unloads;
  // The GET that lists the loaded models is recorded as well, so only the POSTs are kept.
  for (const auto& rec : ollama_.Requests()) {
    if (rec.Method == "POST") unloads.push_back(json::parse(rec.Body));
  }
  // A keep_alive of 0 asks Ollama to drop the model at once. Both loaded models are asked in the
  // order listed.
  EXPECT_EQ(unloads, (std::vector<json>{{{"model", "a"}, {"keep_alive", 0}}, {{"model", "b"}, {"keep_alive", 0}}}));
  EXPECT_TRUE(ollama_.Seen().empty());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("gpu: freed ComfyUI VRAM for inference"));
  EXPECT_THAT(log, HasSubstr("gpu: free ComfyUI VRAM: status 503"));
  EXPECT_THAT(log, HasSubstr("gpu: unloaded ollama model a for image gen"));
  EXPECT_THAT(log, HasSubstr("gpu: unload ollama b: status 500"));

  seat::Config unshared = cfg;
  unshared.SD->SharedGPU = false;
  Make(unshared)->models.arbitrateGPU(base::Context(), task("check"));
  // The count is still the 2 from before, so an unshared GPU adds no request.
  EXPECT_EQ(comfy.Requests().size(), 2u);
}

}  // namespace
}  // namespace zk::runner::calibrate_tests
