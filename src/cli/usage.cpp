// The usage text and the two verbs' own help texts.
#include <string>

#include "cli/frame_internal.h"

namespace zk::cli {

namespace {

constexpr std::string_view kTaskAddSynopsis =
    "task add \"<brief>\" [--type] [--priority] [--pipeline] [--no-pipeline] [--caps a,b] [--files f1,f2] "
    "[--complexity N] [--complexity-strict] [--schedule \"22:00-08:00\"] [--file <path>] [--project P] "
    "[--target <id>] [--target-strict] [--deliverable <symbol>] [--deliverable-strict] [--deliverable-repo <dir>] "
    "[--deps id1,id2] [--tags dimension:value,...]";

// One command line per entry, its continuation lines after it. %s is the
// task add synopsis.
constexpr std::string_view kUsage = R"(Usage: zelto <command> [args...]

Commands:
  %s
  task show <id> [--brief-only]
  task revalidate <id>
  task recover-stalled <parent-id> [--dry-run]   (admin; re-open ONE pipeline stranded by the pre-#1273 "no stage left to run" stall)
  task repair-ref <id> -ref <ref> -reason <why>   (admin: rewrite a stranded result_ref)
  task done <id>
  task project <id...> <project>
  task claim <id>                 (assign a task to this session; distinct from file-lock "claim" below)
  image "<prompt>" [--negative --size WxH --steps N --seed S --model M --project P]
  render "<command>" [--priority] [--workdir] [--timeout] [--file f1,f2] [--output o1,o2] [--training] [--fast] [--project P]
  land <task-id>   (land an approved execute-review pipeline)
  review <list|show|claim|approve|reject [--escalate]|condition-met> ...
     condition heads: after an approve with a condition, the coder pushes the condition as a
     new head on top of the approved commit; the reviewer reads the delta and runs
     `zelto review condition-met <review-id> --sha H [-C <checkout>]` in a checkout holding both
     commits. It refuses a head that does not descend from the approved commit (or the last
     recorded head), records the delta's commit count and diffstat, and land then pins that
     head. Only the seat that recorded the verdict may do this, with its own token, and only
     for an approve with a condition.
  tracker <providers | show [--project P] | set --provider <p> --base-url <u> --token <t> [...] | rm [--project P]>
  forge <set --repo owner/name (--token-file <path> | --token -) [--provider p] [--server url] [--project P] | show [--project P] | rm [--project P] | default set|show>
  github <set --repo owner/name --token <t> [--project P] | show [--project P]>
  notify <targets | show [--project P] | set --target <t> --url <u> [...] | test [--project P] | rm --target <t>>
  budget <show [--project P] | set --limit <usd> [--alert-pct N] [--hard-stop] | rm [--project P]>
  policy <show [--project P] | set --local-only[=true|false] | rm [--project P]>   (data-egress control: refuses any dispatch whose data would leave the configured network)
  land-policy <show [--project P] | set --min-approvers N [--landers a,b] | rm [--project P]>
  approve <parent-id> --sha <commit>   (admin) approve the one commit a land will merge; counts toward --min-approvers
  pipeline <list | show <name> [--json] | set --file F|- | validate --file F|- | rm <name>>
     pipeline DEFINITIONS (admin), not the registry of running pipelines;
     `zelto pipeline --help` has the schema notes and the closed vocabularies
  roadmap <new --project P --title T | ls --project P | items <roadmap-id> | item <add|slice|start> ...>
     a roadmap is per-project ordered work, cut into scope slices (pipeline, difficulty and
     strictness, dependencies, files, done checks, risk flags, tags);
     `item start` turns a slice into a task ONCE: a second start returns the same task id;
     `zelto roadmap --help` has the details
  sso <show | set --issuer <u> --client-id <id> --client-secret <s> --redirect-url <u> [--enabled] | enable | disable>   (SSO/OIDC; SCIM at /scim/v2/Users)
  saml <show | set --sp-entity-id <u> --acs-url <u> (--idp-metadata-url <u> | --idp-metadata-file <p>) [--enabled] | enable | disable>
  board [--status] [--project P] [--all]
  cost [--since]
  runs [--project P] [--task ID] [--since TS]
  stats [--project P] [--since 168h] [--worker W]
  audit [--limit N] | audit verify   (recent entries; verify the tamper-evident hash chain)
  diag <list|export> ...
  wakes [--role r] [--limit N] [--since 24h] [--until 1h]
  frontier <status|on|off|auto>    (dispatch switch for frontier-capped tasks)
  workers
  workers rm <id...>
  tags list                 the controlled tag vocabulary: its six dimensions and every
                            allowed value. A tag is written dimension:value; a bare value
                            is accepted only when exactly one dimension owns it.
  lessons for-task <id> --stage <scope|brief|execute|review|land> [--role r] [--max-bytes n]
                            the playbook entries and lessons whose tags the task's tags
                            satisfy, plus the role's standing checklist. Matching is an
                            exact tag match; the output says how many files were scanned
                            and how many of them are tagged.
  lessons add <slug> --title <t> --tags <t1,t2> [--role r] [--body <text>|--body-file <path>] [--dir <playbooks>]
                            writes a new tagged lesson into the local playbooks checkout;
                            an unknown tag is refused and nothing is written. You commit
                            and push it yourself: the coordinator serves its own
                            checkout.
  addresses
  endpoints
  file <add <path> [--task id] [--name dest] [--kind input|training] [--fast] | get <id> [dest] | ls --task <id>>
  bundle fetch <row> [-repo DIR]   for bundle-route projects: download, verify and fetch the
                                   draft's bundle into refs/import/<parent>/<branch> only; a bad
                                   or missing bundle is recorded on the review as a bundle-invalid file.
  token <create|ls|revoke> ...
  account <create <username> --password <pw> [--role user] [--name ..] [--project ..] | ls | disable <u> | enable <u> | role <u> <role> | rm <u>>
  capability <set <model> <score 0..1> | ls>
  doctor [--channel <url>]
  myview --role <role> [--project <p>]
  endpoint add --provider <p> --model <m> [--address --machine --tier --cost-in --cost-out]
  endpoint add --preset <llamacpp|vllm|lmstudio> [--model <m>] [--address --machine --tier --cost-in --cost-out]
  endpoint add-ollama [--url] [--tier]
  endpoint rm <id...>
  endpoint hosted <id> <yes|no|unset>
  init [--coordinator] [--ollama]
  session register [--name] [--role] [--host] [--caps a,b] [--meta k=v,k=v]
  sessions
  session heartbeat
  project use <name>
  project create <name> [--use]
  project retire <name>
  project reactivate <name>
  project delete <name> --yes      (permanently deletes a retired project + all its data)
  projects
  protocol [set <file>]
  claim <path...> [--branch] [--note]
  claims [--all]
  unclaim <id>
  msg send <to> "<body>" [--kind task]
        <to> is one of four forms:
          a registered session name, exactly as `zelto workers` prints it;
          host:role, resolved to the worker that currently holds the role
            (a worker of exactly that name wins instead while it is live,
            that is, while its status is idle or working);
          a bare role that some registered worker holds;
          all, a broadcast to every seat.
        An address that no registered worker's name or role matches is
        refused, so a message is never stored where nobody will read it.
        Liveness (status idle or working) is required only for the
        exact-name match inside a host:role address; a registered name or
        role is accepted whatever its status, and the message waits in its
        inbox until a session of that seat reads it.
  inbox [--all] [--ids]     --ids prints one id<TAB>sender record per message,
                            taken from the API fields, for scripts: the rendered
                            table cannot be parsed back into ids.
  msg ack <id>
  msg read <id>
  msg show <id>              open one message; opening marks it read
  msg unread <id>            put it back to unread
  msg status <id>            delivery/read state, per recipient, of a message you sent
  jobs [--host h] [--all]
  job set --name <n> [--host] [--schedule] [--recipe] [--status]
  job rm <name>
  fact set <key> <value>
  fact get <key>
  facts
  report <bug|feature> "<title>" [--body ...]   |   report status <id> <open|triaged|done|wontfix>
  reports [--kind bug|feature] [--status open|triaged|done|wontfix] [--project P]
  check <show <report_id> [--json] [--verify [--repo DIR] [--remote NAME] [--main BRANCH]] | log <log_ref>>
  backup [-max-age <dur>] [-check]   (snapshot the coordinator DB; -check only reports age)
     exit codes: 0 written and verified, 3 destination exists, 4 reported success but unverified,
     5 backups directory unusable, 6 write failed, 7 newest snapshot stale
  runner join <coordinator> --token <t> [--name] [--ollama] [--install]
  runner update [--restart] [--runner-bin <path>] [--coordinator <url>]
  land-capability <show | set <cap> | off>   (the land stage's switch; unset = no land task)
  coordinator update              (trigger an immediate update check on the coordinator)
  self-update [-check] [-force]   (update this zelto CLI from the coordinator's channel)
  role-wake status                (which role-wake payload this seat is running)
  role-wake converge [-dry-run]   (refresh the role-wake payload from this binary)

Connection: set ZELTO_COORDINATOR (default http://localhost:7000) and ZELTO_TOKEN.
)";

constexpr std::string_view kRoadmapHelp =
    R"(zelto roadmap — per-project ordered work, cut into scope slices (design §3)

  new --project <p> --title <t>        create a roadmap
  ls --project <p>                     list a project's roadmaps
  items <roadmap-id>                   list items in order, with their slice fields
  item add <roadmap-id> --title <t> [--intent <s>] [--priority <1-5>]
  item slice <item-id> [flags]         SET all eight slice fields (see below)
  item start <item-id> [--caps a,b]    create the task from the slice and link it (ONCE: a
                                       second start returns the SAME task id, not a new task)

item slice flags (every one is OPTIONAL, and omitting one CLEARS it):
  --pipeline <name>      which pipeline runs this slice; must be a DEFINED name
  --difficulty <0-100[ strict]>
                         routing difficulty; 0 means unset, not trivial. Add the word
                         "strict" ("70 strict") to refuse the grace-window fallback to an
                         under-tier worker; it needs a non-zero difficulty to mean anything
  --deps <id,id>         roadmap ITEM ids, same roadmap only
  --files <p,p>          touched paths
  --done-checks <s;s>    objective checks, SEMICOLON-separated (a check may contain a comma)
  --risks <f,f>          risk flags; one of: schema auth security credentials release
                         public-api migration. Any risk flag blocks automatic landing (§5)
  --tags <t,t>           "dimension:value", or a bare value that is unambiguous

⛔ "item slice" IS A WHOLE-SLICE WRITE, NOT A PATCH. It maps to PUT, so a flag you leave out is
   written as EMPTY rather than left alone. To change one field, read the item with "items"
   first and pass every value you want to keep.
)";

constexpr std::string_view kPipelineHelp = R"(usage: zelto pipeline <list|show|set|validate|rm> [args]

  list                        every effective definition with its source (shipped|override|custom)
  show <name> [--json]        one definition; --json prints the stored JSON verbatim
  set --file <path>|-         store a definition (admin); - reads stdin
  validate --file <path>|-    dry-run the same checks and write NOTHING
  rm <name>                   remove an override or custom definition (admin)

Writing a definition:
  Stage names are a CLOSED vocabulary: scope, brief, execute, review, land.
  The five on_failure actions are: retry, rebrief, escalate, handoff, fail.
  Definitions are global by name: there are no per-project definitions.
  V3 is checked now against registered workers and NOT continuously — a worker leaving
  later is not detected (runtime warning deferred).

  rebrief and handoff are refused today (not implemented yet), as is exponential backoff.
  A custom name is DISPATCHABLE once stored, provided its shape is one v1's reactor runs:
    A [brief? execute review land?]   B [scope(fan_out child_template=<an A-shape>)]
    C [scope(fan_out shared_branch) execute review land?]
  "set" and "validate" warn when a definition is stored but not dispatchable, and name the rule.
)";

}  // namespace

const std::string& usageText() {
  static const std::string text = [] {
    std::string t(kUsage);
    t.replace(t.find("%s"), 2, kTaskAddSynopsis);
    return t;
  }();
  return text;
}

const std::string& roadmapHelpText() {
  static const std::string text(kRoadmapHelp);
  return text;
}

const std::string& pipelineHelpText() {
  static const std::string text(kPipelineHelp);
  return text;
}

}  // namespace zk::cli
