// Construction and start-up of a seat, and the run that owns its threads.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/path.h"
#include "base/text.h"
#include "contain/contain.h"
#include "contain/credentials.h"
#include "executor/worktree.h"
#include "httpc/httpc.h"
#include "runner/config_internal.h"
#include "runner/detect_internal.h"
#include "runner/runner_internal.h"
#include "version/version.h"

namespace zk::runner {

namespace {

// Stands in for a real RoleWake and does nothing. InstalledHere answers false, so convergeRoleWake
// returns before it reaches Converge or Report; those two give empty results to complete the
// interface. DefaultOptions still does real work because convergeRoleWake calls it before asking
// InstalledHere.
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
  // The predicate is constantly false and nobody else can reach this local condition variable, so
  // a spurious wakeup goes back to sleep and a stop request is what ends the wait. A stop
  // requested before this call returns at once. The overload taking a stop token needs
  // condition_variable_any.
  cv.wait(lock, ctx.stop_token(), [] { return false; });
}

// The seat's client: the uid kept at join is the coordinator's too; a
// value no uid can have keeps none, so refuses more, never less.
::zk::client::Options clientOptions(const seat::Config& cfg) {
  ::zk::client::Options o;
  // The range is tested before the cast, while the value is still wide: 4294967296 narrowed to a
  // 32-bit uid_t would become 0, which is root. 4294967295 is refused too, as it is uid_t's -1,
  // the usual mark for no uid; 4294967294 passes.
  if (cfg.CoordinatorUid && *cfg.CoordinatorUid >= 0 && *cfg.CoordinatorUid < int64_t{UINT32_MAX}) {
    o.CoordinatorUid = static_cast<uid_t>(*cfg.CoordinatorUid);
  }
  return o;
}

}  // namespace

// One stateless instance is shared by all callers; the language makes the first initialisation of
// a function's static safe across threads.
std::shared_ptr<const RoleWake> NoRoleWake() {
  static const auto none = std::make_shared<const noRoleWake>();
  return none;
}

// The lowest tier among the configured endpoints, so tiers 3, 1 and 2 give 1. A seat without
// endpoints, such as one that only renders, gives 0; that test must come first because front() on
// an empty vector is undefined. Registration and the offline notice both send this value.
int64_t guaranteedTier(const seat::Config& cfg) {
  if (cfg.Endpoints.empty()) return 0;
  int64_t lowest = cfg.Endpoints.front().Tier;
  for (const auto& e : cfg.Endpoints) lowest = std::min(lowest, e.Tier);
  return lowest;
}

// Doubles the wait but stops at cap: with a cap of 5s, 1s is followed by 2s, 4s, 5s and then 5s
// again.
std::chrono::nanoseconds nextBackoffDelay(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap) {
  return std::min(delay * 2, cap);
}

// Falls back to the seat's name when no host is configured. checkHost looks at Host itself, so
// this fallback name is never compared with the real hostname.
std::string machineName(const seat::Config& cfg) { return cfg.Host.empty() ? cfg.Name : cfg.Host; }

// Each part is handed the earlier parts it works with. Members are built in the order Runner
// declares them, whatever this list says, so that declaration must keep id first and each part
// after those it is given.
Runner::Runner(seat::Config cfg)
    : id(std::move(cfg)),
      models(id),
      records(id, models),
      reports(id),
      stages(id, models, records, reports),
      claims(id, models, stages, reports),
      updates(id) {}

// cfg is moved from in the first initialiser, so the client must be built from cfg_. That needs
// cfg_ declared before client_ in the class.
seatIdentity::seatIdentity(seat::Config cfg)
    : cfg_(std::move(cfg)),
      client_(std::make_unique<::zk::client::Client>(cfg_.Coordinator, cfg_.Token, clientOptions(cfg_))),
      wake_(PayloadRoleWake()) {}

// Returns a copy made under the lock, so a caller's string stays valid if setWorkerID replaces the
// stored one.
std::string seatIdentity::workerID() const {
  std::lock_guard lock(mu_);
  return workerID_;
}

void seatIdentity::setWorkerID(std::string id) {
  std::lock_guard lock(mu_);
  workerID_ = std::move(id);
}

