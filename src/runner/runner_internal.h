// The seat and its parts: its identity (configuration and registration),
// its model endpoints (selection, providers, context sizes, GPU
// arbitration), its records (spend and diagnostic rows, transcripts), its
// stages' road (routing, the final report, inference; each other stage is a
// class of its own in its *_internal.h), its claim loop (heartbeat, claims,
// reclaim) and its self-update.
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
#include "runner/detect_internal.h"
#include "runner/records_internal.h"
#include "runner/rolewake.h"
#include "runner/runner.h"
#include "seat/config.h"
#include "wire/files.h"
#include "wire/task.h"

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

// A clean stop tells the coordinator the seat is going, so that it reads
// offline at once; a coordinator that does not answer within 5 s learns it
// from the stale sweep instead, and the stop is not held up longer.
inline constexpr std::chrono::seconds kStopNoticeDeadline{5};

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

// One self-update check's decision: the served executable (Pin 0) or the
// held build Pin. Build is the build the download must report itself as.
struct selfUpdatePlan {
  bool Apply = false;
  int64_t Pin = 0;
  std::string SHA256;
  std::string Note;
  int64_t Build = 0;
};

// ---- the seat's parts ----
// Each part guards its own state. Runner owns them, made in the order
// declared; a part refers only to parts made before it, except that the
// identity's registration calls the endpoints part it is handed.
// "Start-up" is NewRunner, then Run until it starts the seat's threads,
// which see what it set. A setter named ...ForTest stands in for start-up in
// a test, before the seat runs; no other file calls one.

class modelEndpoints;
namespace testing {
struct partsAccess;
}  // namespace testing

// The seat's configuration and what registration gave it: the worker id and
// the registered endpoint ids.
class seatIdentity {
 public:
  explicit seatIdentity(seat::Config cfg);

  const seat::Config& cfg() const { return cfg_; }
  ::zk::client::Client& client() const { return *client_; }
  // "" before registration. A copy: a thread other than Run's may ask while
  // Run registers.
  std::string workerID() const;
  void setWorkerID(std::string id);
  // The first configured endpoint's id; "" before registration.
  const std::string& endpointID() const { return endpointID_; }
  void setEndpointIDForTest(std::string id) { endpointID_ = std::move(id); }
  // Every configured endpoint's id, in the configured order.
  const std::vector<std::string>& endpointIDs() const { return endpointIDs_; }
  void setEndpointIDsForTest(std::vector<std::string> ids) { endpointIDs_ = std::move(ids); }
  const std::string& renderEndpointID() const { return renderEndpointID_; }
  void setRenderEndpointID(std::string id) { renderEndpointID_ = std::move(id); }
  // The registration's back-off.
  void setRegisterBackoffInitForTest(std::chrono::nanoseconds d) { registerBackoffInit_ = d; }
  void setRegisterBackoffMaxForTest(std::chrono::nanoseconds d) { registerBackoffMax_ = d; }
  void setRoleWakeForTest(std::shared_ptr<const RoleWake> wake) { wake_ = std::move(wake); }

  Error checkHost() const;
  // The worker id; retries transient failures with the capped back-off for
  // as long as ctx lasts.
  Result<std::string> registerWithRetry(const base::Context& ctx) const;
  // The capabilities registration sends, in order, without repeats.
  std::vector<std::string> effectiveCaps(const base::Context& ctx) const;
  // The image target's model capabilities, asked for within 10 s.
  std::vector<std::string> imageModelCaps(const base::Context& ctx) const;
  std::map<std::string, std::string> registrationMetadata() const;
  // The configured endpoints, in order, sized and priced by models; fills
  // endpointID and endpointIDs.
  base::Result<> registerEndpoints(const base::Context& ctx, modelEndpoints& models);
  // The render host's endpoint id; "" (logged) when it cannot be registered.
  std::string registerRenderEndpoint(const base::Context& ctx, const std::string& machine) const;
  void convergeRoleWake() const;

 private:
  // Set when made, read-only after.
  const seat::Config cfg_;
  const std::unique_ptr<::zk::client::Client> client_;

  // Set during start-up, read-only after.
  std::string endpointID_;
  std::vector<std::string> endpointIDs_;
  std::string renderEndpointID_;
  std::chrono::nanoseconds registerBackoffInit_{kRegisterBackoffInit};
  std::chrono::nanoseconds registerBackoffMax_{kRegisterBackoffMax};
  std::shared_ptr<const RoleWake> wake_;

  // Guards workerID_, which Run sets at registration while another thread
  // (a test, a program embedding the seat) may already read it.
  mutable std::mutex mu_;
  std::string workerID_;
};

