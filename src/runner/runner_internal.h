// The seat's record and the steps of its life: construction, start-up,
// heartbeat, claim loop and reclaim; local model detection; context sizes
// and GPU arbitration; fail classes; routing and inference tasks; model
// selection and providers; spend and diagnostic rows; transcripts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "client/client.h"
#include "llm/llm.h"
#include "playbook/playbook.h"
#include "runner/accel.h"
#include "runner/rolewake.h"
#include "runner/runner.h"
#include "seat/config.h"
#include "wire/files.h"
#include "wire/task.h"

namespace zk::executor {
struct ProgressReport;
}  // namespace zk::executor

namespace zk::runner {

// The file a seat's advice names: the configuration it was loaded from,
// else zelto-work's ~/.zelto/work.json.
std::string seatConfigFile(const seat::Config& cfg);
// The configured capabilities the runner does not offer, each with why.
std::vector<std::pair<std::string, std::string>> droppedCapabilities(const seat::Config& cfg);

using base::Error;
using base::Result;

// Registration retries start at 2 s and double up to a minute: a restarting
// coordinator is found within seconds, a long outage costs one try a minute.
inline constexpr std::chrono::seconds kRegisterBackoffInit{2};
inline constexpr std::chrono::seconds kRegisterBackoffMax{60};

// A task's final report (its completion, failure or check report) that the
// coordinator could not take, for want of an answer or with a 5xx, is sent
// again with back-off (1 s doubling to 30 s) for 5 minutes: a coordinator
// restarting onto a new build, or a database locked for a moment, answers
// again well within that, while the work behind the report (a pushed
// branch, a verdict on a head) is still current. Past it the report is
// dropped and the task handed back to the queue once the coordinator
// answers, so that another run does the work afresh instead of the claim
// waiting for the stall sweep.
inline constexpr std::chrono::minutes kReportRetryBound{5};
inline constexpr std::chrono::seconds kReportBackoffInit{1};
inline constexpr std::chrono::seconds kReportBackoffMax{30};

// The local inference probe: an Ollama that does not list its models within
// 4 s is taken as down (the client's 5 s only bounds a stuck exchange).
inline constexpr std::chrono::seconds kProbeDeadline{4};
inline constexpr std::chrono::milliseconds kProbeClientTimeout{5000};

// "claimed task was not re-delivered after a runner restart".
const Error& errSessionNotRedelivered();

// What the ledger books for one endpoint.
struct endpointCost {
  double CostInPerMtok = 0;
  double CostOutPerMtok = 0;
  bool Local = false;
};

// clang-format off
enum route : int {
  routeInference = 0,
  routeRender = 1,
  routeExecute = 2,
  routeReview = 3,
  routeImage = 4,
  routeSession = 5,
  routeCheck = 6,
};
// clang-format on

struct reviewRun;
struct executeOutcome;

// Milliseconds since start: a stage's diagnostic duration.
inline int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

struct reviewModel {
  std::string model;
  seat::EndpointConfig endpoint;
  Error err;
};

// A restarted seat looks for a newer build only after it settled: 30 s after
// start, then once each interval.
inline constexpr std::chrono::seconds kSelfUpdateFirstWait{30};

// One self-update check's decision. Build is the build the download must
// report itself as.
struct selfUpdatePlan {
  bool Apply = false;
  std::string URL;
  std::string SHA256;
  std::string Note;
  int64_t Build = 0;
};

struct Runner {
  seat::Config cfg;
  std::unique_ptr<::zk::client::Client> client;
  std::shared_ptr<llm::Provider> provider;           // none without endpoints
  std::optional<seat::EndpointConfig> baseEndpoint;  // a copy of the first endpoint
  std::string workerID;
  std::string endpointID;
  std::vector<std::string> endpointIDs;
  std::string renderEndpointID;
  std::map<std::string, std::string> modelEndpointID;
  std::map<std::string, endpointCost> endpointCosts;
  std::set<std::string> availModels;
  std::map<std::string, seat::EndpointConfig> detectedBy;  // trimmed lower-case name -> the endpoint that found it
  std::mutex provMu;                                       // taken before calibMu, never after
  std::map<std::string, std::shared_ptr<llm::Provider>> provCache;
  AccelInfo accel;
  std::string calibPath;  // "" without a home directory
  std::mutex calibMu;
  std::map<std::string, int64_t> calib;
  std::atomic<bool> busy{false};
  // Set while the claim loop holds off because local inference is down, so
  // that the heartbeat does not report the seat as idle meanwhile.
  std::atomic<bool> paused{false};
  // A coordinator without a playbook directory answers every retrieval so:
  // said once, not as a failure of every task.
  std::atomic<bool> playbookOffSaid{false};
  std::chrono::nanoseconds registerBackoffInit{0};
  std::chrono::nanoseconds registerBackoffMax{0};
  // The final report's retries; tests shorten them.
  std::chrono::nanoseconds reportRetryBound{kReportRetryBound};
  std::chrono::nanoseconds reportBackoffInit{kReportBackoffInit};
  std::chrono::nanoseconds reportBackoffMax{kReportBackoffMax};
  // The configuration's intervals, kept apart so that a test can shorten them.
  std::chrono::nanoseconds pollInterval{0};
  std::chrono::nanoseconds heartbeatInterval{0};
  std::shared_ptr<const RoleWake> wake;
  // Background work a stage hands off (a session's acknowledgement): joined
  // when Run ends, or with the seat.
  base::Group background;