base::Result<std::shared_ptr<Runner>> NewRunner(const seat::Config& given) {
  if (Error refused = seat::ValidateSessionCapability(given))
    return base::Fail(base::Errorf("runner config: %w", refused));
  auto cfg = resolveAutoDetectedModel(given);
  if (!cfg) return base::Fail(cfg.error());

  auto r = std::make_shared<Runner>(std::move(*cfg));
  if (auto built = r->models.buildBaseProvider(); !built) return base::Fail(built.error());
  // Tested on the configuration the seat was built with, after model detection has had its turn,
  // and not on the one the caller gave.
  if (r->id.cfg().Endpoints.empty() && !r->id.cfg().Render) {
    return base::Fail(base::NewError("runner has no endpoints and no render target: nothing to do"));
  }
  return r;
}

// An empty Host leaves the seat unbound and passes. Otherwise the names must match apart from
// letter case, so "Box1" accepts "box1". A hostname that cannot be read is an error, not a match.
// Run calls this before it does anything else.
Error seatIdentity::checkHost() const {
  if (cfg_.Host.empty()) return {};
  auto actual = base::Hostname();
  if (!actual) return base::Errorf("check host: %w", actual.error());
  if (base::EqualFold(cfg_.Host, *actual)) return {};
  return base::Errorf(
      "runner is bound to host %q but is running on %q — refusing to start (run `zelto runner join` on %s, or fix "
      "the config's host)",
      cfg_.Host, *actual, cfg_.Host);
}

