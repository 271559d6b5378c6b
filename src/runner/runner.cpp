// Construction and start-up of a seat, and the run that owns its threads.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/path.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "runner/config_internal.h"
#include "runner/runner_internal.h"
#include "version/version.h"

namespace zk::runner {

namespace {

class noRoleWake final : public RoleWake {
 public:
  wake::ConvergeOptions DefaultOptions(const std::string& home, const std::string& version) const override {
    return wake::DefaultOptions(home, version);
  }
  bool InstalledHere(const wake::ConvergeOptions&) const override { return false; }
  base::Result<std::vector<wake::Result>> Converge(const wake::ConvergeOptions&) const override {
    return std::vector<wake::Result>{};
  }
  std::string Report(const std::vector<wake::Result>&) const override { return ""; }
};

// Blocks until ctx ends.
void waitForEnd(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.stop_token(), [] { return false; });
}

}  // namespace

std::shared_ptr<const RoleWake> NoRoleWake() {
  static const auto none = std::make_shared<const noRoleWake>();
  return none;
}

int64_t guaranteedTier(const seat::Config& cfg) {
  if (cfg.Endpoints.empty()) return 0;
  int64_t lowest = cfg.Endpoints.front().Tier;
  for (const auto& e : cfg.Endpoints) lowest = std::min(lowest, e.Tier);
  return lowest;
}

std::chrono::nanoseconds nextBackoffDelay(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap) {
  return std::min(delay * 2, cap);
}

std::string machineName(const seat::Config& cfg) { return cfg.Host.empty() ? cfg.Name : cfg.Host; }

base::Result<std::shared_ptr<Runner>> NewRunner(const seat::Config& given) {
  if (Error refused = seat::ValidateSessionCapability(given))
    return base::Fail(base::Errorf("runner config: %w", refused));
  auto cfg = resolveAutoDetectedModel(given);
  if (!cfg) return base::Fail(cfg.error());

  auto r = std::make_shared<Runner>();
  r->cfg = std::move(*cfg);
  if (r->cfg.SelfUpdateFirstWait > std::chrono::nanoseconds::zero())
    r->selfUpdateFirstWait = r->cfg.SelfUpdateFirstWait;
  r->client = std::make_unique<::zk::client::Client>(r->cfg.Coordinator, r->cfg.Token);
  r->accel = accelDetector();
  if (auto home = base::UserHomeDir(); home && !home->empty()) {
    r->calibPath = base::JoinPath({*home, ".zelto", "calibration.json"});
  }
  r->pollInterval =
      std::chrono::seconds(r->cfg.PollIntervalSec > 0 ? r->cfg.PollIntervalSec : seat::kDefaultPollIntervalSec);
  r->heartbeatInterval = std::chrono::seconds(r->cfg.HeartbeatIntervalSec > 0 ? r->cfg.HeartbeatIntervalSec
                                                                              : seat::kDefaultHeartbeatIntervalSec);
  r->wake = PayloadRoleWake();

  if (!r->cfg.Endpoints.empty()) {
    r->baseEndpoint = r->cfg.Endpoints.front();
    const seat::EndpointConfig& base = *r->baseEndpoint;
    const int64_t num_ctx = r->numCtxFor(base.Model);
    auto provider = llm::New(base.Provider, base.BaseURL, base.Model, base.APIKey, 0, static_cast<int>(num_ctx));
    if (!provider) return base::Fail(base::Errorf("create provider: %w", provider.error()));
    r->provider = std::move(*provider);
    if (base.Provider == "ollama" && num_ctx > 0) {
      base::Logf("num_ctx=%d (executor uses /api/chat, which honors it)", num_ctx);
    }
  }
  if (r->cfg.Endpoints.empty() && !r->cfg.Render) {
    return base::Fail(base::NewError("runner has no endpoints and no render target: nothing to do"));
  }
  r->registerBackoffInit = kRegisterBackoffInit;
  r->registerBackoffMax = kRegisterBackoffMax;
  return r;
}

Error Runner::checkHost() const {
  if (cfg.Host.empty()) return {};
  auto actual = base::Hostname();
  if (!actual) return base::Errorf("check host: %w", actual.error());
  if (base::EqualFold(cfg.Host, *actual)) return {};
  return base::Errorf(
      "runner is bound to host %q but is running on %q — refusing to start (run `zelto runner join` on %s, or fix "
      "the config's host)",
      cfg.Host, *actual, cfg.Host);
}