// The context size each model gets on this machine: the endpoint's own, else
// one calibrated once per model and kept (on disk, for a GPU). It reaches no
// other part, so its lock is only ever the inner one.
class contextSizes {
 public:
  // base is the seat's first endpoint; path "" keeps nothing on disk.
  contextSizes(std::optional<seat::EndpointConfig> base, AccelInfo accel, std::string path, std::string config_file);

  // 0 lets the server choose.
  int64_t numCtxFor(const std::string& model);
  // The size already decided for model, if any.
  std::optional<int64_t> known(const std::string& model) const;
  // Where GPU calibrations are kept; "" without a home directory.
  const std::string& path() const { return path_; }

 private:
  // Set when made, read-only after.
  const std::optional<seat::EndpointConfig> base_;
  const AccelInfo accel_;
  const std::string path_;
  const std::string configFile_;

  // Guards sizes_, and is held through a calibration, so that two stages
  // never calibrate one model at once.
  mutable std::mutex mu_;
  std::map<std::string, int64_t> sizes_;
};

// The seat's model endpoints: which model a task runs on, the provider that
// talks to it and the context it gets, what detection found, and which
// registered endpoint a model's spend is booked on.
class modelEndpoints {
 public:
  explicit modelEndpoints(const seatIdentity& id);

  // ---- start-up ----
  // The base endpoint's provider; none without endpoints.
  base::Result<> buildBaseProvider();
  base::Result<> registerDetectedModels(const base::Context& ctx, const std::string& machine);
  // What start-up records.
  void setProviderForTest(std::shared_ptr<llm::Provider> p) { provider_ = std::move(p); }
  void setAvailModelsForTest(std::set<std::string> models) { availModels_ = std::move(models); }
  void setDetectedByForTest(const std::string& key, seat::EndpointConfig e) { detectedBy_[key] = std::move(e); }
  void setModelEndpointIDForTest(std::map<std::string, std::string> ids) { modelEndpointID_ = std::move(ids); }
  void setModelEndpointIDForTest(const std::string& model, std::string id) { modelEndpointID_[model] = std::move(id); }
  void setEndpointCostsForTest(std::map<std::string, endpointCost> costs) { endpointCosts_ = std::move(costs); }
  void setEndpointCost(const std::string& id, endpointCost cost) { endpointCosts_[id] = cost; }

  // ---- what start-up found ----
  const std::shared_ptr<llm::Provider>& provider() const { return provider_; }
  // A copy of the first endpoint.
  const std::optional<seat::EndpointConfig>& baseEndpoint() const { return baseEndpoint_; }
  // The models detection found usable.
  const std::set<std::string>& availModels() const { return availModels_; }
  // Trimmed lower-case name -> the endpoint that found it.
  const std::map<std::string, seat::EndpointConfig>& detectedBy() const { return detectedBy_; }
  // A detected model -> its registered endpoint id.
  const std::map<std::string, std::string>& modelEndpointID() const { return modelEndpointID_; }
  // A registered endpoint id -> what the ledger books for it.
  const std::map<std::string, endpointCost>& endpointCosts() const { return endpointCosts_; }
  const contextSizes& sizes() const { return sizes_; }

  // ---- what the stages ask ----
  int64_t numCtxFor(const std::string& model) { return sizes_.numCtxFor(model); }
  // "" only without a base endpoint.
  std::string selectModelFor(const wire::Task& task) const;
  // The review's model and the endpoint serving it. An unserved pin keeps
  // its name, without an endpoint, beside an error wrapping the
  // configuration refusal, which the review stage acts on late.
  reviewModel selectReviewModel(const wire::Task& task) const;
  Result<std::shared_ptr<llm::Provider>> providerForModel(const std::string& model);
  // One endpoint's provider for model; a fallback provider's way to the
  // endpoints after its first.
  Result<std::shared_ptr<llm::Provider>> buildProvider(const seat::EndpointConfig& e, const std::string& model);
  // The registered id of the endpoint a model is sent to: its detected
  // model's own record, else the configured endpoint that serves it, else
  // the first endpoint.
  std::string endpointForModel(const std::string& model) const;
  // "" when index names no registered endpoint.
  std::string servingEndpointID(const std::string& model, int64_t index) const;
  void arbitrateGPU(const base::Context& ctx, const wire::Task& task) const;

 private:
  friend struct testing::partsAccess;

  // (model, source label); ("", "") when nothing picks one.
  std::pair<std::string, std::string> pickedModelFrom(const wire::Task& task) const;
  std::string keepCloudNamesOffLocalEndpoints(const wire::Task& task, const std::string& model) const;
  std::optional<seat::EndpointConfig> endpointServing(const std::string& model) const;
  // The position in the configured list of the endpoint endpointServing
  // finds; none when it finds none.
  std::optional<size_t> endpointIndexServing(const std::string& model) const;
  // The provider providerForModel made for key, else nullptr.
  std::shared_ptr<llm::Provider> cachedProvider(const std::string& key);
  // Whether providerForModel has kept none.
  bool noCachedProvider();