  // ---- start-up ----
  Error checkHost() const;
  // The worker id; retries transient failures with the capped back-off for
  // as long as ctx lasts.
  Result<std::string> registerWithRetry(const base::Context& ctx);
  // The capabilities registration sends, in order, without repeats.
  std::vector<std::string> effectiveCaps(const base::Context& ctx) const;
  std::map<std::string, std::string> registrationMetadata() const;
  // The configured endpoints, in order; fills endpointID, endpointIDs and
  // endpointCosts.
  Error registerEndpoints(const base::Context& ctx);
  void convergeRoleWake() const;

  // ---- running ----
  Error heartbeatTick(const base::Context& ctx);
  // "working" while a task runs, "paused" while claims are held off, else
  // "idle".
  std::string heartbeatStatus() const;
  void claimLoop(const base::Context& ctx);
  void reclaimOwnTasks(const base::Context& ctx);
  // One task under busy, with the "working" and "idle" beats around it;
  // prefix starts their failure lines ("" or "reclaim ").
  void runTask(const base::Context& ctx, const wire::Task& task, std::string_view prefix);
  std::vector<std::string> localOllamaURLs() const;
  bool inferenceBackendHealthy(const base::Context& ctx) const;
  void setEndpointsAvailable(const base::Context& ctx, bool available);

  // ---- routing ----
  route routeOf(const wire::Task& task) const;
  // Runs the task to its end and reports it; never fails.
  void handle(const base::Context& ctx, const wire::Task& task);
  // false for inference, which handle answers itself.
  bool dispatchRoute(const base::Context& ctx, route rt, const wire::Task& task);
  // Why this seat is not configured for the task's kind; nil when it is.
  Error configRefusal(const wire::Task& task) const;
  void reportFail(const base::Context& ctx, const std::string& task_id, const Error& err);
  // Sends a task's final report through post; what names it in the log. A
  // post the coordinator could not take is sent again with back-off for
  // reportRetryBound; past it the task is released as soon as the
  // coordinator answers, and the report's error comes back saying so. A
  // refusal (a 4xx) comes back at once. Every wait ends with ctx.
  Result<> postFinalReport(const base::Context& ctx, const std::string& task_id, std::string_view what,
                           const std::function<Result<>()>& post);
  // The playbook for the task at stage; none (logged) when it cannot be had.
  std::optional<playbook::Result> stageReadingList(const base::Context& ctx, const wire::Task& task,
                                                   const std::string& stage);
  // The reading list, the brief, then each context item.
  std::string buildPrompt(const std::optional<playbook::Result>& list, const wire::Task& task) const;

