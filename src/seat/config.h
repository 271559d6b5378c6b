// A worker seat's configuration: the JSON document that zelto-work reads
// from ~/.zelto/work.json, zelto-runner from its -config path and the
// command line's `runner join` writes as runner.json. Only an exact zero or
// an absent key takes a default; an absent optional block switches its
// feature off. The hosting program may change fields after loading, before
// it hands the record to the runner, which never writes the file.
//
// Loading does not look at executor.readOnlyPaths (readOnlyPaths for a seat
// without an executor block) or the Go folders of the environment: the
// runner checks them when it starts and again before each attempt, check
// run and read of a file a task names, in the one check the containment
// keeps (contain::MakeView, contain::ShownPathProblem). A readOnlyPaths entry
// that is relative, missing, the root, a sandbox's own folder, holds or
// lies in what no command may see, or lies on a way another user may
// change, stops the seat with the key, the path and why
// (`executor.readOnlyPaths: "/srv/sdk" may be changed by uid 4242 (bob),
// the owner of /srv, ...`); a Go folder (GOPATH entries, GOMODCACHE,
// GOCACHE) that fails is left out of every command's view with a start
// line, and the seat starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "wire/fleet.h"

namespace zk::seat {

namespace json = base::json;

// One model endpoint; the first of a configuration is the base endpoint
// that gives the default provider and model.
struct EndpointConfig {
  std::string Provider;  // "claude"/"anthropic", "ollama", "openai", "grok", "openai-compatible"
  std::string BaseURL;
  std::string Model;   // empty on an Ollama base endpoint: detect one
  std::string APIKey;  // never sent to the coordinator
  int64_t Tier = 0;
  double CostInPerMtok = 0;  // 0 is free
  double CostOutPerMtok = 0;
  // Whether work here stays on the machine; absent: "ollama" in any case is
  // local, another provider when both prices are 0.
  std::optional<bool> Local;
  int64_t NumCtx = 0;  // context window of the base Ollama models; 0: calibrate
};

template <class Io>
void JSONFields(Io& io, EndpointConfig& e) {
  io.Field("provider", e.Provider);
  io.Field("baseURL", e.BaseURL);
  io.Field("model", e.Model);
  io.Field("apiKey", e.APIKey);
  io.Field("tier", e.Tier);
  io.Field("costInPerMtok", e.CostInPerMtok);
  io.Field("costOutPerMtok", e.CostOutPerMtok);
  io.Field("local", e.Local, json::OmitEmpty);
  io.Field("numCtx", e.NumCtx, json::OmitEmpty);
}

// The coordinator's record of e as the seat registers it: served from
// machine, linked to worker_id, its context window context_size. The API key
// stays on the seat.
wire::Endpoint EndpointRecord(const EndpointConfig& e, const std::string& machine, const std::string& worker_id,
                              int64_t context_size);

struct ExecutorProject {
  std::string RepoDir;
  std::string BuildTest;
  std::string BaseRef;
};

template <class Io>
void JSONFields(Io& io, ExecutorProject& p) {
  io.Field("repoDir", p.RepoDir);
  io.Field("buildTest", p.BuildTest);
  io.Field("baseRef", p.BaseRef, json::OmitEmpty);
}

// Checkout and build settings; the block's presence enables the execute
// and review routes.
struct ExecutorConfig {
  std::string RepoDir;
  std::string BuildTest;  // empty: nothing is verified
  std::string BaseRef;    // empty: "main"
  int64_t MaxIters = 0;   // 0: the executor's own default
  int64_t MaxTokens = 0;
  std::map<std::string, ExecutorProject> Projects;
  // "readOnlyPaths": folders (absolute) every command and check of the
  // seat sees read-only besides the system's /usr, /bin, /sbin, /lib* and
  // /etc, its worktree, its home and /tmp: a toolchain kept elsewhere
  // (/opt/<toolchain>, /srv/toolchains, /home/<user>/sdk: absolute, never
  // ~); /opt is not shown unless named here. Nothing else of the host exists inside a command's
  // sandbox, and in what is shown every git repository, the files a
  // repository's or the runner's configuration names for a password or
  // key or that hold a credential, each folder the seat may not list, and
  // (for an unprivileged seat) each file and folder the seat's user may
  // read and others may not are masked. A folder named here that the seat
  // may not list refuses the seat at start.
  std::vector<std::string> ReadOnlyPaths;
};

template <class Io>
void JSONFields(Io& io, ExecutorConfig& e) {
  io.Field("repoDir", e.RepoDir);
  io.Field("buildTest", e.BuildTest);
  io.Field("baseRef", e.BaseRef);
  io.Field("maxIters", e.MaxIters);
  io.Field("maxTokens", e.MaxTokens);
  io.Field("projects", e.Projects, json::OmitEmpty);
  io.Field("readOnlyPaths", e.ReadOnlyPaths, json::OmitEmpty);
}

// "runner configuration refuses this task": every refusal that blames this
// seat's own configuration wraps it, so the failure carries the class
// "runner_config".
const base::Error& ErrRunnerConfigRefuses();

// The executor settings for one project's tasks, callable without a block
// (then only BaseRef "main" is set). A project entry with an empty repoDir
// fails, wrapping ErrRunnerConfigRefuses.
base::Result<ExecutorConfig> For(const std::optional<ExecutorConfig>& block, std::string_view project);

struct RenderConfig {
  std::string SSHHost;
  std::string SSHUser;
  std::vector<std::string> SSHOpts;
  std::string WorkDir;
  std::vector<std::string> AllowedCmds;
  int64_t TimeoutSec = 0;
  std::string GPULabel;
};

template <class Io>
void JSONFields(Io& io, RenderConfig& r) {
  io.Field("sshHost", r.SSHHost);
  io.Field("sshUser", r.SSHUser, json::OmitEmpty);
  io.Field("sshOpts", r.SSHOpts, json::OmitEmpty);
  io.Field("workDir", r.WorkDir, json::OmitEmpty);
  io.Field("allowedCmds", r.AllowedCmds, json::OmitEmpty);
  io.Field("timeoutSec", r.TimeoutSec, json::OmitEmpty);
  io.Field("gpuLabel", r.GPULabel, json::OmitEmpty);
}

struct SDConfig {
  std::string Endpoint;
  std::string DefaultModel;
  int64_t DefaultSteps = 0;
  std::string DefaultSize;
  bool SharedGPU = false;
};

template <class Io>
void JSONFields(Io& io, SDConfig& s) {
  io.Field("endpoint", s.Endpoint);
  io.Field("defaultModel", s.DefaultModel, json::OmitEmpty);
  io.Field("defaultSteps", s.DefaultSteps, json::OmitEmpty);
  io.Field("defaultSize", s.DefaultSize, json::OmitEmpty);
  io.Field("sharedGPU", s.SharedGPU, json::OmitEmpty);
}

struct TranscriptsConfig {
  std::optional<bool> Enabled;           // absent: enabled
  std::optional<int64_t> RetentionDays;  // absent: 30; 0 or less: never pruned
  std::string Dir;                       // empty: transcripts/ beside the seat's config file
};

template <class Io>
void JSONFields(Io& io, TranscriptsConfig& t) {
  io.Field("enabled", t.Enabled, json::OmitEmpty);
  io.Field("retentionDays", t.RetentionDays, json::OmitEmpty);
  io.Field("dir", t.Dir, json::OmitEmpty);
}

// Pre-review check settings.
struct CheckConfig {
  std::map<std::string, std::string> Toolchains;  // name -> the toolchain's main executable
  std::string Scratch;
  int64_t CPUBudget = 0;
  double MinFreeGB = 0;
  double MaxScratchGB = 0;
  // Read and kept for the files that name it; checks no longer share a
  // build cache between tasks (each task's is in its scratch).
  std::string GoCache;
  std::string ModCache;
  std::map<std::string, std::string> Repos;  // project -> fetch source
  std::string TriageEndpoint;
};

template <class Io>
void JSONFields(Io& io, CheckConfig& c) {
  io.Field("toolchains", c.Toolchains);
  io.Field("scratch", c.Scratch);
  io.Field("cpu_budget", c.CPUBudget, json::OmitEmpty);
  io.Field("min_free_gb", c.MinFreeGB, json::OmitEmpty);
  io.Field("max_scratch_gb", c.MaxScratchGB, json::OmitEmpty);
  io.Field("go_cache", c.GoCache, json::OmitEmpty);
  io.Field("mod_cache", c.ModCache, json::OmitEmpty);
  io.Field("repos", c.Repos, json::OmitEmpty);
  io.Field("triage_endpoint", c.TriageEndpoint, json::OmitEmpty);
}

// Whether a toolchain path names an executable file; nil when it does.
base::Error ToolchainResolves(std::string_view path);
// The shared module cache: the block's mod_cache, else ~/go/pkg/mod.
base::Result<std::string> ModCache(const CheckConfig& check);

// Where a session task's brief goes: a live agent session that the hosting
// process connects in code. No configuration file can supply one.
class SessionTransport {
 public:
  virtual ~SessionTransport() = default;
  // The task the session acknowledged within timeout; none when it did not.
  virtual std::optional<std::string> Ack(const base::Context& ctx, const std::string& task_id,
                                         std::chrono::nanoseconds timeout) = 0;
  // Opens a session; the transport's own set-up, never called by the runner.
  virtual base::Result<> CreateSession(const base::Context& ctx) = 0;
  virtual base::Result<> Deliver(const base::Context& ctx, const std::string& task_id, const std::string& brief) = 0;
};

struct SessionConfig {
  std::shared_ptr<SessionTransport> Transport;
  std::chrono::nanoseconds AckTimeout{0};  // 0: 10 s
};

// A "Transport" member that is not null fails to decode; AckTimeout is in
// nanoseconds.
void ReadJSON(json::ObjectReader& r, SessionConfig& s);
void WriteJSON(json::ObjectWriter& w, const SessionConfig& s);

bool IsNilTransport(const std::shared_ptr<SessionTransport>& transport);

struct Config {
  std::string Coordinator;  // base URL; route paths are appended to it
  std::string Token;        // role runner; empty sends no Authorization
  std::string Name;
  std::string Host;  // when set, the runner starts only on this host
  std::optional<std::vector<std::string>> Capabilities;
  std::vector<std::string> Pipelines;  // empty: an unscoped seat
  std::vector<EndpointConfig> Endpoints;
  int64_t PollIntervalSec = 0;
  int64_t HeartbeatIntervalSec = 0;
  int64_t UpdateCheckIntervalSec = 0;  // negative: no update check
  int64_t UpdatePin = 0;               // 0: no pin
  double FrontierRefInPerMtok = 0;
  double FrontierRefOutPerMtok = 0;
  std::optional<ExecutorConfig> Executor;
  bool ReviewOnly = false;
  std::optional<RenderConfig> Render;
  std::optional<SDConfig> SD;
  std::optional<SessionConfig> Session;
  std::map<std::string, std::string> ModelByType;
  std::optional<bool> AutoDetectModels;  // absent: true
  std::optional<TranscriptsConfig> Transcripts;
  std::optional<CheckConfig> Check;
  // "readOnlyPaths", for a seat without an executor block (inference-only,
  // render-only): the folders (absolute) its reads of what a task names (a
  // context file, a render input by path) may see besides the system's,
  // checked and scanned as executor.readOnlyPaths is. A seat with an
  // executor block names them there; naming them here too is refused.
  std::vector<std::string> ReadOnlyPaths;
  // The uid of another user of this machine who runs the coordinator, kept
  // at join: its loopback port is sent the token (client/peer.h).
  std::optional<int64_t> CoordinatorUid;

