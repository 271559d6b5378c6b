/*
 * Builds the coordinator one step at a time into a single coordinatorProcess, runs it, and winds
 * it down. The order matters because each step reads what earlier ones left: openDatabase sets the
 * store that configureServer and configureUpdates point at, and both fill the server options
 * before makeServer moves them away. Threads share the group p.work, and cancelling its context is
 * the common signal to stop, whether a stop signal, a take-over or the end of serving causes it.
 * Many callbacks hold p or its members by reference, so the process must stay at one address until
 * its threads are joined.
 */
#include "process.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include "api/ratelimit.h"
#include "api/tenant.h"
#include "backup.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/path.h"
#include "base/text.h"
#include "config/tags.h"
#include "httpc/egress.h"
#include "saml/saml.h"
#include "startup.h"
#include "store/audit/audit.h"
#include "store/fleet/messages.h"
#include "store/pipelines/pipelines.h"
#include "store/secrets.h"
#include "tuning.h"
#include "update.h"

namespace zk::coordinator {

using base::Errorf;
using base::Logf;

namespace {

void processLog(const std::string& line) { base::Log(line); }

// The capabilities the reactor opens execute and review stages with (see
// NewCoordinatorReactor), which the API reports with the pipelines.
const std::vector<std::string>& executeCaps() {
  // Built on the first call and shared after that: configureServer reports this list and
  // checkPipelines checks against it, so the two cannot drift apart.
  static const std::vector<std::string> caps = {"can-execute"};
  return caps;
}
const std::vector<std::vector<std::string>>& reviewChain() {
  static const std::vector<std::vector<std::string>> chain = {{"can-review"}};
  return chain;
}

// The blob folder, the secret key and the legacy back-fill of an open store.
base::Result<> prepareStore(const Flags& f, store::Store& st) {
  // With no --blobs the folder sits beside the database: a --db of /data/zelto.db gives
  // /data/blobs.
  const std::string blob_dir = f.blobs.empty() ? base::JoinPath({base::DirPath(f.db), "blobs"}) : f.blobs;
  if (auto r = st.SetBlobDir(blob_dir); !r) return base::Fail(Errorf("blob dir %q: %w", blob_dir, r.error()));
  Logf("file store: %s", blob_dir);

  const std::string key_path = store::KeyPathFor(f.db);
  // The key has to be in the store first: the encrypting pass below is given only the store, not
  // the key.
  if (auto key = store::LoadStoreKey(st, key_path); !key) {
    return base::Fail(Errorf("secret key %q: %w", key_path, key.error()));
  }
  if (auto r = store::EncryptExistingSecrets(st, base::Context{}); !r) {
    return base::Fail(Errorf("encrypt existing secrets: %w", r.error()));
  }
  Logf("secrets-at-rest: encrypted (key %s)", key_path);
  // This error goes up without a prefix, unlike the others in this function, so its own text must
  // say what failed.
  if (auto r = store::SealAuditChain(st, base::Context{}, key_path); !r) return base::Fail(r.error());

  auto backfilled = store::BackfillLegacyDeliveries(st, base::Context{});
  if (!backfilled) return base::Fail(Errorf("backfill legacy deliveries: %w", backfilled.error()));
  if (*backfilled > 0) Logf("legacy deliveries: back-filled %d row(s)", *backfilled);
  return {};
}

// Must run before makeServer, as it writes both the options and the parts. It returns nothing: a
// bad --egress-allow ends the program through Fatalf, and the dereference after that check relies
// on Fatalf not coming back.
void configureTenancy(coordinatorProcess& p) {
  const Flags& f = p.flags;
  auto allow = base::ParsePrefixList(f.egress_allow, base::PrefixForm::AddressOrPrefix);
  if (!allow) base::Fatalf("--egress-allow: %v", allow.error());
  p.server_options.Egress.Allow = std::move(*allow);
  const std::string allowed = f.egress_allow.empty() ? std::string() : ", but for --egress-allow " + f.egress_allow;
  // Only the exact text "multi" turns tenancy on. Any other value takes this branch, which leaves
  // Pool, Resolver and SharedHost untouched; the allow list is set above because it holds for both
  // modes.
  if (f.tenant != "multi") {
    base::Log("tenancy: single (self-hosted)");
    Logf(
        "the gateway's calls to runners' endpoints: no loopback, unspecified, link-local or own address of this "
        "host unless an admin marks the endpoint hosted%s",
        allowed);
    return;
  }
  auto pool = std::make_unique<api::StorePool>(f.tenant_root, kTenantStoresOpen);
  if (f.create_tenants) pool->CreateOnRequest();
  p.server_parts.Pool = std::move(pool);
  p.server_parts.Resolver = std::make_unique<api::TenantResolver>(api::TenantResolver{true, f.domain});
  p.server_options.SharedHost = true;
  Logf("tenancy: MULTI (root=%s domain=%s) — executor DISABLED (no customer code)", f.tenant_root, f.domain);
  Logf("tenants' calls: no loopback, unspecified, link-local or own address of this host%s", allowed);
  // Hosts name tenants in lower case: a folder with a capital is out of
  // every host's reach.
  std::error_code ec;
  // The error_code forms keep file system errors from throwing: a root that cannot be read just
  // ends the loop. A failed is_directory does not, since increment sets ec anew before the
  // condition reads it. A folder "Acme" differs from its lower-case "acme" and is logged, while
  // "acme" passes silently; nothing is renamed.
  for (std::filesystem::directory_iterator it(f.tenant_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && name != base::ToLower(name)) {
      Logf(
          "tenants: no host reaches the folder %q under the tenant root, since host names are read in lower case; "
          "rename it %q",
          name, base::ToLower(name));
    }
  }
  if (f.create_tenants) {
    base::Log("tenants: created on first request, within per-address and total bounds (--create-tenants)");
  } else {
    base::Log("tenants: only those with a folder under the tenant root; other subdomains are answered 404");
  }
}

}  // namespace

// ---- start-up, in order ----

void startSignalWatch(coordinatorProcess& p) {
  // This thread gets a stop_token of its own where the others get the group's context. The stopper
  // itself cancels that context, and the watch has to go on after it to see a second signal.
  p.work.GoUntilJoined([&stopper = p.stopper](std::stop_token stop) { stopper.Watch(std::move(stop)); });
}

base::Result<> loadVocabulary(const Flags& f) {
  auto vocab = config::LoadVocabulary(f.tags_file, f.db);
  if (!vocab) return base::Fail(Errorf("tag vocabulary: %w", vocab.error()));
  // Reached only when the load succeeded, so a bad tags file leaves the active vocabulary as it
  // was.
  config::SetActiveVocabulary(vocab->Vocabulary);
  base::Log(vocab->Report.StartupLine());
  return {};
}

base::Result<> openDatabase(coordinatorProcess& p) {
  const std::string& db = p.flags.db;
  if (auto why = databaseFolderRefusal(db); !why.empty()) return base::Fail(base::NewError(why));
  // Held until the process ends or execs its successor, before anything
  // writes: a second coordinator on this database stops here.
  auto lock = store::DatabaseLock::Acquire(db);
  // Passed on as it is, because the lock's message already names the database and the process
  // holding it.
  if (!lock) return base::Fail(lock.error());
  p.db_lock = std::move(*lock);

  struct stat db_stat;
  // Asked before Open, which creates a missing file; asked afterwards, a new database would be
  // described as one that already existed.
  const bool existed = ::stat(db.c_str(), &db_stat) == 0;
  std::error_code ec;
  std::string wd = std::filesystem::current_path(ec).string();
  if (ec) wd.clear();
  auto opened = store::Store::Open(db);
  if (!opened) return base::Fail(Errorf("open store: %w", opened.error()));
  base::Log(describeDatabase(db, existed, wd));
  // Set before prepareStore runs, so when that fails the store stays with p, as the lock does.
  p.st = std::move(*opened);
  return prepareStore(p.flags, *p.st);
}

void configureServer(coordinatorProcess& p) {
  // libxml2 and xmlsec1, set up once before any request thread reads XML.
  saml::Init();
  const Flags& f = p.flags;
  api::ServerOptions& o = p.server_options;
  api::ServerParts& parts = p.server_parts;
  parts.Work = &p.work;
  // Takes whatever p.st holds at this moment, so openDatabase must have succeeded by now.
  parts.MainStore = p.st;
  parts.Shadow = std::make_shared<api::BoundedShadowRecorder>();
  // requestTakeOver only notes the request and cancels the context; joining is left to stopAll. A
  // thread of the group can therefore call this without waiting for itself.
  parts.Restart = [&p] { requestTakeOver(p); };
  o.MaxAttempts = kMaxAttempts;
  o.PipelineExecuteCaps = executeCaps();
  o.PipelineReviewChain = reviewChain();
  // configureUpdates builds the same path for the backup before a downgrade. Change both together,
  // or the backups end up in two folders.
  o.BackupsDir = base::JoinPath({base::DirPath(f.db), "backups"});
  o.BackupKeep = f.backup_keep;
  const std::string exe = executablePath();
  const std::string exe_dir = exe.empty() ? std::string() : base::DirPath(exe);
  o.RunnerBin = resolveRunnerBin(f.runner_bin);
  o.WorkBin = resolveWorkBin(f.work_bin);
  o.CLIBin = resolveCLIBin(f.cli_bin);
  if (!o.CLIBin.empty()) {
    Logf("cli distribution: %s", o.CLIBin);
  } else {
    Logf(
        "cli distribution: DISABLED — no --cli-bin and no `zelto` in %s; /update/cli will 404 and worker machines "
        "cannot self-update",
        exe_dir.empty() ? std::string("the coordinator's directory") : exe_dir);
  }
  o.PlaybookDir = f.playbook_dir;
  if (f.playbook_dir.empty()) {
    base::Log("playbook retrieval: off (no --playbook-dir); runners work from task briefs alone");
  }
  // Read once at start-up and kept in the server's options: updateNow passes it to runUpdateNow,
  // and finish execs it.
  o.UpdateBin = exe;
  o.UpdateURL = f.update_url;
  o.AuthEnabled = f.auth;
  o.AllowSignup = f.allow_signup;
  o.PublicStatus = f.public_status;
  o.TaskTokens = f.task_tokens;
  o.MetricsPublic = f.metrics_public;
  o.RateLimit = f.rate_limit;
  o.TrustedHops = f.trusted_hops;
  // Zero or less keeps the default in the options. The test also guards the cast: -1 would become
  // the largest size_t.
  if (f.login_names > 0) o.LoginNames = static_cast<std::size_t>(f.login_names);
  configureTenancy(p);
  if (!f.auth) base::Log("AUTH DISABLED — endpoints are ungated. Enable --auth before remote exposure.");
}

// getenv is a parameter so that tests can supply their own environment. A setting's flag wins over
// its variable: flag "5" with variable "7" gives 5, and an empty flag gives 7. On an error the
// options may be half filled, so the caller must not go on to makeServer.
base::Result<> configureUpdates(coordinatorProcess& p, const std::function<std::string(const std::string&)>& getenv) {
  const Flags& f = p.flags;
  auto pin = resolveBuildSetting("--update-pin", "ZELTO_COORDINATOR_UPDATE_PIN", f.update_pin, getenv);
  if (!pin) return base::Fail(Errorf("update: %w", pin.error()));
  p.update_opts = coordinatorUpdateOptions(f.update_url, f.update_interval, f.freeze_updates, *pin, processLog);
  p.server_options.UpdatePin = *pin;
  p.server_options.UpdateInterval = f.update_interval;
  auto same_schema = resolveBuildSetting("--downgrade-same-schema", "ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA",
                                         f.downgrade_same_schema, getenv);
  if (!same_schema) return base::Fail(Errorf("update: %w", same_schema.error()));
  p.update_opts.DowngradeSameSchema = *same_schema;
  // Shared, because the hook below is copied along with update_opts, into the server's options and
  // the loops' settings, and the copies then use one backup object. It holds a plain pointer to
  // the store, so p.st must outlive them.
  auto backup = std::make_shared<downgradeBackup>();
  backup->db = p.st.get();
  backup->dbPath = f.db;
  backup->backupsDir = base::JoinPath({base::DirPath(f.db), "backups"});
  backup->tenantRoot = f.tenant == "multi" ? f.tenant_root : std::string();
  backup->logf = processLog;
  p.update_opts.BeforeReplace = [backup](const base::Context& c, int64_t running, int64_t target) {
    return backup->run(c, running, target);
  };
  // The server is made from these options, so its hook finds it through
  // the process; no check runs before it is made.
  p.update_opts.OnCheck = [&p](const selfupdate::Plan& plan, const base::Error& err) {
    // Looks the server up at each call instead of capturing it, since p.server is still null when
    // this hook is made.
    if (p.server) p.server->RecordUpdateCheck(plan, err);
  };
  // A copy, so it comes last: a hook set after this line would not reach the server. Without a URL
  // the field stays unset.
  if (!f.update_url.empty()) p.server_options.UpdateOpts = p.update_opts;
  return {};
}

void makeServer(coordinatorProcess& p) {
  // Both members are moved from here on. Later steps read the settings through
  // p.server->Options(), as updateNow and finish do.
  p.server = std::make_unique<api::Server>(std::move(p.server_options), std::move(p.server_parts));
}

base::Result<> updateNow(coordinatorProcess& p) {
  // A one-shot run, as before the group existed: a first stop signal does
  // not cut it short.
  if (auto updated = runUpdateNow(base::Context{}, p.update_opts, processLog, p.server->Options().UpdateBin);
      !updated) {
    return base::Fail(Errorf("update: %w", updated.error()));
  }
  p.server->RefreshServed(base::Context{}, processLog);
  // Comes before Close, so that update work of the server does not meet a closed store. A failed
  // close is only logged, since the update itself has succeeded by then.
  p.server->StopUpdates();
  if (auto closed = p.st->Close(); !closed) Logf("zelto-coordinator: close store: %v", closed.error());
  return {};
}

base::Result<> checkPipelines(coordinatorProcess& p) {
  // Runs under the process's context, so a stop signal can reach this read. Only a set that cannot
  // be loaded refuses the start; stages that no worker can staff are merely reported below.
  auto set = store::PipelineSet(*p.st, p.work.ctx());
  if (!set) return base::Fail(Errorf("pipeline config is unusable, refusing to boot: %w", set.error()));
  (void)warnPipelineSatisfiability(p.work.ctx(), *p.st, *set, executeCaps(), reviewChain());
  return {};
}

void startBackground(coordinatorProcess& p, const escalationWiring& wire) {
  // A null limiter means there is nothing to sweep, and no thread is started. The thread keeps a
  // plain pointer into the server, which p holds until the group is joined.
  if (api::RateLimiter* limiter = p.server->Limiter()) {
    p.work.Go([limiter](const base::Context& ctx) { limiter->RunSweeps(ctx); });
  }
  if (api::LoginLimiter* limiter = p.server->LoginLimiter()) {
    p.work.Go([limiter](const base::Context& ctx) { limiter->RunSweeps(ctx); });
  }
  // p owns the reactor and the thread borrows it, so the member is set before the thread starts.
  p.reactor = NewCoordinatorReactor(*p.st);
  p.work.Go([reactor = p.reactor.get()](const base::Context& ctx) { (void)reactor->Run(ctx, kReactorInterval); });

  const Flags& f = p.flags;
  loopSettings settings;
  settings.st = p.st.get();
  settings.server = p.server.get();
  settings.feedback_sandbox = f.feedback_sandbox;
  settings.brief_poll_interval = f.brief_poll_interval;
  settings.brief_poll_dry_run = f.brief_poll_dry_run;
  settings.failwatch = newFailWatchIfSentinel(*p.st, f.db, wire);
  settings.update_opts = p.update_opts;
  // Set on the loops' copy only. p.update_opts stays without it, so an install by updateNow does
  // not ask for a take-over; the server has its own way to one, the Restart part.
  settings.update_opts.AfterReplace = [&p](const selfupdate::Plan&) { requestTakeOver(p); };
  settings.update_url = f.update_url;
  settings.update_interval = f.update_interval;
  for (loopSpec& loop : backgroundLoops(std::move(settings))) p.work.Go(std::move(loop.run));
}

void announce(const coordinatorProcess& p) {
  // Every connection is a descriptor.
  if (auto files = httpd::RaiseFileLimit(); files) {
    Logf("open files: soft limit %d (was %d), hard limit %d", files->Soft, files->SoftBefore, files->Hard);
  } else {
    Logf("open files: cannot raise the soft limit: %v", files.error());
  }
  // The tests that launch the real program wait for the start of this line in its log, so its
  // wording is relied on.
  Logf("zelto-coordinator: db=%s addr=%s auth=%v", p.flags.db, p.flags.addr, p.flags.auth);
}

base::Result<> listen(coordinatorProcess& p) {
  auto host_port = api::SplitListenAddr(p.flags.addr);
  if (!host_port) return base::Fail(Errorf("serve: %w", host_port.error()));
  // The routes are in place before the socket is bound, so the first connection already finds
  // them.
  api::Mount(p.http, *p.server);
  const int port = p.http.Listen(host_port->first, host_port->second);
  if (port < 0) {
    // Saved at once, since the formatting below may make calls that overwrite errno.
    const int err = errno;
    return base::Fail(
        base::NewError(base::Sprintf("serve: listen tcp %s: %s", p.flags.addr, std::string(std::strerror(err)))));
  }
  // Only a start that holds its address shows the one-time token.
  if (p.flags.auth) bootstrapAdmin(*p.st, localCoordinatorURL(host_port->first, port));
  return {};
}

void startServing(coordinatorProcess& p) {
  (void)p.work.Go([&p](const base::Context& ctx) {
    {
      // Stop is safe before serving begins: Serve then returns at once.
      const std::stop_callback stop(ctx.stop_token(), [&http = p.http] { http.Stop(); });
      p.http.Serve();
    }
    // Wakes waitForStop when serving ended by itself. The inner block has already removed the stop
    // callback, so this cancel does not call Stop on a server that has finished.
    p.work.Cancel();
  });
}

// ---- the stop ----

void requestTakeOver(coordinatorProcess& p) {
  if (p.take_over.Requested()) return;
  // Noted before the cancel: that wakes waitForStop, and stopAll then reads the flag. The other
  // way round, a wanted restart could be reported as "http: Server closed".
  p.take_over.Request();
  Logf("self-update: stopping to restart into the installed build");
  p.work.Cancel();
}

void waitForStop(const coordinatorProcess& p) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true and nothing notifies, so only the stop token ends the wait. If it
  // was triggered earlier, the wait returns at once.
  cv.wait(lock, p.work.ctx().stop_token(), [] { return false; });
}

base::Result<> stopAll(coordinatorProcess& p) {
  // Read before the join, so that a signal arriving while threads wind down does not turn an
  // unasked stop into an asked one.
  const bool asked = p.stopper.Stopping() || p.take_over.Requested();
  p.work.Stop();
  if (!asked) return base::Fail(base::NewError("http: Server closed"));
  return {};
}

int finish(coordinatorProcess& p) {
  if (auto closed = p.st->Close(); !closed) Logf("zelto-coordinator: close store: %v", closed.error());
  base::Log("zelto-coordinator: stopped");
  // A stop signal wins over a take-over: whoever sent it wants the process gone, not restarted.
  if (p.take_over.Requested() && !p.stopper.Stopping()) {
    // The new build takes the lock as it starts, in this same process.
    p.db_lock->Release();
    base::ExecTakeOver(p.server->Options().UpdateBin, p.args);
    // Reached only if the exec failed, since a successful one replaces this program. The store is
    // closed and the lock given up by then, so there is nothing to go back to.
    return 1;
  }
  return 0;
}

}  // namespace zk::coordinator