  // ---- the stages of the other routes ----
  void handleRender(const base::Context& ctx, const wire::Task& task);
  void handleExecute(const base::Context& ctx, const wire::Task& task);
  // The pipeline's execute settings for the task; none (logged) when it is
  // in no pipeline or the lookup failed.
  std::optional<config::ExecuteConfig> executePipeline(const base::Context& ctx, const wire::Task& task);
  // Logs each turn, beats the heartbeat with it, and calls cancel when the
  // operator cancelled the task.
  std::function<void(const executor::ProgressReport&)> executeProgress(const base::Context& ctx, const wire::Task& task,
                                                                       base::CancelFunc cancel);
  // Reports the attempt's outcome (err, else committed, else the
  // continuation's verdict) with its diagnostic and ledger rows.
  void reportExecuteOutcome(const base::Context& ctx, const wire::Task& task, const std::string& model,
                            llm::Provider* provider, std::chrono::steady_clock::time_point started,
                            const executeOutcome& out, const Error& err);
  void handleReview(const base::Context& ctx, const wire::Task& task);
  // The review's end when an operator cancelled it: no verdict is recorded.
  void abortCancelledReview(const base::Context& ctx, const wire::Task& task, const std::string& model,
                            std::chrono::steady_clock::time_point start);
  // The executor settings the review reads its checkout and base from.
  Result<seat::ExecutorConfig> reviewExecutor(const base::Context& ctx, const wire::Task& task);
  // Reports a review that failed at err_class.
  void failReview(const base::Context& ctx, const wire::Task& task, const std::string& model,
                  std::chrono::steady_clock::time_point start, const std::string& err_class, const std::string& detail,
                  const Error& err);
  // The review proper: the branch's head and diff, the model's verdict, the
  // report. Reports everything itself.
  void reviewBranch(const reviewRun& run, const std::string& repo_dir, const std::string& branch,
                    const std::string& base_ref);
  void handleImage(const base::Context& ctx, const wire::Task& task);
  void handleSession(const base::Context& ctx, const wire::Task& task);
  void handleCheck(const base::Context& ctx, const wire::Task& task);

  // ---- model selection and providers ----
  // (model, source label); ("", "") when nothing picks one.
  std::pair<std::string, std::string> pickedModelFrom(const wire::Task& task) const;
  // "" only without a base endpoint.
  std::string selectModelFor(const wire::Task& task) const;
  std::string keepCloudNamesOffLocalEndpoints(const wire::Task& task, const std::string& model) const;
  std::optional<seat::EndpointConfig> endpointServing(const std::string& model) const;
  // The position in the configured list of the endpoint endpointServing
  // finds; none when it finds none.
  std::optional<size_t> endpointIndexServing(const std::string& model) const;
  // The review's model and the endpoint serving it. An unserved pin keeps
  // its name, without an endpoint, beside an error wrapping the
  // configuration refusal, which the review stage acts on late.
  reviewModel selectReviewModel(const wire::Task& task) const;
  Result<std::shared_ptr<llm::Provider>> providerForModel(const std::string& model);
  Result<std::shared_ptr<llm::Provider>> buildProvider(const seat::EndpointConfig& e, const std::string& model);

  // ---- spend and diagnostics ----
  void ledgerTokens(const base::Context& ctx, const std::string& task_id, const std::string& endpoint_id,
                    int64_t tokens_in, int64_t tokens_out, const std::string& stage);
  // One row per endpoint that served the stage's calls through provider.
  void ledgerServed(const base::Context& ctx, const std::string& task_id, llm::Provider* provider,
                    const std::string& model, int64_t tokens_in, int64_t tokens_out, const std::string& stage);
  // The registered id of the endpoint a model is sent to: its detected
  // model's own record, else the configured endpoint that serves it, else
  // the first endpoint.
  std::string endpointForModel(const std::string& model) const;
  // "" when index names no registered endpoint.
  std::string servingEndpointID(const std::string& model, int64_t index) const;
  void appendDiag(const base::Context& ctx, const wire::DiagEntry& row);
  void emitDiagOK(const base::Context& ctx, const wire::Task& task, const std::string& model, int64_t dur_ms,
                  int64_t tokens_in, int64_t tokens_out, const std::string& stage);
  void emitDiagFail(const base::Context& ctx, const wire::Task& task, const std::string& model, int64_t dur_ms,
                    const std::string& err_class, const std::string& detail);
  void emitReviewOK(const base::Context& ctx, const wire::Task& task, const std::string& model, int64_t dur_ms,
                    int64_t tokens_in, int64_t tokens_out);
  void emitReviewFail(const base::Context& ctx, const wire::Task& task, const std::string& model, int64_t dur_ms,
                      const std::string& err_class, const std::string& detail);

