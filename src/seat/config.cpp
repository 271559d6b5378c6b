/*
 * Turns a seat's JSON file into a checked Config, and derives from it the endpoint records and
 * per-project executor settings. LoadConfig decodes first, then fills zeros with defaults, refuses
 * bad periods and a misplaced read-only list, rewrites the capability list and last checks the
 * session. That order matters: the session check compares names exactly, so it needs the trimmed
 * list. Retired or unknown capability names only cause warnings, while the other checks here
 * return errors that carry the file's path.
 */
#include "seat/config.h"

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "seat/config_internal.h"

namespace zk::seat {

namespace {

// The member a file may name but never fill: a transport is code.
struct transportSlot {};

// Null passes without touching the slot; any other value becomes a type mismatch, so a file cannot
// appear to supply a transport.
base::Result<> ReadJSONValue(const json::Value& v, transportSlot&, json::ReadContext& ctx) {
  if (v.IsNull()) return {};
  return base::Fail(ctx.Mismatch(v, "runner.SessionTransport"));
}

// When this returns true, an empty replacement means the name has no successor; when it returns
// false, replacement is left as it was.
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

// Matching is exact and case-sensitive, except that whatever follows "image-model:" is accepted,
// even nothing.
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
  // UpdateCheckIntervalSec has no test here because a negative value there is valid and turns the
  // update check off.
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

wire::Endpoint EndpointRecord(const EndpointConfig& e, const std::string& machine, const std::string& worker_id,
                              int64_t context_size) {
  wire::Endpoint record;
  record.Provider = e.Provider;
  record.Address = e.BaseURL;
  record.Model = e.Model;
  record.CostInPerMtok = e.CostInPerMtok;
  record.CostOutPerMtok = e.CostOutPerMtok;
  record.CapabilityTier = e.Tier;
  // The window comes from the caller; e.NumCtx is not consulted, so a configured 8192 with an
  // argument of 4096 is registered as 4096.
  record.Context = context_size;
  record.Machine = machine;
  record.Available = true;
  record.WorkerID = worker_id;
  return record;
}

// For wraps this error with %w, so callers can match it with base::Is while the message still
// names the project.
ZK_FIXED_ERROR(ErrRunnerConfigRefuses, "runner configuration refuses this task")

void ReadJSON(json::ObjectReader& r, SessionConfig& s) {
  // The slot only gives the key a reader; s.Transport is never assigned here, so a decoded session
  // block has no transport.
  transportSlot slot;
  r.Field("Transport", slot);
  // Starting from the current value means that a key Field leaves alone writes the same count
  // back. 5000000000 is five seconds.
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
  // Absent and empty differ: a list holding only blanks comes back present but empty.
  if (!declared) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(declared->size());
  for (const std::string& entry : *declared) {
    // Trimming comes before the lookups and the later exact comparisons, so " can-session " cannot
    // slip past ValidateSessionCapability.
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
    // A retired name is kept as written, not swapped for its replacement; the move comes last
    // because the warnings still read name.
    out.push_back(std::move(name));
  }
  return out;
}

bool IsNilTransport(const std::shared_ptr<SessionTransport>& transport) { return transport == nullptr; }

bool HasUsableSessionTransport(const Config& cfg) { return cfg.Session && !IsNilTransport(cfg.Session->Transport); }

Error ValidateSessionCapability(const Config& cfg) {
  // With this case refused first, the capability check below can fail only when there is no
  // session block.
  if (cfg.Session && IsNilTransport(cfg.Session->Transport)) {
    return base::NewError(
        "\"session\" is set but has no transport: a SessionTransport is an interface, so it cannot come from a config "
        "file and must be supplied by the process that builds this Config");
  }
  if (cfg.Capabilities && !HasUsableSessionTransport(cfg)) {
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

base::Result<ExecutorConfig> For(const std::optional<ExecutorConfig>& block, std::string_view project) {
  ExecutorConfig out;
  if (!block) {
    out.BaseRef = "main";
    return out;
  }
  out = *block;
  if (auto it = block->Projects.find(std::string(project)); it != block->Projects.end()) {
    const ExecutorProject& entry = it->second;
    // Falling back here would run the project's tasks in the wrong checkout, for example "api" in
    // /src/main, so the entry is refused.
    if (entry.RepoDir.empty()) {
      return base::Fail(
          base::Errorf("executor.projects[%q] has an empty repoDir: set it to that project's checkout path, or remove "
                       "the entry entirely to use the top-level default (%q): %w",
                       project, block->RepoDir, ErrRunnerConfigRefuses()));
    }
    out.RepoDir = entry.RepoDir;
    // An empty value inherits the block's, so an entry cannot switch the build test off. MaxIters,
    // MaxTokens and ReadOnlyPaths come from the block.
    if (!entry.BuildTest.empty()) out.BuildTest = entry.BuildTest;
    if (!entry.BaseRef.empty()) out.BaseRef = entry.BaseRef;
  }
  // The default goes last, giving the order project entry, block, "main".
  if (out.BaseRef.empty()) out.BaseRef = "main";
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

  // After decoding, an absent key and a written 0 look the same, so both take the default; -1 for
  // the update check passes through.
  if (cfg.PollIntervalSec == 0) cfg.PollIntervalSec = kDefaultPollIntervalSec;
  if (cfg.HeartbeatIntervalSec == 0) cfg.HeartbeatIntervalSec = kDefaultHeartbeatIntervalSec;
  if (cfg.UpdateCheckIntervalSec == 0) cfg.UpdateCheckIntervalSec = kDefaultUpdateCheckIntervalSec;
  if (cfg.FrontierRefInPerMtok == 0) cfg.FrontierRefInPerMtok = kDefaultFrontierRefInPerMtok;
  if (cfg.FrontierRefOutPerMtok == 0) cfg.FrontierRefOutPerMtok = kDefaultFrontierRefOutPerMtok;
  if (Error e = negativeInterval(cfg)) return base::Fail(base::Errorf("config %q: %w", path, e));
  // One list a seat's view is made from, under one key its refusals name.
  if (cfg.Executor && !cfg.ReadOnlyPaths.empty()) {
    return base::Fail(
        base::Errorf("config %q: readOnlyPaths is for a seat without an executor block; name the folders in "
                     "executor.readOnlyPaths",
                     path));
  }

  // This follows the refusals above, so a file they reject logs no capability warnings, and it
  // precedes the session check, which needs trimmed names.
  cfg.Capabilities = SeatCapabilities(cfg.Capabilities, cfg.Check);
  if (Error e = ValidateSessionCapability(cfg)) return base::Fail(base::Errorf("config %q: %w", path, e));
  cfg.Path = path;
  return cfg;
}

}  // namespace zk::seat
