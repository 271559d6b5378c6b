/*
 * Turns the coordinator's argv into a filled Flags. Three helpers each register one group of flags
 * on a shared base::FlagSet, tying a flag's name, default and help text to the address of a Flags
 * field; parseFlags calls them all and then parses, so the values land straight in the caller's
 * struct. Nothing here acts on a value: paths left empty, tenancy names and address lists are
 * passed on as text for whoever reads Flags.
 */
#include "flags.h"

#include <vector>

#include "api/ratelimit.h"
#include "api/tenant.h"
#include "base/flag.h"
#include "base/format.h"
#include "selfupdate/selfupdate.h"

namespace zk::coordinator {

using namespace std::chrono_literals;

namespace {

// Registers where the server listens, who may call it, its limits and its tenancy. Only addresses
// of f's fields go to the set, so f must stay in place until Parse has run.
void defineServingFlags(base::FlagSet& fs, Flags& f) {
  fs.StringVar(&f.db, "db", "zelto.db", "path to the SQLite database file");
  fs.StringVar(&f.addr, "addr", ":7000", "address the HTTP server listens on");
  // Empty stands for "not given": the fallback path in the help is not worked out here, so a
  // reader of the field has to handle the empty string. The same holds for -blobs.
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
  // Flags::rate_limit starts at the same 1200 in flags.h, so a Flags that never went through
  // parsing agrees with the command line; change both together. 1200 a minute averages 20 requests
  // a second.
  fs.IntVar(&f.rate_limit, "rate-limit", 1200,
            "max requests/minute per authenticated credential, else per client IP (0 disables); also limits login "
            "tries per username (10 at once, then one per 30s); protects against floods/brute-force");
  // The field itself starts out empty in Flags; "single" comes only from this registration.
  fs.StringVar(&f.tenant, "tenant", "single",
               "tenancy: single (self-hosted) | multi (shared host, per-subdomain tenants)");
  fs.StringVar(&f.tenant_root, "tenant-root", "", "multi: directory holding per-tenant DBs");
  fs.StringVar(&f.domain, "domain", "", "multi: base domain for subdomain tenant routing (e.g. zelto.example.com)");
  // The bounds in the help are formatted from the api constants, so the text follows when a limit
  // changes. The five arguments fill the five verbs in order: burst and refill per address, burst
  // and refill for all addresses, then the folder cap.
  fs.BoolVar(&f.create_tenants, "create-tenants", false,
             base::Sprintf("multi: a request for a subdomain without a tenant creates it (its folder, database and "
                           "key): %v per client address (then one every %v), %v at once from all addresses (then one "
                           "every %v), none once the tenant root holds %d folders; default off: a tenant exists once "
                           "the operator creates <tenant-root>/<id>, and other subdomains are answered 404",
                           api::kTenantCreationsPerAddress, api::kTenantCreationRefillPerAddress,
                           api::kTenantCreationsAtOnce, api::kTenantCreationRefill, api::kMaxTenantFolders));
  fs.StringVar(&f.egress_allow, "egress-allow", "",
               "comma-separated addresses or networks (127.0.0.2, 10.0.0.0/8, fd00::/8) that calls to addresses the "
               "operator did not choose may reach although they are loopback, link-local or this host's own: with "
               "multi, tenants' calls to the addresses they set (webhooks, forges, trackers, sign-on providers, model "
               "endpoints); on a single host, the gateway's calls to model endpoints a runner registered (an admin's "
               "own endpoints, and one an admin marks hosted, are called as they are). Default none: those calls "
               "reach no service of this host or its neighbours. The unspecified addresses 0.0.0.0 and :: are never "
               "reached");
  // Worked example: for a header "X, C, P", 1 takes P, the last entry, and 2 takes C, the one
  // before it. The number must match the proxies really in front, since counting one too many
  // reaches an entry the client wrote itself.
  fs.IntVar(&f.trusted_hops, "trusted-hops", api::kTrustedHops,
            "how many proxies in front of the coordinator add to X-Forwarded-For (nearest first; the nearest must "
            "run on this machine, since the header is read only from a loopback peer): the client's address is the "
            "entry the outermost of them added, so with the default 1 the last entry, the one a proxy here appended; "
            "entries before those are whatever the client wrote; 0 ignores the header. Per-address bounds (the "
            "request rate, new login names, tenant creation) count by this address, read as an address (a port, "
            "brackets and a zone dropped, an IPv4-mapped address as its IPv4 address, an IPv6 address as its /64); "
            "an entry that is no address counts as the proxy's own, with a log line at most once a minute");
  // The cast brings the limiter's own constant to the int64_t the flag stores. A small value makes
  // the map easy to fill: the flood test sets 50 and sends 200 names.
  fs.IntVar(&f.login_names, "login-names", static_cast<int64_t>(api::kLoginMaxNames),
            "how many usernames the login limit tracks at once; the least recently tried give way to new ones");
}

// Registers the update channel, the limits on what may be applied from it, and the binaries handed
// on to other programs.
void defineUpdateFlags(base::FlagSet& fs, Flags& f) {
  fs.StringVar(&f.update_url, "update-url", "",
               "self-update channel base URL serving /manifest and /binary (e.g. a peer coordinator's "
               "http://host:7080/update, or the maker's distribution server); empty disables");
  fs.DurationVar(&f.update_interval, "update-interval", selfupdate::kDefaultUpdateInterval,
                 "how often to check the update channel");
  // Text rather than a number because empty and "0" mean different things: empty leaves the choice
  // to the environment, while "0" says there is no pin. An integer defaulting to 0 could not tell
  // them apart.
  fs.StringVar(&f.update_pin, "update-pin", "",
               "update pin: a build number this coordinator updates up to and never past, read from "
               "<update-url>/v/<N>/; a running build above it is a deliberate downgrade, refused unless "
               "--downgrade-same-schema names the same build, and then taken only after a verified backup of every "
               "store. Overrides ZELTO_COORDINATOR_UPDATE_PIN; empty means the environment decides, 0 means no pin.");
  // Read together with the pin. By the help's rule, with build 43 running and a pin of 41, giving
  // 41 here lets the downgrade go on to its backups, while 42 or nothing leaves it refused.
  fs.StringVar(&f.downgrade_same_schema, "downgrade-same-schema", "",
               "the operator's assertion that the running build and the update pin P share one database schema, "
               "given as P (it counts only when it names the pin). With it, a pinned downgrade of this coordinator "
               "first takes a verified pre-downgrade-*.db snapshot of --db and of every tenant, each into its own "
               "backup directory, and is refused if any is missing; without it the downgrade is refused. Nothing "
               "checks the assertion. Overrides ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA; empty means the environment "
               "decides.");
  // Parsing only records this; parseFlags still returns nullopt, so the single check and the exit
  // are up to the caller.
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
}

// Registers the settings of feedback triage, backups, brief polling and the tag vocabulary.
void defineLoopFlags(base::FlagSet& fs, Flags& f) {
  fs.StringVar(&f.feedback_sandbox, "feedback-sandbox", "",
               "VENDOR-side: sandbox project for auto-fixing beta feedback (empty disables). Every open bug report is "
               "triaged; qualifying ones open an execute-review task here behind the land gate. Do NOT set on "
               "customer coordinators.");
  // The time covered depends on how often backups are made: 24 snapshots taken every ten minutes
  // reach back only four hours. Flags::backup_keep repeats the 24 in flags.h.
  fs.IntVar(&f.backup_keep, "backup-keep", 24,
            "how many DB snapshots POST /backup retains (0 = keep all), counting an admin's and those of callers "
            "below admin apart, so neither prunes the other's. Pruning is by count, never by age: with an hourly "
            "backup job this is the recovery horizon in hours (24 = one day)");
  fs.DurationVar(&f.brief_poll_interval, "brief-poll-interval", 0ns,
                 "how often to poll forges for needs-brief issues (0 disables)");
  // Empty must stay distinguishable from a path, because only a file the operator named is fatal
  // when it cannot be read.
  fs.StringVar(&f.tags_file, "tags-file", "",
               "path to this install's tag vocabulary (default: tags.json beside --db, else built-in defaults whose "
               "project dimension is empty, so every project: tag is refused until a file names the install's "
               "projects); a named file that cannot be read or parsed is fatal, never a silent fallback");
  // Has something to log only beside a positive -brief-poll-interval, as the default interval of 0
  // keeps the poller off.
  fs.BoolVar(&f.brief_poll_dry_run, "brief-poll-dry-run", false,
             "log what the brief poller WOULD create, and create nothing");
}

}  // namespace

// An empty result means carry on with f; a number means end the program with that status, so a
// returned 0 is not the same as no result.
std::optional<int> parseFlags(int argc, char** argv, Flags& f) {
  base::FlagSet fs("zelto-coordinator");
  // Every group has to be registered before Parse, which can only recognise flags the set already
  // holds. The order of the three calls is free, since no name occurs twice.
  defineServingFlags(fs, f);
  defineUpdateFlags(fs, f);
  defineLoopFlags(fs, f);
  // Skips the program name, so argc must be at least 1: "zelto-coordinator -db x" leaves "-db" and
  // "x".
  std::vector<std::string> args(argv + 1, argv + argc);
  // A request for help arrives as an error too, but it is what the user asked for and so ends with
  // 0; any other parse error gives 2.
  if (auto r = fs.Parse(args); !r) return base::Is(r.error(), base::ErrHelp()) ? 0 : 2;
  return std::nullopt;
}

}  // namespace zk::coordinator
