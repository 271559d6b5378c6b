// zelto-coordinator: opens the store and serves the coordinator API.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api/tenant.h"
#include "backup.h"
#include "base/context.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "cli/escalation.h"
#include "config/tags.h"
#include "httpd/server.h"
#include "lifecycle.h"
#include "loops.h"
#include "restart.h"
#include "saml/saml.h"
#include "startup.h"
#include "store/dblock.h"
#include "store/messages.h"
#include "store/pipelines.h"
#include "store/secrets.h"
#include "store/store.h"
#include "update.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using zk::base::Fatalf;
using zk::base::Logf;

struct Flags {
  std::string db, addr, runner_bin, blobs, playbook_dir;
  bool auth = false, allow_signup = false, task_tokens = false, public_status = false, metrics_public = false;
  int64_t rate_limit = 1200;
  std::string tenant, tenant_root, domain, update_url;
  std::chrono::nanoseconds update_interval{};
  std::string update_pin, downgrade_same_schema;
  bool update_now = false, freeze_updates = false;
  std::string work_bin, cli_bin, feedback_sandbox;
  int64_t backup_keep = 24;
  std::chrono::nanoseconds brief_poll_interval{};
  std::string tags_file;
  bool brief_poll_dry_run = false;
};

void defineFlags(zk::base::FlagSet& fs, Flags& f) {
  fs.StringVar(&f.db, "db", "zelto.db", "path to the SQLite database file");
  fs.StringVar(&f.addr, "addr", ":7000", "address the HTTP server listens on");
  fs.StringVar(&f.runner_bin, "runner-bin", "",
               "zelto-runner binary to serve for runner self-update (default: alongside this binary)");
  fs.StringVar(&f.blobs, "blobs", "",
               "directory for the file store (default: <db-dir>/blobs; point at a NAS mount for capacity)");
  fs.StringVar(
      &f.playbook_dir, "playbook-dir", "",
      "checkout of the playbooks repository that GET /tasks/{id}/playbook and the client's lessons-for-task command "
      "retrieve lessons from (empty disables retrieval). Nothing pulls it: a stale checkout serves stale "
      "lessons silently, so keep it fresh with a git pull on a timer");
  fs.BoolVar(&f.auth, "auth", false, "enforce token/role auth on all endpoints (required before remote exposure)");
  fs.BoolVar(&f.allow_signup, "allow-signup", false,
             "open self-service account registration (POST /signup); default admin-provisioned only");
  fs.BoolVar(&f.task_tokens, "task-tokens", false,
             "issue a task-bound runner token with each task claimed through GET /next; it works only on that task "
             "and only while the claim is held (default off)");
  fs.BoolVar(&f.public_status, "public-status", false,
             "serve the read-only status dashboard (/ and /status) without auth; default off (secure — it exposes "
             "worker/queue/project info)");
  fs.BoolVar(&f.metrics_public, "metrics-public", false,
             "serve GET /metrics (Prometheus) without a token; default off (it names every project and worker), and "
             "the token is required even without --auth");
  fs.IntVar(&f.rate_limit, "rate-limit", 1200,
            "max requests/minute per credential-or-IP (0 disables); protects against floods/brute-force");
  fs.StringVar(&f.tenant, "tenant", "single",
               "tenancy: single (self-hosted) | multi (shared host, per-subdomain tenants)");
  fs.StringVar(&f.tenant_root, "tenant-root", "", "multi: directory holding per-tenant DBs");
  fs.StringVar(&f.domain, "domain", "", "multi: base domain for subdomain tenant routing (e.g. zelto.example.com)");
  fs.StringVar(&f.update_url, "update-url", "",
               "self-update channel base URL serving /manifest and /binary (e.g. a peer coordinator's "
               "http://host:7080/update, or the maker's distribution server); empty disables");
  fs.DurationVar(&f.update_interval, "update-interval", 24h, "how often to check the update channel");
  fs.StringVar(&f.update_pin, "update-pin", "",
               "update pin: a build number this coordinator updates up to and never past, read from "
               "<update-url>/v/<N>/; a running build above it is a deliberate downgrade, refused unless "
               "--downgrade-same-schema names the same build, and then taken only after a verified backup of every "
               "store. Overrides ZELTO_COORDINATOR_UPDATE_PIN; empty means the environment decides, 0 means no pin.");
  fs.StringVar(&f.downgrade_same_schema, "downgrade-same-schema", "",
               "the operator's assertion that the running build and the update pin P share one database schema, "
               "given as P (it counts only when it names the pin). With it, a pinned downgrade of this coordinator "
               "first takes a verified pre-downgrade-*.db snapshot of --db and of every tenant, each into its own "
               "backup directory, and is refused if any is missing; without it the downgrade is refused. Nothing "
               "checks the assertion. Overrides ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA; empty means the environment "
               "decides.");
  fs.BoolVar(&f.update_now, "update-now", false,
             "check the update channel once, apply if newer, then exit (does not start the server)");
  fs.BoolVar(&f.freeze_updates, "freeze-updates", false,
             "keep checking for updates but never apply them; reports availability without downloading or "
             "replacing the binary. Default false: a host that silently stops updating is worse than one that "
             "updates unexpectedly, because nothing surfaces it.");
  fs.StringVar(&f.work_bin, "work-bin", "",
               "zelto-work binary to distribute at /update/work/* (default: alongside this binary if present)");
  fs.StringVar(&f.cli_bin, "cli-bin", "",
               "zelto CLI binary to distribute at /update/cli/* (default: alongside this binary if present); without "
               "it the CLI has no distribution path at all and every seat goes stale silently");
  fs.StringVar(&f.feedback_sandbox, "feedback-sandbox", "",
               "VENDOR-side: sandbox project for auto-fixing beta feedback (empty disables). Every open bug report is "
               "triaged; qualifying ones open an execute-review task here behind the land gate. Do NOT set on "
               "customer coordinators.");
  fs.IntVar(&f.backup_keep, "backup-keep", 24,
            "how many DB snapshots POST /backup retains (0 = keep all). Pruning is by count, never by age: with an "
            "hourly backup job this is the recovery horizon in hours (24 = one day)");
  fs.DurationVar(&f.brief_poll_interval, "brief-poll-interval", 0ns,
                 "how often to poll forges for needs-brief issues (0 disables)");
  fs.StringVar(&f.tags_file, "tags-file", "",
               "path to this install's tag vocabulary (default: tags.json beside --db, else built-in defaults whose "
               "project dimension is empty, so every project: tag is refused until a file names the install's "
               "projects); a named file that cannot be read or parsed is fatal, never a silent fallback");
  fs.BoolVar(&f.brief_poll_dry_run, "brief-poll-dry-run", false,
             "log what the brief poller WOULD create, and create nothing");
}

