#include "runner/config.h"

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "runner/config_internal.h"

namespace zk::runner {

namespace {

constexpr int64_t kDefaultTranscriptRetentionDays = 30;

// The member a file may name but never fill: a transport is code.
struct transportSlot {};

base::Result<> ReadJSONValue(const json::Value& v, transportSlot&, json::ReadContext& ctx) {
  if (v.IsNull()) return {};
  return base::Fail(ctx.Mismatch(v, "runner.SessionTransport"));
}

bool retiredCapability(std::string_view name, std::string& replacement) {
  if (name == "can-code") {
    replacement = "can-execute";
    return true;
  }
  if (name == "frontier") {
    replacement.clear();
    return true;
  }
  return false;
}

bool knownCapability(std::string_view name) {
  for (std::string_view known : {"can-execute", "can-review", "can-test", "can-write", "gpu-render", "can-session",
                                 "image-gen", "is-lead", "has-gpu", "is-server"}) {
    if (name == known) return true;
  }
  return name.starts_with("image-model:");
}

// Zero and negative periods have no meaning for a loop; only zero means the
// default.
Error negativeInterval(const Config& cfg) {
  if (cfg.PollIntervalSec < 0) {
    return base::Errorf("pollIntervalSec %d is negative (0 means the default %d)", cfg.PollIntervalSec,
                        kDefaultPollIntervalSec);
  }
  if (cfg.HeartbeatIntervalSec < 0) {
    return base::Errorf("heartbeatIntervalSec %d is negative (0 means the default %d)", cfg.HeartbeatIntervalSec,
                        kDefaultHeartbeatIntervalSec);
  }
  return {};
}

}  // namespace

ZK_FIXED_ERROR(errRunnerConfigRefuses, "runner configuration refuses this task")

void ReadJSON(json::ObjectReader& r, SessionConfig& s) {
  transportSlot slot;
  r.Field("Transport", slot);
  int64_t ack = s.AckTimeout.count();
  r.Field("AckTimeout", ack);
  s.AckTimeout = std::chrono::nanoseconds(ack);
}

void WriteJSON(json::ObjectWriter& w, const SessionConfig& s) {
  // A transport has no JSON form; it is written as the null a file may hold.
  w.writer().Key("Transport");
  w.writer().Null();
  w.Field("AckTimeout", static_cast<int64_t>(s.AckTimeout.count()));
}

Capabilities processCapabilities(const Capabilities& declared) {
  if (!declared) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(declared->size());
  for (const std::string& entry : *declared) {
    std::string name = base::TrimSpace(entry);
    if (name.empty()) continue;
    std::string replacement;
    if (retiredCapability(name, replacement)) {
      if (replacement.empty()) {
        base::Logf("warn: capability %q is retired and has no replacement", name);
      } else {
        base::Logf("warn: capability %q is retired -- use %q", name, replacement);
      }
    } else if (!knownCapability(name)) {
      base::Logf("warn: unsupported capability %q", name);
    }
    out.push_back(std::move(name));
  }
  return out;
}

bool isNilTransport(const std::shared_ptr<SessionTransport>& transport) { return transport == nullptr; }

bool hasUsableSessionTransport(const Config& cfg) { return cfg.Session && !isNilTransport(cfg.Session->Transport); }

Error validateSessionCapability(const Config& cfg) {
  if (cfg.Session && isNilTransport(cfg.Session->Transport)) {
    return base::NewError(
        "\"session\" is set but has no transport: a SessionTransport is an interface, so it cannot come from a config "
        "file and must be supplied by the process that builds this Config");
  }
  if (cfg.Capabilities && !hasUsableSessionTransport(cfg)) {
    for (const std::string& c : *cfg.Capabilities) {
      if (c != "can-session") continue;
      return base::Errorf(
          "capability %q is declared but this runner has no session transport: it would advertise can-session to the "
          "coordinator, be dispatched session tasks, and fail every one",
          c);
    }
  }
  return {};
}

bool transcriptsEnabled(const Config& cfg) {
  return !(cfg.Transcripts && cfg.Transcripts->Enabled && !*cfg.Transcripts->Enabled);
}

int64_t transcriptRetentionDays(const Config& cfg) {
  if (cfg.Transcripts && cfg.Transcripts->RetentionDays) return *cfg.Transcripts->RetentionDays;
  return kDefaultTranscriptRetentionDays;
}

std::string transcriptDir(const Config& cfg) {
  if (cfg.Transcripts && !cfg.Transcripts->Dir.empty()) return cfg.Transcripts->Dir;
  auto home = base::UserHomeDir();
  if (!home) return "";
  return base::JoinPath({*home, ".zelto", "transcripts"});
}

bool autoDetectModels(const Config& cfg) { return cfg.AutoDetectModels.value_or(true); }

std::string updateSource(const Config& cfg) { return cfg.UpdateSource.empty() ? "coordinator" : cfg.UpdateSource; }

std::string updateBinary(const Config& cfg) { return cfg.UpdateBinary.empty() ? "zelto-runner" : cfg.UpdateBinary; }

base::Result<ExecutorConfig> For(const std::optional<ExecutorConfig>& block, std::string_view project) {
  ExecutorConfig out;
  if (!block) {
    out.BaseRef = "main";
    return out;
  }
  out = *block;
  if (auto it = block->Projects.find(std::string(project)); it != block->Projects.end()) {
    const ExecutorProject& entry = it->second;
    if (entry.RepoDir.empty()) {
      return base::Fail(
          base::Errorf("executor.projects[%q] has an empty repoDir: set it to that project's checkout path, or remove "
                       "the entry entirely to use the top-level default (%q): %w",
                       project, block->RepoDir, errRunnerConfigRefuses()));
    }
    out.RepoDir = entry.RepoDir;
    if (!entry.BuildTest.empty()) out.BuildTest = entry.BuildTest;
    if (!entry.BaseRef.empty()) out.BaseRef = entry.BaseRef;
  }
  if (out.BaseRef.empty()) out.BaseRef = "main";
  return out;
}

std::string baseRefPinWarning(std::string_view project, std::string_view entry_base_ref,
                              std::string_view pipeline_base_ref) {
  if (entry_base_ref.empty() || pipeline_base_ref.empty() || entry_base_ref == pipeline_base_ref) return "";
  return base::Sprintf(
      "warn: project %q: runner.json projects.%s.baseRef %q OVERRIDES the pipeline's execute_config.base_ref %q; this "
      "row forks from %q",
      project, project, entry_base_ref, pipeline_base_ref, entry_base_ref);
}

base::Result<ExecutorConfig> effectiveExecutor(const std::optional<ExecutorConfig>& block, std::string_view project,
                                               const std::optional<config::ExecuteConfig>& pipeline) {
  auto out = For(block, project);
  if (!out || !pipeline) return out;
  ExecutorProject entry;
  if (block) {
    if (auto it = block->Projects.find(std::string(project)); it != block->Projects.end()) entry = it->second;
  }
  if (!pipeline->BuildTest.empty() && entry.BuildTest.empty()) out->BuildTest = pipeline->BuildTest;
  if (!pipeline->BaseRef.empty() && entry.BaseRef.empty()) out->BaseRef = pipeline->BaseRef;
  if (std::string warning = baseRefPinWarning(project, entry.BaseRef, pipeline->BaseRef); !warning.empty()) {
    base::Log(warning);
  }
  if (pipeline->MaxIters != 0) out->MaxIters = pipeline->MaxIters;
  if (pipeline->MaxTokens != 0) out->MaxTokens = pipeline->MaxTokens;
  if (out->BaseRef.empty()) out->BaseRef = "main";
  return out;
}

Capabilities SeatCapabilities(const Capabilities& declared, const std::optional<CheckConfig>& check) {
  return applyCheckCapability(processCapabilities(declared), check);
}

base::Result<Config> LoadConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Errorf("open config %q: %w", path, text.error()));
  Config cfg;
  json::Decoder dec(*text, json::ReadOptions::Lenient());
  if (auto r = dec.Decode(cfg); !r) return base::Fail(base::Errorf("decode config %q: %w", path, r.error()));

  if (cfg.PollIntervalSec == 0) cfg.PollIntervalSec = kDefaultPollIntervalSec;
  if (cfg.HeartbeatIntervalSec == 0) cfg.HeartbeatIntervalSec = kDefaultHeartbeatIntervalSec;
  if (cfg.UpdateCheckIntervalSec == 0) cfg.UpdateCheckIntervalSec = kDefaultUpdateCheckIntervalSec;
  if (cfg.FrontierRefInPerMtok == 0) cfg.FrontierRefInPerMtok = kDefaultFrontierRefInPerMtok;
  if (cfg.FrontierRefOutPerMtok == 0) cfg.FrontierRefOutPerMtok = kDefaultFrontierRefOutPerMtok;
  if (Error e = negativeInterval(cfg)) return base::Fail(base::Errorf("config %q: %w", path, e));

  cfg.Capabilities = SeatCapabilities(cfg.Capabilities, cfg.Check);
  if (Error e = validateSessionCapability(cfg)) return base::Fail(base::Errorf("config %q: %w", path, e));
  cfg.Path = path;
  return cfg;
}

}  // namespace zk::runner