Result<std::string> Runner::registerWithRetry(const base::Context& ctx) {
  std::chrono::nanoseconds delay =
      registerBackoffInit > std::chrono::nanoseconds(0) ? registerBackoffInit : kRegisterBackoffInit;
  std::chrono::nanoseconds cap =
      registerBackoffMax > std::chrono::nanoseconds(0) ? registerBackoffMax : kRegisterBackoffMax;
  cap = std::max(cap, delay);
  const ::zk::client::StrListOrNull pipelines =
      cfg.Pipelines.empty() ? ::zk::client::StrListOrNull() : ::zk::client::StrListOrNull(cfg.Pipelines);
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> caps = effectiveCaps(ctx);
    const ::zk::client::StrListOrNull sent =
        caps.empty() ? ::zk::client::StrListOrNull() : ::zk::client::StrListOrNull(std::move(caps));
    auto id = client->RegisterWorker(ctx, cfg.Name, sent, pipelines);
    if (id) {
      if (attempt > 1) base::Logf("register worker: ok after %d attempt(s)", attempt);
      return id;
    }
    if (ctx.Err() || !::zk::client::TransientRegisterErr(id.error())) {
      // The client's error already names the registration.
      return base::Fail(id.error());
    }
    base::Logf("register worker: attempt %d failed: %v; coordinator not ready, retrying in %s", attempt, id.error(),
               base::FormatDuration(delay));
    if (!base::SleepFor(ctx, delay)) return base::Fail(ctx.Err());
    delay = nextBackoffDelay(delay, cap);
  }
}

std::string seatConfigFile(const seat::Config& cfg) { return cfg.Path.empty() ? "~/.zelto/work.json" : cfg.Path; }

std::vector<std::pair<std::string, std::string>> droppedCapabilities(const seat::Config& cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!cfg.Capabilities) return out;
  for (const auto& c : *cfg.Capabilities) {
    if (c == "can-review" && !cfg.Executor) {
      out.emplace_back(c, base::Sprintf("a review reads the branch in a repository and %s has no \"executor\" "
                                        "block; add \"executor\":{\"repoDir\":\"<absolute path>\"} there and "
                                        "restart to review",
                                        seatConfigFile(cfg)));
    }
    if (c == "can-execute" && cfg.ReviewOnly) {
      out.emplace_back(c, base::Sprintf("\"reviewOnly\" is set in %s", seatConfigFile(cfg)));
    }
  }
  return out;
}

