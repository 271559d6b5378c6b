// zelto-coordinator: opens the store and serves the coordinator API.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "config/tags.h"
#include "startup.h"
#include "store/messages.h"
#include "store/secrets.h"
#include "store/store.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using zk::base::Fatalf;
using zk::base::Logf;

struct Flags {
  std::string db, addr, runnerBin, blobs, playbookDir;
  bool auth = false, allowSignup = false, taskTokens = false, publicStatus = false, metricsPublic = false;
  int64_t rateLimit = 1200;
  std::string tenant, tenantRoot, domain, updateURL;
  std::chrono::nanoseconds updateInterval{};
  std::string updatePin, downgradeSameSchema;
  bool updateNow = false, freezeUpdates = false;
  std::string workBin, cliBin, feedbackSandbox;
  int64_t backupKeep = 24;
  std::chrono::nanoseconds briefPollInterval{};
  std::string tagsFile;
  bool briefPollDryRun = false;
};

void defineFlags(zk::base::FlagSet& fs, Flags& f) {
  fs.StringVar(&f.db, "db", "zelto.db", "path to the SQLite database file");
  fs.StringVar(&f.addr, "addr", ":7000", "address the HTTP server listens on");
  fs.StringVar(&f.runnerBin, "runner-bin", "",
               "zelto-runner binary to serve for runner self-update (default: alongside this binary)");
  fs.StringVar(&f.blobs, "blobs", "",
               "directory for the file store (default: <db-dir>/blobs; point at a NAS mount for capacity)");
  fs.StringVar(&f.playbookDir, "playbook-dir", "",
               "checkout of the playbooks repository that GET /tasks/{id}/playbook and the client's lessons-for-task command "
               "retrieve lessons from (empty disables retrieval). Nothing pulls it: a stale checkout serves stale "
               "lessons silently, so keep it fresh with a git pull on a timer");
  fs.BoolVar(&f.auth, "auth", false, "enforce token/role auth on all endpoints (required before remote exposure)");
  fs.BoolVar(&f.allowSignup, "allow-signup", false,
             "open self-service account registration (POST /signup); default admin-provisioned only");
  fs.BoolVar(&f.taskTokens, "task-tokens", false,
             "issue a task-bound runner token with each task claimed through GET /next; it works only on that task "
             "and only while the claim is held (default off)");
  fs.BoolVar(&f.publicStatus, "public-status", false,
             "serve the read-only status dashboard (/ and /status) without auth; default off (secure — it exposes "
             "worker/queue/project info)");
  fs.BoolVar(&f.metricsPublic, "metrics-public", false,
             "serve GET /metrics (Prometheus) without a token; default off (it names every project and worker), and "
             "the token is required even without --auth");
  fs.IntVar(&f.rateLimit, "rate-limit", 1200,
            "max requests/minute per credential-or-IP (0 disables); protects against floods/brute-force");
  fs.StringVar(&f.tenant, "tenant", "single", "tenancy: single (self-hosted) | multi (shared host, per-subdomain tenants)");
  fs.StringVar(&f.tenantRoot, "tenant-root", "", "multi: directory holding per-tenant DBs");
  fs.StringVar(&f.domain, "domain", "", "multi: base domain for subdomain tenant routing (e.g. zelto.example.com)");
  fs.StringVar(&f.updateURL, "update-url", "",
               "self-update channel base URL serving /manifest and /binary (e.g. a peer coordinator's "
               "http://host:7080/update, or the maker's distribution server); empty disables");
  fs.DurationVar(&f.updateInterval, "update-interval", 24h, "how often to check the update channel");
  fs.StringVar(&f.updatePin, "update-pin", "",
               "update pin: a build number this coordinator updates up to and never past, read from "
               "<update-url>/v/<N>/; a running build above it is a deliberate downgrade, refused unless "
               "--downgrade-same-schema names the same build, and then taken only after a verified backup of every "
               "store. Overrides ZELTO_COORDINATOR_UPDATE_PIN; empty means the environment decides, 0 means no pin.");
  fs.StringVar(&f.downgradeSameSchema, "downgrade-same-schema", "",
               "the operator's assertion that the running build and the update pin P share one database schema, "
               "given as P (it counts only when it names the pin). With it, a pinned downgrade of this coordinator "
               "first takes a verified pre-downgrade-*.db snapshot of --db and of every tenant, each into its own "
               "backup directory, and is refused if any is missing; without it the downgrade is refused. Nothing "
               "checks the assertion. Overrides ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA; empty means the environment "
               "decides.");
  fs.BoolVar(&f.updateNow, "update-now", false,
             "check the update channel once, apply if newer, then exit (does not start the server)");
  fs.BoolVar(&f.freezeUpdates, "freeze-updates", false,
             "keep checking for updates but never apply them; reports availability without downloading or "
             "replacing the binary. Default false: a host that silently stops updating is worse than one that "
             "updates unexpectedly, because nothing surfaces it.");
  fs.StringVar(&f.workBin, "work-bin", "",
               "zelto-work binary to distribute at /update/work/* (default: alongside this binary if present)");
  fs.StringVar(&f.cliBin, "cli-bin", "",
               "zelto CLI binary to distribute at /update/cli/* (default: alongside this binary if present); without "
               "it the CLI has no distribution path at all and every seat goes stale silently");
  fs.StringVar(&f.feedbackSandbox, "feedback-sandbox", "",
               "VENDOR-side: sandbox project for auto-fixing beta feedback (empty disables). Every open bug report is "
               "triaged; qualifying ones open an execute-review task here behind the land gate. Do NOT set on "
               "customer coordinators.");
  fs.IntVar(&f.backupKeep, "backup-keep", 24,
            "how many DB snapshots POST /backup retains (0 = keep all). Pruning is by count, never by age: with an "
            "hourly backup job this is the recovery horizon in hours (24 = one day)");
  fs.DurationVar(&f.briefPollInterval, "brief-poll-interval", 0ns,
                 "how often to poll forges for needs-brief issues (0 disables)");
  fs.StringVar(&f.tagsFile, "tags-file", "",
               "path to this install's tag vocabulary (default: tags.json beside --db, else built-in defaults whose "
               "project dimension is empty, so every project: tag is refused until a file names the install's "
               "projects); a named file that cannot be read or parsed is fatal, never a silent fallback");
  fs.BoolVar(&f.briefPollDryRun, "brief-poll-dry-run", false,
             "log what the brief poller WOULD create, and create nothing");
}

}  // namespace