// Escalations go out by e-mail from a host whose mail.env names the
// sentinel account.
zk::coordinator::escalationWiring escalationWiring() {
  return [](zk::watch::FailWatch& w, zk::coord::WatchStore& st) { return zk::cli::WireFailwatchEscalations(&w, &st); };
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the stopper's sigwait sees the stop signals.
  zk::coordinator::saveStartupSignalMask();
  zk::coordinator::BlockStopSignals();
  zk::version::MaybePrint(argc, argv);

  Flags f;
  zk::base::FlagSet fs("zelto-coordinator");
  defineFlags(fs, f);
  const std::vector<std::string> original_args(argv, argv + argc);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto r = fs.Parse(args); !r) return zk::base::Is(r.error(), zk::base::ErrHelp()) ? 0 : 2;

  zk::coordinator::validateMultiTenantFlags(f.tenant, f.tenant_root, f.domain, f.db);
  if (auto why = zk::coordinator::listenAddrRefusal(f.addr); !why.empty()) Fatalf("%s", why);
  zk::coordinator::checkInstallTemplates();

  // Everything from here on stops with this one context.
  auto [ctx, cancel] = zk::base::WithCancel(zk::base::Context());
  zk::httpd::Server http;
  std::atomic<bool> serving_over{false};
  auto stop_serving = [&] {
    if (serving_over.load()) return true;
    if (!http.Running()) return false;
    http.Stop();
    return true;
  };
  zk::coordinator::SignalStopper stopper(cancel, stop_serving);
  // A self-update that installed a build stops the process the same way,
  // then the new build takes over (below).
  zk::coordinator::takeOverRequest take_over;
  auto request_take_over = [&, cancel = cancel] {
    if (take_over.Requested()) return;
    take_over.Request();
    Logf("self-update: stopping to restart into the installed build");
    cancel();
    std::thread([&] {
      while (!stop_serving()) std::this_thread::sleep_for(10ms);
    }).detach();
  };
  auto process_log = [](const std::string& line) { zk::base::Log(line); };

  auto vocab = zk::config::LoadVocabulary(f.tags_file, f.db);
  if (!vocab) Fatalf("tag vocabulary: %v", vocab.error());
  zk::config::SetActiveVocabulary(vocab->vocabulary);
  zk::base::Log(vocab->report.StartupLine());

  if (auto why = zk::coordinator::databaseFolderRefusal(f.db); !why.empty()) Fatalf("%s", why);
  // Held until the process ends or execs its successor, before anything
  // writes: a second coordinator on this database stops here.
  auto db_lock = zk::store::DatabaseLock::Acquire(f.db);
  if (!db_lock) Fatalf("%v", db_lock.error());

  struct stat db_stat;
  const bool existed = ::stat(f.db.c_str(), &db_stat) == 0;
  std::error_code ec;
  std::string wd = std::filesystem::current_path(ec).string();
  if (ec) wd.clear();
  auto opened = zk::store::Store::Open(f.db);
  if (!opened) Fatalf("open store: %v", opened.error());
  zk::base::Log(zk::coordinator::describeDatabase(f.db, existed, wd));
  std::shared_ptr<zk::store::Store> st = std::move(*opened);

  const std::string db_dir = zk::base::DirPath(f.db);
  const std::string blob_dir = f.blobs.empty() ? zk::base::JoinPath({db_dir, "blobs"}) : f.blobs;
  if (auto r = st->SetBlobDir(blob_dir); !r) Fatalf("blob dir %q: %v", blob_dir, r.error());
  Logf("file store: %s", blob_dir);

  const std::string key_path = zk::store::KeyPathFor(f.db);
  auto key = zk::store::LoadOrCreateKey(key_path);
  if (!key) Fatalf("secret key %q: %v", key_path, key.error());
  st->SetSecretKey(*key);
  if (auto r = zk::store::EncryptExistingSecrets(*st, zk::base::Context{}); !r)
    Fatalf("encrypt existing secrets: %v", r.error());
  Logf("secrets-at-rest: encrypted (key %s)", key_path);

  auto backfilled = zk::store::BackfillLegacyDeliveries(*st, zk::base::Context{});
  if (!backfilled) Fatalf("backfill legacy deliveries: %v", backfilled.error());
  if (*backfilled > 0) Logf("legacy deliveries: back-filled %d row(s)", *backfilled);

  // libxml2 and xmlsec1, set up once before any request thread reads XML.
  zk::saml::Init();
  zk::api::Server server;
  server.SetMainStore(st);
  server.SetShadow(std::make_shared<zk::api::BoundedShadowRecorder>());
  server.SetMaxAttempts(2);
  server.SetBackupsDir(zk::base::JoinPath({db_dir, "backups"}));
  server.SetBackupKeep(f.backup_keep);
  const std::string exe = zk::coordinator::executablePath();
  const std::string exe_dir = exe.empty() ? std::string() : zk::base::DirPath(exe);
  server.SetRunnerBinary(zk::coordinator::resolveRunnerBin(f.runner_bin));
  server.SetWorkBinary(zk::coordinator::resolveWorkBin(f.work_bin));
  server.SetCLIBinary(zk::coordinator::resolveCLIBin(f.cli_bin));
  if (!server.Options().cli_bin.empty()) {
    Logf("cli distribution: %s", server.Options().cli_bin);
  } else {
    Logf(
        "cli distribution: DISABLED — no --cli-bin and no `zelto` in %s; /update/cli will 404 and worker machines "
        "cannot self-update",
        exe_dir.empty() ? std::string("the coordinator's directory") : exe_dir);
  }
  server.SetPlaybookDir(f.playbook_dir);
  server.SetUpdateBinary(exe);
  server.SetUpdateURL(f.update_url);
  server.SetAuth(f.auth);
  server.SetAllowSignup(f.allow_signup);
  server.SetPublicStatus(f.public_status);
  server.SetTaskTokens(f.task_tokens);
  server.SetMetricsPublic(f.metrics_public);
  server.SetRateLimit(f.rate_limit);

  if (f.tenant == "multi") {
    server.SetPool(std::make_unique<zk::api::StorePool>(f.tenant_root, 128));
    server.SetResolver(std::make_unique<zk::api::TenantResolver>(zk::api::TenantResolver{true, f.domain}));
    server.SetSharedHost(true);
    Logf("tenancy: MULTI (root=%s domain=%s) — executor DISABLED (no customer code)", f.tenant_root, f.domain);
  } else {
    zk::base::Log("tenancy: single (self-hosted)");
  }

  if (f.auth) {
    zk::coordinator::bootstrapAdmin(*st);
  } else {
    zk::base::Log("AUTH DISABLED — endpoints are ungated. Enable --auth before remote exposure.");
  }

  auto env_reader = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  auto pin =
      zk::coordinator::resolveBuildSetting("--update-pin", "ZELTO_COORDINATOR_UPDATE_PIN", f.update_pin, env_reader);
  if (!pin) Fatalf("update: %v", pin.error());
  auto update_opts =
      zk::coordinator::coordinatorUpdateOptions(f.update_url, f.update_interval, f.freeze_updates, *pin, process_log);
  server.SetUpdatePin(*pin);
  server.SetUpdateInterval(f.update_interval);
  auto same_schema = zk::coordinator::resolveBuildSetting(
      "--downgrade-same-schema", "ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA", f.downgrade_same_schema, env_reader);
  if (!same_schema) Fatalf("update: %v", same_schema.error());
  update_opts.DowngradeSameSchema = *same_schema;
  auto backup = std::make_shared<zk::coordinator::downgradeBackup>();
  backup->db = st.get();
  backup->dbPath = f.db;
  backup->backupsDir = zk::base::JoinPath({db_dir, "backups"});
  backup->tenantRoot = f.tenant == "multi" ? f.tenant_root : std::string();
  backup->logf = process_log;
  update_opts.BeforeReplace = [backup](const zk::base::Context& c, int64_t running, int64_t target) {
    return backup->run(c, running, target);
  };
  update_opts.OnCheck = [&server](const zk::selfupdate::Plan& plan, const zk::base::Error& err) {
    server.RecordUpdateCheck(plan, err);
  };
  if (!f.update_url.empty()) server.SetUpdateOptions(update_opts);

  if (f.update_now) {
    if (auto err = zk::coordinator::runUpdateNow(zk::base::Context{}, update_opts, process_log, exe))
      Fatalf("update: %v", err);
    server.RefreshServed(zk::base::Context{}, process_log);
    server.StopUpdates();
    if (auto closed = st->Close(); !closed) Logf("zelto-coordinator: close store: %v", closed.error());
    return 0;
  }

  auto set = zk::store::PipelineSet(*st, ctx);
  if (!set) Fatalf("pipeline config is unusable, refusing to boot: %v", set.error());
  const std::vector<std::string> execute_caps = {"can-execute"};
  const std::vector<std::vector<std::string>> review_chain = {{"can-review"}};
  (void)zk::coordinator::warnPipelineSatisfiability(ctx, *st, *set, execute_caps, review_chain);

  server.SetPipelineCaps(execute_caps, review_chain);
  auto reactor = zk::coordinator::NewCoordinatorReactor(*st);
  server.SetRestart(request_take_over);

  zk::coordinator::runningLoops loops;
  loops.Start(ctx, {"reactor", [&reactor](const zk::base::Context& c) { (void)reactor->Run(c, 1s); }});
  zk::coordinator::loopSettings settings;
  settings.st = st.get();
  settings.server = &server;
  settings.feedback_sandbox = f.feedback_sandbox;
  settings.brief_poll_interval = f.brief_poll_interval;
  settings.brief_poll_dry_run = f.brief_poll_dry_run;
  settings.failwatch = zk::coordinator::newFailWatchIfSentinel(*st, f.db, escalationWiring());
  settings.update_opts = update_opts;
  settings.update_opts.AfterReplace = [&](const zk::selfupdate::Plan&) { request_take_over(); };
  settings.update_url = f.update_url;
  settings.update_interval = f.update_interval;
  for (auto& loop : zk::coordinator::backgroundLoops(std::move(settings))) loops.Start(ctx, std::move(loop));

  // Everything started above ends before the process does, whichever way.
  auto stop_all = [&] {
    cancel();
    loops.Join();
    server.StopUpdates();
    server.SetRateLimit(0);
  };

  // Every connection is a descriptor.
  if (auto files = zk::httpd::RaiseFileLimit(); files) {
    Logf("open files: soft limit %d (was %d), hard limit %d", files->soft, files->soft_before, files->hard);
  } else {
    Logf("open files: cannot raise the soft limit: %v", files.error());
  }
  Logf("zelto-coordinator: db=%s addr=%s auth=%v", f.db, f.addr, f.auth);

  auto host_port = zk::api::SplitListenAddr(f.addr);
  if (!host_port) {
    stop_all();
    Fatalf("serve: %v", host_port.error());
  }
  zk::api::Mount(http, server);
  if (http.Listen(host_port->first, host_port->second) < 0) {
    const int err = errno;
    stop_all();
    Fatalf("serve: listen tcp %s: %s", f.addr, std::string(std::strerror(err)));
  }
  if (!ctx.Err()) http.Serve();
  serving_over = true;
  if (!stopper.Stopping() && !take_over.Requested()) {
    stop_all();
    Fatalf("serve: %v", zk::base::NewError("http: Server closed"));
  }

  stop_all();
  if (auto closed = st->Close(); !closed) Logf("zelto-coordinator: close store: %v", closed.error());
  zk::base::Log("zelto-coordinator: stopped");
  if (take_over.Requested() && !stopper.Stopping()) {
    // The new build takes the lock as it starts, in this same process.
    (*db_lock)->Release();
    zk::coordinator::execTakeOver(server.Options().update_bin, original_args);
    return 1;
  }
  return 0;
}