  // Set by the hosting program, never read from or written to JSON: where
  // updates come from and the binary the seat runs, as worker metadata
  // reports them.
  std::string UpdateSource;
  std::string UpdateBinary;
  // The file LoadConfig read, never in JSON: context files a task names may
  // not be this one, which holds the seat's token and API keys.
  std::string Path;
  // The wait before the first self-update check, never in JSON; zero means
  // the seat's default (a restarted seat settles first). zelto-runner takes
  // it from ZELTO_SELF_UPDATE_FIRST_WAIT, which its program tests set.
  std::chrono::nanoseconds SelfUpdateFirstWait{0};
};

template <class Io>
void JSONFields(Io& io, Config& c) {
  io.Field("coordinator", c.Coordinator);
  io.Field("token", c.Token);
  io.Field("name", c.Name);
  io.Field("host", c.Host, json::OmitEmpty);
  io.Field("capabilities", c.Capabilities);
  io.Field("pipelines", c.Pipelines, json::OmitEmpty);
  io.Field("endpoints", c.Endpoints);
  io.Field("pollIntervalSec", c.PollIntervalSec);
  io.Field("heartbeatIntervalSec", c.HeartbeatIntervalSec);
  io.Field("updateCheckIntervalSec", c.UpdateCheckIntervalSec, json::OmitEmpty);
  io.Field("updatePin", c.UpdatePin, json::OmitEmpty);
  io.Field("frontierRefInPerMtok", c.FrontierRefInPerMtok);
  io.Field("frontierRefOutPerMtok", c.FrontierRefOutPerMtok);
  io.Field("executor", c.Executor, json::OmitEmpty);
  io.Field("reviewOnly", c.ReviewOnly, json::OmitEmpty);
  io.Field("render", c.Render, json::OmitEmpty);
  io.Field("sd", c.SD, json::OmitEmpty);
  io.Field("session", c.Session, json::OmitEmpty);
  io.Field("modelByType", c.ModelByType, json::OmitEmpty);
  io.Field("autoDetectModels", c.AutoDetectModels, json::OmitEmpty);
  io.Field("transcripts", c.Transcripts, json::OmitEmpty);
  io.Field("check", c.Check, json::OmitEmpty);
  io.Field("readOnlyPaths", c.ReadOnlyPaths, json::OmitEmpty);
  io.Field("coordinatorUid", c.CoordinatorUid, json::OmitEmpty);
}

bool HasUsableSessionTransport(const Config& cfg);
// A session block without a transport, or a declared can-session without a
// usable transport.
base::Error ValidateSessionCapability(const Config& cfg);

// Defaults applied to an exact zero.
inline constexpr int64_t kDefaultPollIntervalSec = 3;
inline constexpr int64_t kDefaultHeartbeatIntervalSec = 30;
inline constexpr int64_t kDefaultUpdateCheckIntervalSec = 86400;
inline constexpr double kDefaultFrontierRefInPerMtok = 3;
inline constexpr double kDefaultFrontierRefOutPerMtok = 15;

// Reads the first JSON value of the file (unknown keys ignored, keys matched
// ignoring case), applies the defaults, normalises the capabilities and
// validates. Refusals: "open config %q: %w", "decode config %q: %w" and
// "config %q: %w".
base::Result<Config> LoadConfig(const std::string& path);

// The capabilities a seat with this declared list and check block
// advertises: each entry trimmed, the empty ones dropped (retired and
// unknown names kept, with a warning), and "can-test" exactly when the check
// block can run checks on this machine, its isolation probed. LoadConfig
// applies it, and so does the command line's runner join.
std::optional<std::vector<std::string>> SeatCapabilities(const std::optional<std::vector<std::string>>& declared,
                                                         const std::optional<CheckConfig>& check);

}  // namespace zk::seat
