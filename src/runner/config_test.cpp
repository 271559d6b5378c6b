/*
 * Checks the configuration accessors against seats loaded from real JSON files and against blocks
 * built in code. Load writes the text, reads it back through seat::LoadConfig and sets a mark in
 * the fixture's log; Log then returns what was written since that mark. The tests run from an
 * empty object, through read-only folders and the merging of pipeline settings, to transcripts
 * with and without a home directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "contain/contain.h"
#include "runner/config_internal.h"
#include "runner/fixture_test.h"

namespace zk::runner::config_tests {
namespace {

// The runner's view of a seat's configuration as loaded from a file; the log
// read from a mark, so that each step sees only its own lines.
class ConfigViewTest : public testing::RunnerTest {
 protected:
  seat::Config Load(const std::string& text) {
    const std::string path = dir_ + "/work.json";
    std::ofstream(path) << text;
    auto cfg = seat::LoadConfig(path);
    EXPECT_TRUE(cfg.has_value()) << text << ": " << cfg.error().Message();
    // Marked after loading, so lines logged by the load itself stay out of the next Log().
    mark_ = RunnerTest::Log().size();
    return cfg.value_or(seat::Config{});
  }
  std::string Log() {
    // Reading moves the mark to the end, so a second call returns only newer lines.
    std::string out = LogSince(mark_);
    mark_ = RunnerTest::Log().size();
    return out;
  }
  size_t mark_ = 0;
};

TEST_F(ConfigViewTest, AnEmptyObjectTakesEveryDefault) {
  seat::Config cfg = Load("{}");
  EXPECT_TRUE(autoDetectModels(cfg));
  EXPECT_TRUE(transcriptsEnabled(cfg));
  EXPECT_EQ(transcriptRetentionDays(cfg), 30);
  // Beside the file the seat was set up with; a seat with no file, in ~/.zelto.
  EXPECT_EQ(transcriptDir(cfg), dir_ + "/transcripts");
  // A default Config has an empty Path, which leaves the home directory as the only place to go.
  EXPECT_EQ(transcriptDir(seat::Config{}), dir_ + "/home/.zelto/transcripts");
  EXPECT_EQ(updateSource(cfg), "coordinator");
  EXPECT_EQ(updateBinary(cfg), "zelto-runner");
  EXPECT_EQ(Log(), "");
}

TEST_F(ConfigViewTest, ASeatWithoutAnExecutorNamesTheFoldersItsReadsSeeUnderItsOwnKey) {
  seat::Config cfg = Load(R"({"readOnlyPaths": ["relative/sdk"]})");
  const contain::ViewSettings s = viewSettings(cfg);
  EXPECT_EQ(s.ReadOnlyPaths, std::vector<std::string>{"relative/sdk"});
  // viewSettings hands the relative path on untouched; MakeView is what refuses it, and its
  // message starts with the Key set for a seat without an executor.
  auto view = contain::MakeView(base::Context(), s);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().Message(), "readOnlyPaths: \"relative/sdk\" is not an absolute path");
  EXPECT_EQ(viewSettings(Load(R"({"executor": {"repoDir": "/src/main"}})")).Key, "executor.readOnlyPaths");
}

TEST_F(ConfigViewTest, AProjectEntryWithoutARepoDirIsRefusedWithThePipelinesSettings) {
  seat::Config cfg =
      Load(R"({"executor": {"repoDir": "/src/main", "projects": {"api": {"buildTest": "go test ./..."}}}})");
  // The entry sets a buildTest but no repoDir. The refusal must come through unchanged, even
  // though a pipeline is given.
  EXPECT_TRUE(base::Is(effectiveExecutor(cfg.Executor, "api", config::ExecuteConfig{}).error(),
                       seat::ErrRunnerConfigRefuses()));
}

TEST_F(ConfigViewTest, PipelineSettingsYieldToTheProjectEntry) {
  std::optional<seat::ExecutorConfig> block = seat::ExecutorConfig{};
  block->RepoDir = "/src/main";
  block->BuildTest = "make test";
  block->BaseRef = "main";
  block->MaxIters = 5;
  block->Projects["pinned"] = seat::ExecutorProject{"/src/pinned", "make check", "release"};
  block->Projects["loose"] = seat::ExecutorProject{"/src/loose", "", ""};
  // In order: build test, base ref, iterations and tokens. The 0 for tokens stands for not set.
  const config::ExecuteConfig pipeline{"go test ./...", "dev", 40, 0};

  auto pinned = effectiveExecutor(block, "pinned", pipeline);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->BaseRef, "release");
  EXPECT_EQ(pinned->BuildTest, "make check");
  // The iteration limit is 40, not the block's 5: a project entry shields its build test and base
  // ref but not the limits.
  EXPECT_EQ(pinned->MaxIters, 40);
  EXPECT_EQ(Log(),
            "warn: project \"pinned\": runner.json projects.pinned.baseRef \"release\" OVERRIDES the pipeline's "
            "execute_config.base_ref \"dev\"; this row forks from \"release\"\n");

  // One project has an entry with blank settings, the other has no entry at all. Both must take
  // the pipeline's "dev" over the block's "main", and neither pins a ref, so nothing is logged.
  for (const std::string project : {"loose", "elsewhere"}) {
    auto got = effectiveExecutor(block, project, pipeline);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->BaseRef, "dev") << project;
    EXPECT_EQ(got->BuildTest, "go test ./...") << project;
    EXPECT_EQ(got->MaxTokens, 0) << project;
  }
  EXPECT_EQ(Log(), "");

  // With no pipeline the block's own values stand, 5 iterations included.
  auto without = effectiveExecutor(block, "loose", std::nullopt);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->BaseRef, "main");
  EXPECT_EQ(without->MaxIters, 5);
  EXPECT_EQ(baseRefPinWarning("p", "main", "main"), "");
  EXPECT_EQ(baseRefPinWarning("p", "", "dev"), "");
}

TEST_F(ConfigViewTest, TranscriptSettings) {
  seat::Config kept = Load(R"({"transcripts": {"retentionDays": -1, "dir": "/var/t"}})");
  // Neither -1 here nor 0 below may be mistaken for a missing value and turned into 30.
  EXPECT_EQ(transcriptRetentionDays(kept), -1);
  EXPECT_EQ(transcriptDir(kept), "/var/t");
  EXPECT_TRUE(transcriptsEnabled(kept));
  seat::Config off = Load(R"({"transcripts": {"enabled": false, "retentionDays": 0}})");
  EXPECT_FALSE(transcriptsEnabled(off));
  EXPECT_EQ(transcriptRetentionDays(off), 0);
  // Without a home, beside the file still; with neither, nowhere.
  unsetenv("HOME");
  // This seat was loaded from a file, so its folder is found without HOME; the default Config
  // below has no file either and gets an empty string.
  EXPECT_EQ(transcriptDir(off), dir_ + "/transcripts");
  EXPECT_EQ(transcriptDir(seat::Config{}), "");
}

}  // namespace
}  // namespace zk::runner::config_tests