// Tries until the coordinator gives an ID; there is no limit on attempts. It gives up when ctx
// ends or when the client's error is not a transient one. Zero or negative backoff settings fall
// back to the built-in constants.
Result<std::string> seatIdentity::registerWithRetry(const base::Context& ctx) const {
  std::chrono::nanoseconds delay =
      registerBackoffInit_ > std::chrono::nanoseconds(0) ? registerBackoffInit_ : kRegisterBackoffInit;
  std::chrono::nanoseconds cap =
      registerBackoffMax_ > std::chrono::nanoseconds(0) ? registerBackoffMax_ : kRegisterBackoffMax;
  // Keeps the first delay from shrinking: with an initial delay of 30s and a maximum of 10s,
  // nextBackoffDelay would otherwise drop to 10s after the first wait.
  cap = std::max(cap, delay);
  const ::zk::client::StrListOrNull pipelines =
      cfg_.Pipelines.empty() ? ::zk::client::StrListOrNull() : ::zk::client::StrListOrNull(cfg_.Pipelines);
  for (int attempt = 1;; ++attempt) {
    // Built anew for each attempt, since the image model part is asked for again and the list is
    // moved away into the request below.
    std::vector<std::string> caps = effectiveCaps(ctx);
    const ::zk::client::StrListOrNull sent =
        caps.empty() ? ::zk::client::StrListOrNull() : ::zk::client::StrListOrNull(std::move(caps));
    auto id = client_->RegisterWorker(ctx, cfg_.Name, sent, pipelines, guaranteedTier(cfg_));
    if (id) {
      if (attempt > 1) base::Logf("register worker: ok after %d attempt(s)", attempt);
      return id;
    }
    // ctx is looked at first, so once it has ended even a transient error ends the loop.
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

// Reports and filters nothing; effectiveCaps does the dropping with its own copy of these
// conditions, so change both together. It looks at capabilities listed in the configuration, so a
// can-execute that effectiveCaps would have added by itself is not mentioned.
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

// Starts from the configured list without what this seat cannot serve, adds what the other
// settings imply, then removes empties and repeats. For example, "can-review" and "x" with a
// render target but no executor or session give "x" and "gpu-render".
std::vector<std::string> seatIdentity::effectiveCaps(const base::Context& ctx) const {
  const bool executor = cfg_.Executor.has_value();
  const bool session = seat::HasUsableSessionTransport(cfg_);
  std::vector<std::string> caps;
  if (cfg_.Capabilities) {
    for (const auto& c : *cfg_.Capabilities) {
      if (c == "can-review" && !executor) continue;
      if (c == "can-session" && !session) continue;
      caps.push_back(c);
    }
  }
  if (executor) {
    const bool free_endpoint =
        std::any_of(cfg_.Endpoints.begin(), cfg_.Endpoints.end(),
                    [](const seat::EndpointConfig& e) { return e.CostInPerMtok == 0 && e.CostOutPerMtok == 0; });
    // With an executor, can-execute is added unasked when an endpoint costs nothing both ways, or
    // when there are no endpoints, a case any_of alone would answer with false. If every endpoint
    // has a price it is not added here, though one listed in the configuration stays.
    if (cfg_.Endpoints.empty() || free_endpoint) caps.push_back("can-execute");
  }
  if (cfg_.Render) caps.push_back("gpu-render");
  if (cfg_.SD) {
    caps.push_back("image-gen");
    for (auto& c : imageModelCaps(ctx)) caps.push_back(std::move(c));
  }
  if (session) caps.push_back("can-session");
  // Must follow every step that can add can-execute, so that reviewOnly wins over both the
  // configured list and the executor rule.
  if (cfg_.ReviewOnly) std::erase(caps, "can-execute");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& c : caps) {
    // The first occurrence wins and order is kept. insert copies the string into the set, which
    // leaves c free to be moved out on the next line.
    if (c.empty() || !seen.insert(c).second) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::string> seatIdentity::registrationMetadata() const {
  return {
      {"role", "worker"},
      {"host", machineName(cfg_)},
      {"version", version::Text()},
      {"updatePin", std::to_string(cfg_.UpdatePin)},
      {"updateSource", updateSource(cfg_)},
      {"updateBinary", updateBinary(cfg_)},
  };
}

// Needs the worker ID already set, since each record carries it. The first failure ends the loop:
// earlier endpoints stay registered and Run fails with the error.
base::Result<> seatIdentity::registerEndpoints(const base::Context& ctx, modelEndpoints& models) {
  const std::string machine = machineName(cfg_);
  // Slot i belongs to cfg_.Endpoints[i]; a slot stays empty until its endpoint has been
  // registered.
  endpointIDs_.assign(cfg_.Endpoints.size(), "");
  for (size_t i = 0; i < cfg_.Endpoints.size(); ++i) {
    const seat::EndpointConfig& e = cfg_.Endpoints[i];
    const int64_t num_ctx = models.numCtxFor(e.Model);
    auto id = client_->RegisterEndpoint(ctx, seat::EndpointRecord(e, machine, workerID(), num_ctx));
    if (!id) return base::Fail(base::Errorf("register endpoint %s/%s: %w", e.Provider, e.Model, id.error()));
    // Costs are stored by endpoint ID, so an empty ID has nothing to file them under.
    if (!id->empty()) models.setEndpointCost(*id, {e.CostInPerMtok, e.CostOutPerMtok, isLocalEndpoint(e)});
    if (i == 0) endpointID_ = *id;
    endpointIDs_[i] = *id;
  }
  return {};
}

// Returns nothing and logs its failures, so trouble here never stops the seat from starting.
void seatIdentity::convergeRoleWake() const {
  auto home = base::UserHomeDir();
  if (!home) {
    base::Logf("role-wake converge: cannot resolve home dir: %v (skipping)", home.error());
    return;
  }
  const wake::ConvergeOptions options = wake_->DefaultOptions(*home, version::Text());
  if (!wake_->InstalledHere(options)) return;
  auto results = wake_->Converge(options);
  if (!results) {
    base::Logf("role-wake converge: %v", results.error());
    return;
  }
  // Indexed by the numeric value of Outcome, and the names below rely on that order: reordering
  // the enum would mislabel the counts without a compile error. A value outside 0 to 5 is left
  // uncounted.
  int counts[6] = {0, 0, 0, 0, 0, 0};
  for (const auto& r : *results) {
    const int i = static_cast<int>(r.Outcome);
    if (i >= 0 && i < 6) ++counts[i];
  }
  const int absent = counts[0], up_to_date = counts[1], written = counts[2], modified = counts[3], failed = counts[4],
            withheld = counts[5];
  // Quiet when there is nothing to tell: two absent and four up-to-date files log nothing.
  if (written + modified + failed + withheld > 0) {
    base::Logf(
        "role-wake converge (%s): %d written, %d up-to-date, %d absent, %d LOCALLY MODIFIED, %d failed, %d "
        "WITHHELD\n%s",
        version::Text(), written, up_to_date, absent, modified, failed, withheld, wake_->Report(*results));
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

namespace {

// The seat's last word: it is going, so the coordinator shows it offline at
// once instead of idle until the stale sweep. Sent after every thread has
// stopped, so no later beat says otherwise; the tier is kept as it is.
void sayOffline(Runner& r) {
  if (r.claims.coordinatorUnreachable()) return;  // nobody to tell
  // Starts from a background context because the run's own has already ended, and a call under it
  // would be cut short. The deadline keeps a silent coordinator from holding up the exit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStopNoticeDeadline);
  if (auto sent = r.id.client().Heartbeat(ctx, r.id.workerID(), "offline", guaranteedTier(r.id.cfg())); !sent) {
    base::Logf("stop: could not tell the coordinator this seat is going offline: %v", sent.error());
  } else {
    base::Log("stop: told the coordinator this seat is going offline");
  }
  cancel();
}

}  // namespace

base::Result<> Run(Runner& r, const base::Context& ctx) {
  seatIdentity& id = r.id;
  const seat::Config& cfg = id.cfg();
  if (Error err = id.checkHost()) return base::Fail(err);
  r.records.pruneTranscriptsIfEnabled();
  // Said once here, not at each registration attempt.
  for (const auto& [cap, why] : droppedCapabilities(cfg)) {
    base::Logf("capability %s is not offered: %s", cap, why);
  }
  // The view every command gets, made again before each attempt and check
  // run; a seat path it refuses, or a scan past its bounds, stops the seat.
  auto view = contain::MakeView(ctx, viewSettings(cfg));
  // All the local checks come before registration, so a seat refused here has never appeared to
  // the coordinator.
  if (!view) return base::Fail(view.error());
  for (const auto& line : contain::ViewLines(*view)) base::Log(line);
  if (!cfg.Executor) {
    base::Log(
        "containment: this seat has no executor block: a file its tasks name (a context file, a render input by "
        "path) is read as a command would read it, through this view; readOnlyPaths names the folders beyond the "
        "system's that such a read may see");
  }
  base::Log(executor::HandBackLine());
  base::Log(executor::AttemptDiskLine());
  for (const auto& checkout : seatCheckouts(cfg)) {
    // What is found is logged and does not stop the seat.
    if (std::string reach = contain::CredentialReach(ctx, checkout, *view); !reach.empty()) base::Log(reach);
  }
  auto worker = id.registerWithRetry(ctx);
  if (!worker) return base::Fail(worker.error());
  // Must come before the metadata, the endpoints and the offline notice, which all read the worker
  // ID back.
  id.setWorkerID(*worker);
  base::Logf("registered as worker %q (id %s)", cfg.Name, id.workerID());
  // Registered, the seat reads live: a stop from here on, during the
  // start-up below too, ends with the seat saying it is going, once its
  // threads below have been joined. A start-up that fails says nothing.
  struct offlineAtStop {
    Runner& r;
    const base::Context& ctx;
    // Runs on every return below this point. The object is declared before the thread group, so it
    // is destroyed after it.
    ~offlineAtStop() {
      if (ctx.Err()) sayOffline(r);
    }
  } offline{r, ctx};
  if (auto sent = id.client().SetWorkerMetadata(ctx, id.workerID(), id.registrationMetadata());
      !sent && !base::CutShort(ctx, sent.error())) {
    base::Logf("set worker metadata: %v (non-fatal)", sent.error());
  }
  if (auto res = id.registerEndpoints(ctx, r.models); !res) return res;
  if (autoDetectModels(cfg)) {
    if (auto res = r.models.registerDetectedModels(ctx, machineName(cfg)); !res) return res;
  }
  if (cfg.Render) id.setRenderEndpointID(id.registerRenderEndpoint(ctx, machineName(cfg)));
  id.convergeRoleWake();

  // Every thread of the seat runs in this group and is joined before Run
  // returns.
  base::Group group(ctx);
  // Beats come from a thread of their own, so they do not wait for the claiming thread. The
  // lambdas hold r by reference, which is sound because the group is joined before Run returns.
  group.Go([&r](const base::Context& c) {
    (void)base::RunLoop(c, r.claims.heartbeatInterval(), "heartbeat",
                        [&r](const base::Context& t) { return r.claims.heartbeatTick(t); });
  });
  r.updates.start(group);
  group.Go([&r](const base::Context& c) {
    // Runs to its end before claiming starts, as both share this thread.
    r.claims.reclaimOwnTasks(c);
    r.claims.run(c);
  });
  waitForEnd(ctx);
  group.Stop();
  r.stages.stopBackground();
  // A requested stop also comes back as an error, namely ctx's own, so callers must tell it apart
  // from a failed start-up.
  if (Error e = ctx.Err()) return base::Fail(e);
  return {};
}

}  // namespace zk::runner