  // Set when made, read-only after.
  const seatIdentity& id_;
  const seat::Config& cfg_;
  const std::optional<seat::EndpointConfig> baseEndpoint_;

  // Set during start-up, read-only after.
  std::shared_ptr<llm::Provider> provider_;
  std::set<std::string> availModels_;
  std::map<std::string, seat::EndpointConfig> detectedBy_;
  std::map<std::string, std::string> modelEndpointID_;
  std::map<std::string, endpointCost> endpointCosts_;

  // Has its own lock.
  contextSizes sizes_;

  // Guards provCache_: providers made on their first use. The sizes' lock
  // may be taken inside this one; contextSizes never calls back here, so
  // never the reverse.
  std::mutex provMu_;
  std::map<std::string, std::shared_ptr<llm::Provider>> provCache_;
};

// The road a claimed task takes: the stage its kind routes to, the
// inference tasks it answers itself, and what every stage shares (the final
// report and its retries, the reading list and the prompt).
class taskStages {
 public:
  taskStages(const seatIdentity& id, modelEndpoints& models, const stageRecords& records);

  // The final report's retries.
  void setReportRetryBoundForTest(std::chrono::nanoseconds d) { reportRetryBound_ = d; }
  void setReportBackoffInitForTest(std::chrono::nanoseconds d) { reportBackoffInit_ = d; }
  void setReportBackoffMaxForTest(std::chrono::nanoseconds d) { reportBackoffMax_ = d; }

  // The parts the stages are made from.
  const seatIdentity& id() const { return id_; }
  modelEndpoints& models() const { return models_; }
  const stageRecords& records() const { return records_; }
  // Has its own lock. Background work a stage hands off (a session's
  // acknowledgement): joined when Run ends, or with the seat.
  base::Group& background() { return background_; }

  route routeOf(const wire::Task& task) const;
  // Runs the task to its end and reports it; never fails.
  void handle(const base::Context& ctx, const wire::Task& task);
  // Runs the task on rt's stage; false for inference, which handle answers
  // itself.
  bool dispatchRoute(const base::Context& ctx, route rt, const wire::Task& task);
  void reportFail(const base::Context& ctx, const std::string& task_id, const Error& err);
  // Sends a task's final report through post; what names it in the log. A
  // post the coordinator could not take is sent again with back-off for
  // reportRetryBound_; past it the task is released as soon as the
  // coordinator answers, and the report's error comes back saying so. A
  // refusal (a 4xx) comes back at once. Every wait ends with ctx.
  Result<> postFinalReport(const base::Context& ctx, const std::string& task_id, std::string_view what,
                           const std::function<Result<>()>& post);
  // The playbook for the task at stage; none (logged) when it cannot be had.
  std::optional<playbook::Result> stageReadingList(const base::Context& ctx, const wire::Task& task,
                                                   const std::string& stage);
  // The reading list, the brief, then each context item.
  std::string buildPrompt(const std::optional<playbook::Result>& list, const wire::Task& task) const;
  // Joins what the stages handed off.
  void stopBackground() { background_.Stop(); }

 private:
  // Why this seat is not configured for the task's kind; nil when it is.
  Error configRefusal(const wire::Task& task) const;

  // Set when made, read-only after.
  const seatIdentity& id_;
  modelEndpoints& models_;
  const stageRecords& records_;
  const seat::Config& cfg_;
  ::zk::client::Client* const client_;

  // Set during start-up, read-only after.
  std::chrono::nanoseconds reportRetryBound_{kReportRetryBound};
  std::chrono::nanoseconds reportBackoffInit_{kReportBackoffInit};
  std::chrono::nanoseconds reportBackoffMax_{kReportBackoffMax};

  // Atomic: any stage may set it. A coordinator without a playbook directory
  // answers every retrieval so: said once, not as a failure of every task.
  std::atomic<bool> playbookOffSaid_{false};
  base::Group background_;
};

// The heartbeat and the claim loop: one task at a time, held off while
// local inference is down.
class claimLoop {
 public:
  claimLoop(const seatIdentity& id, const modelEndpoints& models, taskStages& stages);

  // The configuration's intervals.
  std::chrono::nanoseconds heartbeatInterval() const { return heartbeatInterval_; }
  void setHeartbeatIntervalForTest(std::chrono::nanoseconds d) { heartbeatInterval_ = d; }
  void setPollIntervalForTest(std::chrono::nanoseconds d) { pollInterval_ = d; }
  bool busy() const { return busy_.load(); }
  bool paused() const { return paused_.load(); }
  // What the loop itself sets.
  void setBusyForTest(bool b) { busy_.store(b); }
  void setPausedForTest(bool p) { paused_.store(p); }