  // ---- transcripts ----
  // Writes the conversation (when there is one), then prunes; failures are
  // only logged.
  void persistTranscript(const std::string& task_id, const std::string& stage,
                         const std::vector<llm::Message>& messages) const;
  void pruneTranscriptsIfEnabled() const;

  // ---- hooks for the parts still to come ----
  // Starts selfUpdateLoop in the seat's group.
  void startSelfUpdate(base::Group& group);

  // ---- image and render targets ----
  // The image target's model capabilities, asked for within 10 s.
  std::vector<std::string> imageModelCaps(const base::Context& ctx) const;
  // The render host's endpoint id; "" (logged) when it cannot be registered.
  std::string registerRenderEndpoint(const base::Context& ctx, const std::string& machine);

  // ---- self-update ----
  // The wait before the first check, where the running executable is and
  // its build, and how the process ends after a replacement: tests set them.
  std::chrono::nanoseconds selfUpdateFirstWait{kSelfUpdateFirstWait};
  std::function<Result<std::string>()> locateExecutable;  // unset: base::Executable
  std::function<int64_t()> localBuild;                    // unset: version::Build
  std::function<void()> exitAfterReplace;                 // unset: flush stdio and _exit(0)
  void selfUpdateLoop(const base::Context& ctx);
  void checkSelfUpdate(const base::Context& ctx);
  using logFunc = std::function<void(const std::string&)>;
  bool selfUpdateOnce(const base::Context& ctx, const std::string& exe, int64_t local, const logFunc& logf);
  selfUpdatePlan planSelfUpdate(const base::Context& ctx, int64_t local, int64_t pin);
  Error downloadAndInstall(const base::Context& ctx, const std::string& url, const std::string& exe,
                           const std::string& sha256, int64_t build, const std::string& tmp, const std::string& token);

  // ---- detection ----
  Error registerDetectedModels(const base::Context& ctx, const std::string& machine);

