/*
 * Turns a loaded seat configuration into the values the runner works with, filling in defaults and
 * reading the home directory and environment where the configuration is silent. The plain
 * accessors each settle one setting. effectiveExecutor layers a pipeline's settings over the
 * seat's executor block, and baseRefPinWarning words the one conflict it logs. seatCheckouts feeds
 * seatOwn, which feeds viewSettings, while seatHidden uses transcriptDir, so a change to where a
 * path comes from reaches the sandbox settings too. The configuration is only read, and no state
 * is kept between calls.
 */
#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/path.h"
#include "runner/config_internal.h"

namespace zk::runner {

namespace {

constexpr int64_t kDefaultTranscriptRetentionDays = 30;

}  // namespace

bool transcriptsEnabled(const seat::Config& cfg) {
  // Off only when the block is there and says false outright; a missing block or a missing field
  // counts as on.
  return !(cfg.Transcripts && cfg.Transcripts->Enabled && !*cfg.Transcripts->Enabled);
}

int64_t transcriptRetentionDays(const seat::Config& cfg) {
  // The value is passed on as written, 0 and negatives included; only a missing one becomes 30.
  if (cfg.Transcripts && cfg.Transcripts->RetentionDays) return *cfg.Transcripts->RetentionDays;
  return kDefaultTranscriptRetentionDays;
}

std::string transcriptDir(const seat::Config& cfg) {
  if (cfg.Transcripts && !cfg.Transcripts->Dir.empty()) return cfg.Transcripts->Dir;
  // Beside the seat's own configuration: a seat set up apart from ~/.zelto
  // (first-run's) leaves nothing there.
  if (!cfg.Path.empty()) {
    std::error_code ec;
    // Made absolute first, since a bare "work.json" has no parent folder: started in /srv/seat it
    // gives /srv/seat/transcripts. If that fails, the home directory is tried.
    const auto dir = std::filesystem::absolute(cfg.Path, ec).parent_path();
    if (!ec && !dir.empty()) return base::JoinPath({dir.string(), "transcripts"});
  }
  auto home = base::UserHomeDir();
  if (!home) return "";
  return base::JoinPath({*home, ".zelto", "transcripts"});
}

bool autoDetectModels(const seat::Config& cfg) { return cfg.AutoDetectModels.value_or(true); }

std::string updateSource(const seat::Config& cfg) {
  return cfg.UpdateSource.empty() ? "coordinator" : cfg.UpdateSource;
}

std::string updateBinary(const seat::Config& cfg) {
  return cfg.UpdateBinary.empty() ? "zelto-runner" : cfg.UpdateBinary;
}

std::string baseRefPinWarning(std::string_view project, std::string_view entry_base_ref,
                              std::string_view pipeline_base_ref) {
  if (entry_base_ref.empty() || pipeline_base_ref.empty() || entry_base_ref == pipeline_base_ref) return "";
  return base::Sprintf(
      "warn: project %q: runner.json projects.%s.baseRef %q OVERRIDES the pipeline's execute_config.base_ref %q; this "
      "row forks from %q",
      project, project, entry_base_ref, pipeline_base_ref, entry_base_ref);
}

base::Result<seat::ExecutorConfig> effectiveExecutor(const std::optional<seat::ExecutorConfig>& block,
                                                     std::string_view project,
                                                     const std::optional<config::ExecuteConfig>& pipeline) {
  auto out = seat::For(block, project);
  if (!out || !pipeline) return out;
  // The project's raw entry is looked up again because the result of For no longer tells the
  // project's own values from the block's. A project without an entry keeps an empty one, so the
  // pipeline's values win over the block's.
  seat::ExecutorProject entry;
  if (block) {
    if (auto it = block->Projects.find(std::string(project)); it != block->Projects.end()) entry = it->second;
  }
  if (!pipeline->BuildTest.empty() && entry.BuildTest.empty()) out->BuildTest = pipeline->BuildTest;
  if (!pipeline->BaseRef.empty() && entry.BaseRef.empty()) out->BaseRef = pipeline->BaseRef;
  if (std::string warning = baseRefPinWarning(project, entry.BaseRef, pipeline->BaseRef); !warning.empty()) {
    base::Log(warning);
  }
  // Zero means the pipeline sets no limit. A limit it does set replaces the seat's for every
  // project, as entries are not consulted here.
  if (pipeline->MaxIters != 0) out->MaxIters = pipeline->MaxIters;
  if (pipeline->MaxTokens != 0) out->MaxTokens = pipeline->MaxTokens;
  if (out->BaseRef.empty()) out->BaseRef = "main";
  return out;
}

std::vector<std::string> seatCheckouts(const seat::Config& cfg) {
  std::vector<std::string> dirs;
  if (!cfg.Executor) return dirs;
  // Keeps the first of equal paths, compared as written, and drops empty ones.
  auto add = [&dirs](const std::string& dir) {
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  add(cfg.Executor->RepoDir);
  for (const auto& [name, project] : cfg.Executor->Projects) add(project.RepoDir);
  return dirs;
}

contain::SeatOwn seatOwn(const seat::Config& cfg) {
  contain::SeatOwn own;
  // An empty path stays empty. Others are folded by text alone, "/src/./main/../api" to
  // "/src/api", with symbolic links left unresolved.
  auto absolute = [](const std::string& path) {
    std::error_code ec;
    return path.empty() ? path : std::filesystem::absolute(path, ec).lexically_normal().string();
  };
  for (const auto& dir : seatCheckouts(cfg)) own.Checkouts.push_back(absolute(dir));
  if (cfg.Check) {
    for (const auto& [project, source] : cfg.Check->Repos) {
      // Only a source starting with "/" is taken as a local folder; other forms add no checkout.
      if (source.starts_with("/")) own.Checkouts.push_back(source);
    }
    if (!cfg.Check->Scratch.empty()) own.Scratch.push_back(absolute(cfg.Check->Scratch));
  }
  if (auto home = base::UserHomeDir(); home) own.Home = *home;
  own.ConfigFile = absolute(cfg.Path);
  return own;
}

contain::ViewSettings viewSettings(const seat::Config& cfg) {
  contain::ViewSettings s;
  s.Own = seatOwn(cfg);
  if (cfg.Executor) {
    s.ReadOnlyPaths = cfg.Executor->ReadOnlyPaths;
  } else {
    // Without an executor block the seat's top-level list applies, and Key changes with it so that
    // an error names the setting the user wrote.
    s.ReadOnlyPaths = cfg.ReadOnlyPaths;
    s.Key = "readOnlyPaths";
  }
  s.Env = processEnv();
  return s;
}

std::vector<std::string> seatHidden(const seat::Config& cfg) {
  std::vector<std::string> hidden;
  // The transcripts' folder is listed even when transcripts are switched off.
  for (const std::string& path : {cfg.Path, transcriptDir(cfg)}) {
    // The sandbox covers absolute paths only.
    std::error_code ec;
    if (!path.empty()) hidden.push_back(std::filesystem::absolute(path, ec).lexically_normal().string());
  }
  return hidden;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace zk::runner