std::vector<std::string> Runner::effectiveCaps(const base::Context& ctx) const {
  const bool executor = cfg.Executor.has_value();
  const bool session = seat::HasUsableSessionTransport(cfg);
  std::vector<std::string> caps;
  if (cfg.Capabilities) {
    for (const auto& c : *cfg.Capabilities) {
      if (c == "can-review" && !executor) continue;
      if (c == "can-session" && !session) continue;
      caps.push_back(c);
    }
  }
  if (executor) {
    const bool free_endpoint =
        std::any_of(cfg.Endpoints.begin(), cfg.Endpoints.end(),
                    [](const seat::EndpointConfig& e) { return e.CostInPerMtok == 0 && e.CostOutPerMtok == 0; });
    if (cfg.Endpoints.empty() || free_endpoint) caps.push_back("can-execute");
  }
  if (cfg.Render) caps.push_back("gpu-render");
  if (cfg.SD) {
    caps.push_back("image-gen");
    for (auto& c : imageModelCaps(ctx)) caps.push_back(std::move(c));
  }
  if (session) caps.push_back("can-session");
  if (cfg.ReviewOnly) std::erase(caps, "can-execute");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& c : caps) {
    if (c.empty() || !seen.insert(c).second) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::string> Runner::registrationMetadata() const {
  return {
      {"role", "worker"},
      {"host", machineName(cfg)},
      {"version", version::Text()},
      {"updatePin", std::to_string(cfg.UpdatePin)},
      {"updateSource", updateSource(cfg)},
      {"updateBinary", updateBinary(cfg)},
  };
}

Error Runner::registerEndpoints(const base::Context& ctx) {
  const std::string machine = machineName(cfg);
  endpointIDs.assign(cfg.Endpoints.size(), "");
  for (size_t i = 0; i < cfg.Endpoints.size(); ++i) {
    const seat::EndpointConfig& e = cfg.Endpoints[i];
    const int64_t num_ctx = numCtxFor(e.Model);
    auto id = client->RegisterEndpoint(ctx, e, machine, workerID, num_ctx);
    if (!id) return base::Errorf("register endpoint %s/%s: %w", e.Provider, e.Model, id.error());
    if (!id->empty()) endpointCosts[*id] = {e.CostInPerMtok, e.CostOutPerMtok, isLocalEndpoint(e)};
    if (i == 0) endpointID = *id;
    endpointIDs[i] = *id;
  }
  return {};
}

void Runner::convergeRoleWake() const {
  auto home = base::UserHomeDir();
  if (!home) {
    base::Logf("role-wake converge: cannot resolve home dir: %v (skipping)", home.error());
    return;
  }
  const wake::ConvergeOptions options = wake->DefaultOptions(*home, version::Text());
  if (!wake->InstalledHere(options)) return;
  auto results = wake->Converge(options);
  if (!results) {
    base::Logf("role-wake converge: %v", results.error());
    return;
  }
  int counts[6] = {0, 0, 0, 0, 0, 0};
  for (const auto& r : *results) {
    const int i = static_cast<int>(r.Outcome);
    if (i >= 0 && i < 6) ++counts[i];
  }
  const int absent = counts[0], up_to_date = counts[1], written = counts[2], modified = counts[3], failed = counts[4],
            withheld = counts[5];
  if (written + modified + failed + withheld > 0) {
    base::Logf(
        "role-wake converge (%s): %d written, %d up-to-date, %d absent, %d LOCALLY MODIFIED, %d failed, %d "
        "WITHHELD\n%s",
        version::Text(), written, up_to_date, absent, modified, failed, withheld, wake->Report(*results));
  }
  if (modified > 0) {
    base::Logf(
        "⛔ role-wake: %d file(s) differ from every version this build has shipped and were LEFT ALONE. They will "
        "not receive fixes until the difference is folded in or the file is deleted.",
        modified);
  }
  if (withheld > 0) {
    base::Logf(
        "⛔ role-wake: %d change(s) were WITHHELD — possible, and refused because making them would break "
        "something that works. The report above says which and what to configure.",
        withheld);
  }
}

Error Run(Runner& r, const base::Context& ctx) {
  if (Error err = r.checkHost()) return err;
  r.pruneTranscriptsIfEnabled();
  // Said once here, not at each registration attempt.
  for (const auto& [cap, why] : droppedCapabilities(r.cfg)) {
    base::Logf("capability %s is not offered: %s", cap, why);
  }
  auto worker = r.registerWithRetry(ctx);
  if (!worker) return worker.error();
  r.workerID = *worker;
  base::Logf("registered as worker %q (id %s)", r.cfg.Name, r.workerID);
  if (auto sent = r.client->SetWorkerMetadata(ctx, r.workerID, r.registrationMetadata());
      !sent && !base::CutShort(ctx, sent.error())) {
    base::Logf("set worker metadata: %v (non-fatal)", sent.error());
  }
  if (Error err = r.registerEndpoints(ctx)) return err;
  if (autoDetectModels(r.cfg)) {
    if (Error err = r.registerDetectedModels(ctx, machineName(r.cfg))) return err;
  }
  if (r.cfg.Render) r.renderEndpointID = r.registerRenderEndpoint(ctx, machineName(r.cfg));
  r.convergeRoleWake();

  // Every thread of the seat runs in this group and is joined before Run
  // returns.
  base::Group group(ctx);
  group.Go([&r](const base::Context& c) {
    (void)base::RunLoop(c, r.heartbeatInterval, "heartbeat",
                        [&r](const base::Context& t) { return r.heartbeatTick(t); });
  });
  r.startSelfUpdate(group);
  group.Go([&r](const base::Context& c) {
    r.reclaimOwnTasks(c);
    r.claimLoop(c);
  });
  waitForEnd(ctx);
  group.Stop();
  r.background.Stop();
  return ctx.Err();
}

}  // namespace zk::runner