  base::Result<> heartbeatTick(const base::Context& ctx);
  // Claims and runs tasks until ctx ends.
  void run(const base::Context& ctx);
  void reclaimOwnTasks(const base::Context& ctx);
  bool coordinatorUnreachable() const { return unreachable_.load(); }

 private:
  friend struct testing::partsAccess;

  // "working" while a task runs, "paused" while claims are held off, else
  // "idle".
  std::string heartbeatStatus() const;
  // One task under busy, with the "working" and "idle" beats around it;
  // prefix starts their failure lines ("" or "reclaim ").
  void runTask(const base::Context& ctx, const wire::Task& task, std::string_view prefix);
  std::vector<std::string> localOllamaURLs() const;
  bool inferenceBackendHealthy(const base::Context& ctx) const;
  void setEndpointsAvailable(const base::Context& ctx, bool available);
  // Whether err is the coordinator not answering, said once per outage: the
  // first such error logs what (as "<what>: <error>") and that the seat keeps
  // trying; later ones until an answer are silent. Any other error is logged
  // as "<what>: <error>" each time. Returns whether the error was logged.
  bool noteCoordinatorFailure(const base::Context& ctx, std::string_view what, const Error& err);
  // An answer from the coordinator: after an outage, says it is back.
  void noteCoordinatorAnswered();

  // Set when made, read-only after.
  const seatIdentity& id_;
  const modelEndpoints& models_;
  taskStages& stages_;
  const seat::Config& cfg_;
  ::zk::client::Client* const client_;

  // Set during start-up, read-only after.
  std::chrono::nanoseconds pollInterval_;
  std::chrono::nanoseconds heartbeatInterval_;

  // Atomics, shared by the heartbeat and the claim loop.
  std::atomic<bool> busy_{false};
  // Set while the claim loop holds off because local inference is down, so
  // that the heartbeat does not report the seat as idle meanwhile.
  std::atomic<bool> paused_{false};
  // Set from the first failure to reach the coordinator to its next answer,
  // so an outage is said once.
  std::atomic<bool> unreachable_{false};
  std::atomic<int64_t> unreachableSince_{0};  // steady-clock ticks
};

// The seat's self-update: the executable kept at the build the coordinator
// serves, or at the pinned one.
class selfUpdater {
 public:
  explicit selfUpdater(const seatIdentity& id);

  // The wait before the first check, where the running executable is and
  // its build, and how the process ends after a replacement.
  void setFirstWaitForTest(std::chrono::nanoseconds d) { firstWait_ = d; }
  void setLocateExecutableForTest(std::function<Result<std::string>()> f) { locateExecutable_ = std::move(f); }
  void setLocalBuildForTest(std::function<int64_t()> f) { localBuild_ = std::move(f); }
  void setExitAfterReplaceForTest(std::function<void()> f) { exitAfterReplace_ = std::move(f); }

  // Starts loop in the seat's group.
  void start(base::Group& group);
  using logFunc = std::function<void(const std::string&)>;

 private:
  friend struct testing::partsAccess;

  void loop(const base::Context& ctx);
  void check(const base::Context& ctx);
  bool once(const base::Context& ctx, const std::string& exe, int64_t local, const logFunc& logf);
  selfUpdatePlan planUpdate(const base::Context& ctx, int64_t local, int64_t pin);
  base::Result<> downloadAndInstall(const base::Context& ctx, int64_t pin, const std::string& exe,
                                    const std::string& sha256, int64_t build, const std::string& tmp);

  // Set when made, read-only after.
  const seat::Config& cfg_;
  ::zk::client::Client* const client_;

  // Set during start-up, read-only after.
  std::chrono::nanoseconds firstWait_{kSelfUpdateFirstWait};
  std::function<Result<std::string>()> locateExecutable_;  // unset: base::Executable
  std::function<int64_t()> localBuild_;                    // unset: version::Build
  std::function<void()> exitAfterReplace_;                 // unset: flush stdio and _exit(0)
};

// The seat: its parts, made in this order.
struct Runner {
  explicit Runner(seat::Config cfg);

  seatIdentity id;
  modelEndpoints models;
  stageRecords records;
  taskStages stages;
  claimLoop claims;
  selfUpdater updates;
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

// Whether work sent to e stays on this machine.
bool isLocalEndpoint(const seat::EndpointConfig& e);
// "push", "claim", "runner_config", "limit", "provider" or "" by the error's
// identity, never its text.
std::string failClassOf(const Error& err);
bool providerOutageByIdentity(const Error& err);

// Whether the Ollama server at url lists its models (200) within the probe's
// deadline.
bool endpointReachable(const base::Context& ctx, const std::string& url);

}  // namespace zk::runner