  // ---- context sizes ----
  // 0 lets the server choose.
  int64_t numCtxFor(const std::string& model);
  void arbitrateGPU(const base::Context& ctx, const wire::Task& task) const;
};

// The back-off after delay: doubled, at most cap.
std::chrono::nanoseconds nextBackoffDelay(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap);

// The lowest tier among the configured endpoints, 0 without any.
int64_t guaranteedTier(const seat::Config& cfg);
// The configuration's host, else its name.
std::string machineName(const seat::Config& cfg);

// Whether the task's required capabilities hold cap (compared exactly).
bool taskRequires(const wire::Task& t, std::string_view cap);

// ---- prompts ----

// The reading-list block every model-using stage puts before its brief.
std::string renderReadingList(const playbook::Result& list);

// The largest context file a prompt takes.
inline constexpr int64_t kMaxContextFileBytes = int64_t{16} << 20;

// The content of a context file a task names, read only when its real path
// (links resolved) is a regular file of at most 16 MiB that is not the
// seat's configuration file (cfg.Path), not inside a hidden entry of the
// home directory (~/.zelto, ~/.ssh, ...) and not under /proc, /sys or /dev:
// a task's creator must not be able to send this machine's keys to a model
// and read them back. A refusal's text begins "refused: ".
Result<std::string> readContextFile(const seat::Config& cfg, std::string_view item);
// The real path of a local file that readContextFile's rules let leave this
// machine (a regular file of any size); otherwise its refusal.
Result<std::string> vettedLocalFile(const seat::Config& cfg, std::string_view path);

// ---- transcripts ----

// The file written: dir/<task>/<stage>-attempt<n>.jsonl, n the next free
// number.
Result<std::string> writeTranscript(const std::string& dir, const std::string& task_id, const std::string& stage,
                                    const std::vector<llm::Message>& messages);
// One JSON line per message on fd (the file at path), through a 4096-byte
// buffer.
Error writeMessages(int fd, const std::string& path, const std::vector<llm::Message>& messages);
// One more than the largest attempt of stage in task_dir, 1 when none.
Result<int64_t> nextAttempt(const std::string& task_dir, const std::string& stage);
// Removes the .jsonl files last changed before now - retention_days, and the
// task directories they leave empty; every failure joined, one a line.
Error pruneTranscripts(const std::string& dir, int64_t retention_days, std::chrono::system_clock::time_point now);
// Made with its parents at 0700, and set to 0700 when it already was there.
Error ensurePrivateDir(const std::string& dir);

// Whether work sent to e stays on this machine.
bool isLocalEndpoint(const seat::EndpointConfig& e);
// "push", "claim", "runner_config", "limit", "provider" or "" by the error's
// identity, never its text.
std::string failClassOf(const Error& err);
bool providerOutageByIdentity(const Error& err);

// Whether the Ollama server at url lists its models (200) within the probe's
// deadline.
bool endpointReachable(const base::Context& ctx, const std::string& url);

// url without trailing "/".
std::string trimSlashes(std::string_view url);

// ---- accelerator and weight sizes ----

AccelInfo detectCPU(const AccelSources& sources);
// What NewRunner and the memory budget detect with; tests swap it.
extern std::function<AccelInfo()> accelDetector;

void recordOllamaSize(const std::string& base_url, const std::string& model, uint64_t size);
// 0 when unknown; an untagged name also finds its ":latest" entry.
uint64_t lookupOllamaSize(const std::string& base_url, const std::string& model);

// ---- calibration ----

// "%s@%s:%dMiB": model, kind and total memory in MiB.
std::string calibKey(const std::string& model, const AccelInfo& accel);
// The sizes a GPU calibration tries for that much free memory.
std::vector<int64_t> calibLadder(uint64_t free_bytes);
// The CPU formula's context size.
int64_t cpuNumCtx(uint64_t free_bytes, uint64_t weight_bytes);
struct probeOutcome {
  bool OnGPU = false;
  int64_t LatencyMs = 0;
  Error Err;
};
probeOutcome probeLoad(const base::Context& ctx, const std::string& base_url, const std::string& model,
                       int64_t num_ctx);
Result<bool> modelFullyOnGPU(const base::Context& ctx, const std::string& base_url, const std::string& model);
// The positive value stored under key, else 0.
int64_t readCalibration(const std::string& path, const std::string& key);
// Sets key in the file; a failure is ignored.
void storeCalibration(const std::string& path, const std::string& key, int64_t value);
// "[{4096 true 812} {8192 false 1630}]".
std::string probesText(const std::vector<ProbeResult>& probes);
int64_t nowMs();

// ---- detection ----

struct ollamaTags {
  std::vector<std::string> Names;
  std::map<std::string, std::string> Family;
  std::map<std::string, std::string> Remote;
};
Result<ollamaTags> detectOllamaTags(const base::Context& ctx, const std::string& base_url);

// The show probe's 2 s of its own.
inline constexpr std::chrono::seconds kShowTimeout{2};

struct showAnswer {
  std::vector<std::string> Capabilities;
  bool Present = false;
  bool TimedOut = false;
  std::string Remote;
};
showAnswer ollamaShowCapabilities(const base::Context& ctx, const std::string& base_url, const std::string& model);

std::string remoteModelReason(std::string_view model, std::string_view marker);
std::pair<std::string, std::string> splitModelTag(std::string_view name);

struct classified {
  std::vector<std::string> Verified;
  std::vector<std::string> Unverified;
  std::vector<std::string> Rejected;
};
// config_file is the seat's configuration as advice names it.
inline constexpr std::string_view kWorkConfigFile = "~/.zelto/work.json";
classified chatCapableModels(const base::Context& ctx, const std::string& base_url, const ollamaTags& tags,
                             std::string_view config_file = kWorkConfigFile);
std::vector<std::string> usableModels(const std::string& base_url, const classified& c,
                                      std::string_view config_file = kWorkConfigFile);

// The configuration with the first endpoint's model picked when it names
// none; cfg itself is never changed.
Result<seat::Config> resolveAutoDetectedModel(const seat::Config& cfg);
// (model, reason).
Result<std::pair<std::string, std::string>> pickDetectedModel(const std::string& base_url,
                                                              const std::vector<std::string>& names,
                                                              std::string_view config_file = kWorkConfigFile);

// (free bytes, total bytes) of the memory a model may load into.
using memBudgetFunc = std::pair<uint64_t, uint64_t> (*)();
std::pair<uint64_t, uint64_t> defaultMemBudget();
extern memBudgetFunc memBudget;

}  // namespace zk::runner