int main(int argc, char** argv) {
  zk::version::MaybePrint(argc, argv);

  Flags f;
  zk::base::FlagSet fs("zelto-coordinator");
  defineFlags(fs, f);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto r = fs.Parse(args); !r) return zk::base::Is(r.error(), zk::base::ErrHelp()) ? 0 : 2;

  zk::coordinator::validateMultiTenantFlags(f.tenant, f.tenantRoot, f.domain, f.db);

  auto vocab = zk::config::LoadVocabulary(f.tagsFile, f.db);
  if (!vocab) Fatalf("tag vocabulary: %v", vocab.error());
  zk::config::SetActiveVocabulary(vocab->vocabulary);
  zk::base::Log(vocab->report.StartupLine());

  struct stat dbStat;
  const bool existed = ::stat(f.db.c_str(), &dbStat) == 0;
  std::error_code ec;
  std::string wd = std::filesystem::current_path(ec).string();
  if (ec) wd.clear();
  auto opened = zk::store::Store::Open(f.db);
  if (!opened) Fatalf("open store: %v", opened.error());
  zk::base::Log(zk::coordinator::describeDatabase(f.db, existed, wd));
  std::shared_ptr<zk::store::Store> st = std::move(*opened);

  const std::string dbDir = zk::base::DirPath(f.db);
  const std::string blobDir = f.blobs.empty() ? zk::base::JoinPath({dbDir, "blobs"}) : f.blobs;
  if (auto r = st->SetBlobDir(blobDir); !r) Fatalf("blob dir %q: %v", blobDir, r.error());
  Logf("file store: %s", blobDir);

  const std::string keyPath = zk::store::KeyPathFor(f.db);
  auto key = zk::store::LoadOrCreateKey(keyPath);
  if (!key) Fatalf("secret key %q: %v", keyPath, key.error());
  st->SetSecretKey(*key);
  if (auto r = zk::store::EncryptExistingSecrets(*st, zk::store::Ctx{}); !r)
    Fatalf("encrypt existing secrets: %v", r.error());
  Logf("secrets-at-rest: encrypted (key %s)", keyPath);

  auto backfilled = zk::store::BackfillLegacyDeliveries(*st, zk::store::Ctx{});
  if (!backfilled) Fatalf("backfill legacy deliveries: %v", backfilled.error());
  if (*backfilled > 0) Logf("legacy deliveries: back-filled %d row(s)", *backfilled);

  zk::api::Server server;
  server.st = st;
  server.shadow = std::make_shared<zk::api::boundedShadowRecorder>();
  server.SetMaxAttempts(2);
  server.backupsDir = zk::base::JoinPath({dbDir, "backups"});
  server.backupKeep = f.backupKeep;
  const std::string exe = zk::coordinator::executablePath();
  const std::string exeDir = exe.empty() ? std::string() : zk::base::DirPath(exe);
  server.SetRunnerBinary(zk::coordinator::resolveRunnerBin(f.runnerBin));
  server.SetWorkBinary(zk::coordinator::resolveWorkBin(f.workBin));
  server.SetCLIBinary(zk::coordinator::resolveCLIBin(f.cliBin));
  if (!server.cliBin.empty()) {
    Logf("cli distribution: %s", server.cliBin);
  } else {
    Logf("cli distribution: DISABLED — no --cli-bin and no `zelto` in %s; /update/cli will 404 and worker machines "
         "cannot self-update",
         exeDir.empty() ? std::string("the coordinator's directory") : exeDir);
  }
  server.SetPlaybookDir(f.playbookDir);
  server.SetUpdateBinary(exe);
  server.SetUpdateURL(f.updateURL);
  server.SetAuth(f.auth);
  server.SetAllowSignup(f.allowSignup);
  server.SetPublicStatus(f.publicStatus);
  server.SetTaskTokens(f.taskTokens);
  server.SetMetricsPublic(f.metricsPublic);
  server.SetRateLimit(f.rateLimit);

  if (f.tenant == "multi") {
    server.pool = std::make_unique<zk::api::StorePool>(f.tenantRoot, 128);
    server.resolver = std::make_unique<zk::api::TenantResolver>(zk::api::TenantResolver{true, f.domain});
    server.SetSharedHost(true);
    Logf("tenancy: MULTI (root=%s domain=%s) — executor DISABLED (no customer code)", f.tenantRoot, f.domain);
  } else {
    zk::base::Log("tenancy: single (self-hosted)");
  }

  if (f.auth) {
    zk::coordinator::bootstrapAdmin(*st);
  } else {
    zk::base::Log("AUTH DISABLED — endpoints are ungated. Enable --auth before remote exposure.");
  }

  auto envReader = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  auto pin = zk::coordinator::resolveBuildSetting("--update-pin", "ZELTO_COORDINATOR_UPDATE_PIN", f.updatePin,
                                                  envReader);
  if (!pin) Fatalf("update: %v", pin.error());
  server.SetUpdatePin(*pin);
  server.SetUpdateInterval(f.updateInterval);
  auto sameSchema = zk::coordinator::resolveBuildSetting(
      "--downgrade-same-schema", "ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA", f.downgradeSameSchema, envReader);
  if (!sameSchema) Fatalf("update: %v", sameSchema.error());

  Logf("zelto-coordinator: db=%s addr=%s auth=%v", f.db, f.addr, f.auth);

  auto hostPort = zk::api::SplitListenAddr(f.addr);
  if (!hostPort) Fatalf("serve: %v", hostPort.error());
  httplib::Server http;
  // Every event stream holds a worker thread for as long as its client
  // listens, so the pool is far larger than the core count.
  http.new_task_queue = [] { return new httplib::ThreadPool(256); };
  zk::api::ExclusiveAddress(http);
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);
  zk::api::Mount(http, server.Handler());
  if (!http.bind_to_port(hostPort->first, hostPort->second)) {
    Fatalf("serve: listen tcp %s: %s", f.addr, std::string(std::strerror(errno)));
  }
  http.listen_after_bind();
  Fatalf("serve: %v", zk::base::NewError("http: Server closed"));
}
