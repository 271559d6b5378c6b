// The verb table: every command the frame dispatches, with its lines of the
// usage text and its handler, in the order the usage text lists them.
#include "cli/admin/admin.h"
#include "cli/admin/forge_internal.h"
#include "cli/admin/listings_internal.h"
#include "cli/admin/tokens_internal.h"
#include "cli/frame_internal.h"
#include "cli/seat/coordination.h"
#include "cli/seat/seat_cmds.h"
#include "cli/seat/tags.h"
#include "cli/setup/doctor_internal.h"
#include "cli/setup/setup.h"
#include "cli/task/bundle_internal.h"
#include "cli/task/check_internal.h"
#include "cli/task/files_internal.h"
#include "cli/task/lessons.h"
#include "cli/task/work_internal.h"

namespace zk::cli {

namespace {

// A command and the lines the usage text gives it; path is the verb, or the
// verb and its sub-verb.
command row(std::string_view path, Handler run, std::string usage = {}) {
  // Starts from a default entry. Missing and Unknown are not touched here, because only subVerbs
  // fills them; an entry made by this function has its own handler instead.
  command c;
  // Only the first space counts. "task add" gives 4, while "image" gives npos. A path with a
  // second space would leave that space inside Sub, where a lookup for a single word could not
  // match it, so paths hold at most two words.
  const auto space = path.find(' ');
  // With no space the count is npos, and substr then takes the whole path, so a plain verb needs
  // no branch of its own: "image" stays "image", and "task add" is cut to "task". The std::string
  // makes an owned copy, since path is only a view.
  c.Verb = std::string(path.substr(0, space));
  // The test matters because npos + 1 wraps round to 0. Without it a plain verb would copy its
  // whole path into Sub, so "image" would become verb "image" with sub-verb "image", and findVerb,
  // which wants an empty Sub, would no longer find it. For "task add" the copy starts at 5 and
  // gives "add".
  if (space != std::string_view::npos) c.Sub = std::string(path.substr(space + 1));
  // The parameter is this function's own copy, so it can be moved into the entry without affecting
  // the caller.
  c.Run = std::move(run);
  // Stays empty when the row gives no text, as for "land deny-identity", "project set", "project
  // show" and "protocol set". Such a command can still be looked up, but it adds no lines of its
  // own to the usage text.
  c.Usage = std::move(usage);
  return c;
}

// A verb whose sub-verbs the frame dispatches, with its usage errors.
command subVerbs(std::string verb, std::string missing, std::string unknown) {
  // Neither Sub nor Run is set. The empty Sub is what lets findVerb return this entry for the bare
  // verb; since no handler is assigned, code that gets the entry must deal with that case before
  // it calls Run. Usage is left alone too, because the sub-verbs' own rows carry those lines.
  command c;
  // Taken whole, without the split that row makes, so the argument must be the bare verb, such as
  // "task".
  c.Verb = std::move(verb);
  // Unlike the usage lines of a row, the texts passed for Missing and Unknown carry no closing
  // newline.
  c.Missing = std::move(missing);
  // Comes in two shapes: a text with a %q placeholder, as for "task", "session", "msg", "job" and
  // "fact", or a plain usage line without one, as for "endpoint", "project", "runner" and
  // "coordinator". Code that formats it has to cope with both.
  c.Unknown = std::move(unknown);
  return c;
}

// The doctor takes options besides; the verb gives it none.
base::Result<> runDoctor(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  // The table needs a function that can be called with these four arguments, while doctorWithOpts
  // takes a fifth. This wrapper fixes the fifth as null and passes the result back unchanged.
  return doctorWithOpts(ctx, c, args, io, nullptr);
}

// Builds the whole table by value; commandTable calls it once and keeps the result. Entries come
// in three kinds: a row with a handler for a bare verb, a row for a verb with its sub-verb, and a
// subVerbs entry that holds error texts for a verb without a handler of its own. A new sub-verb
// needs its own row, and its verb needs an entry with an empty Sub as well, or findVerb will
// return null for that verb.
std::vector<command> buildTable() {
  // Named because the "endpoint" entry uses the same text twice, as Missing and as Unknown. It
  // repeats by hand what the rows for "endpoint add", "add-ollama", "rm" and "hosted" say, so a
  // change to one of those options has to be made in both places.
  const std::string endpoint_usage =
      "usage: zelto endpoint <add --provider <p> --model <m> [...] | add --preset <llamacpp|vllm|lmstudio> "
      "[--model <m>] [...] | add-ollama [--url] [--tier] | rm <id...> | hosted <id> <yes|no|unset>>";
  // Shared in the same way by both error texts of "runner". It covers "join" and "update", whose
  // rows further down have separate usage strings that must be kept in step with it.
  const std::string runner_usage =
      "usage: zelto runner <join <coordinator> --token <t> [--name] [--ollama] [--install] | update [--restart] "
      "[--runner-bin]>";
  // Position decides the order of the usage text, but lookups compare both words, so the rows of
  // one verb need not stand together: "sessions" sits between "session register" and "session
  // heartbeat". Two entries with the same path would leave the later one unreachable, as lookups
  // stop at the first match. A verb may have its own handler and sub-verb rows too, as "land",
  // "workers" and "protocol" do. In the usage strings, adjacent literals join into one, so a
  // literal without a closing \n continues the same printed line, and the last one must end in \n
  // to keep the next command's text apart.
  return {
      subVerbs("task", "usage: zelto task <add|show|revalidate|done|cancel|claim|project> ...",
               "unknown task subcommand %q (want add|show|revalidate|done|cancel|claim|project)"),
      row("task add", CmdTaskAdd,
          "  task add \"<brief>\" [--type] [--priority] [--pipeline] [--no-pipeline] [--caps a,b] [--files f1,f2] "
          "[--complexity N] [--complexity-strict] [--schedule \"22:00-08:00\"] [--file <path>] [--project P] "
          "[--target <id>] [--target-strict] [--deliverable <symbol>] [--deliverable-strict] "
          "[--deliverable-repo <dir>] [--deps id1,id2] [--tags dimension:value,...]\n"
          "                            a change to the repository needs a pipeline such as\n"
          "                            --pipeline execute-review (draft, review, land); a plain task\n"
          "                            without one is answered in one model turn and changes nothing\n"),
      row("task show", taskShow, "  task show <id> [--brief-only]\n"),
      row("task revalidate", CmdTaskRevalidate, "  task revalidate <id>\n"),
      row("task recover-stalled", CmdTaskRecoverStalled,
          "  task recover-stalled <parent-id> [--dry-run]   (admin; re-open ONE pipeline stranded by the pre-#1273 "
          "\"no stage left to run\" stall)\n"),
      row("task repair-ref", CmdTaskRepairRef,
          "  task repair-ref <id> -ref <ref> -reason <why>   (admin: rewrite a stranded result_ref)\n"),
      row("task done", CmdTaskDone, "  task done <id>\n"),
      row("task project", CmdTaskProject, "  task project <id...> <project>\n"),
      row("task claim", CmdTaskClaim,
          "  task claim <id>                 (assign a task to this session; distinct from file-lock \"claim\" "
          "below)\n"),
      row("task cancel", CmdTaskCancel,
          "  task cancel <id>                (cancel the task's pipeline, approved or still running)\n"),
      row("image", CmdImage, "  image \"<prompt>\" [--negative --size WxH --steps N --seed S --model M --project P]\n"),
      row("render", CmdRender,
          "  render \"<command>\" [--priority] [--workdir] [--timeout] [--file f1,f2] [--output o1,o2] [--training] "
          "[--fast] [--project P]\n"),
      row("land", CmdLand, "  land <task-id>   (land an approved execute-review pipeline)\n"),
      row("land deny-identity", CmdLandDenyIdentity),
      row("review", CmdReview,
          "  review <list|show|claim|approve|reject [--escalate]|condition-met> ...\n"
          "     condition heads: after an approve with a condition, the coder pushes the condition as a\n"
          "     new head on top of the approved commit; the reviewer reads the delta and runs\n"
          "     `zelto review condition-met <review-id> --sha H [-C <checkout>]` in a checkout holding both\n"
          "     commits. It refuses a head that does not descend from the approved commit (or the last\n"
          "     recorded head), records the delta's commit count and diffstat, and land then pins that\n"
          "     head. Only the seat that recorded the verdict may do this, with its own token, and only\n"
          "     for an approve with a condition.\n"),
      row("tracker", CmdTracker,
          "  tracker <providers | show [--project P] | set --provider <p> --base-url <u> --token <t> [...] | rm "
          "[--project P]>\n"),
      row("forge", CmdForge,
          "  forge <set --repo owner/name (--token-file <path> | --token -) [--provider p] [--server url] [--project "
          "P] | show [--project P] | rm [--project P] | default set|show>\n"),
      row("github", CmdGitHub, "  github <set --repo owner/name --token <t> [--project P] | show [--project P]>\n"),
      row("notify", CmdNotify,
          "  notify <targets | show [--project P] | set --target <t> --url <u> [...] | test [--project P] | rm "
          "--target <t>>\n"),
      row("budget", CmdBudget,
          "  budget <show [--project P] | set --limit <usd> [--alert-pct N] [--hard-stop] | rm [--project P]>\n"),
      row("policy", CmdPolicy,
          "  policy <show [--project P] | set --local-only[=true|false] | rm [--project P]>   (data-egress control: "
          "refuses any dispatch whose data would leave the configured network)\n"),
      row("land-policy", CmdLandPolicy,
          "  land-policy <show [--project P] | set --min-approvers N [--landers a,b] | effect <manual|forge> "
          "[--project P] | rm [--project P]>\n"),
      row("approve", CmdApprove,
          "  approve <parent-id> --sha <commit>   (admin) approve the one commit a land will merge; counts toward "
          "--min-approvers\n"),
      row("pipeline", CmdPipeline,
          "  pipeline <list | show <name> [--json] | set --file F|- | validate --file F|- | rm <name>>\n"
          "     pipeline DEFINITIONS (admin), not the registry of running pipelines;\n"
          "     `zelto pipeline --help` has the schema notes and the closed vocabularies\n"),
      row("roadmap", CmdRoadmap,
          "  roadmap <new --project P --title T | ls --project P | items <roadmap-id> | item <add|slice|start> ...>\n"
          "     a roadmap is per-project ordered work, cut into scope slices (pipeline, difficulty and\n"
          "     strictness, dependencies, files, done checks, risk flags, tags);\n"
          "     `item start` turns a slice into a task ONCE: a second start returns the same task id;\n"
          "     `zelto roadmap --help` has the details\n"),
      row("sso", CmdSSO,
          "  sso <show | set --issuer <u> --client-id <id> --client-secret <s> --redirect-url <u> [--enabled] | enable "
          "| disable>   (SSO/OIDC; SCIM at /scim/v2/Users)\n"),
      row("saml", CmdSAML,
          "  saml <show | set --sp-entity-id <u> --acs-url <u> (--idp-metadata-url <u> | --idp-metadata-file <p>) "
          "[--enabled] | enable | disable>\n"),
      row("board", runBoard, "  board [--status] [--project P] [--all]\n"),
      row("cost", CmdCost, "  cost [--since]\n"),
      row("runs", CmdRuns, "  runs [--project P] [--task ID] [--since TS]\n"),
      row("stats", CmdStats, "  stats [--project P] [--since 168h] [--worker W]\n"),
      row("audit", CmdAudit,
          "  audit [--limit N] | audit verify   (recent entries; verify the tamper-evident hash chain)\n"),
      row("diag", CmdDiag, "  diag <list|export> ...\n"),
      row("wakes", CmdWakes, "  wakes [--role r] [--limit N] [--since 24h] [--until 1h]\n"),
      row("frontier", CmdFrontier, "  frontier <status|on|off|auto>    (dispatch switch for frontier-capped tasks)\n"),
      row("workers", CmdWorkers, "  workers\n"),
      row("workers rm", CmdWorkerRm, "  workers rm <id...>\n"),
      row("tags", CmdTagsList,
          "  tags list                 the controlled tag vocabulary: its six dimensions and every\n"
          "                            allowed value. A tag is written dimension:value; a bare value\n"
          "                            is accepted only when exactly one dimension owns it.\n"),
      row("lessons", CmdLessons,
          "  lessons for-task <id> --stage <scope|brief|execute|review|land> [--role r] [--max-bytes n]\n"
          "                            the playbook entries and lessons whose tags the task's tags\n"
          "                            satisfy, plus the role's standing checklist. Matching is an\n"
          "                            exact tag match; the output says how many files were scanned\n"
          "                            and how many of them are tagged.\n"
          "  lessons add <slug> --title <t> --tags <t1,t2> [--role r] [--body <text>|--body-file <path>] [--dir "
          "<playbooks>]\n"
          "                            writes a new tagged lesson into the local playbooks checkout;\n"
          "                            an unknown tag is refused and nothing is written. You commit\n"
          "                            and push it yourself: the coordinator serves its own\n"
          "                            checkout.\n"),
      row("addresses", CmdAddresses, "  addresses\n"),
      row("endpoints", CmdEndpoints, "  endpoints\n"),
      row("file", CmdFile,
          "  file <add <path> [--task id] [--name dest] [--kind input|training] [--fast] | get <id> [dest] | ls --task "
          "<id>>\n"),
      row("bundle", CmdBundle,
          "  bundle fetch <row> [-repo DIR]   for bundle-route projects: download, verify and fetch the\n"
          "                                   draft's bundle into refs/import/<parent>/<branch> only; a bad\n"
          "                                   or missing bundle is recorded on the review as a bundle-invalid file.\n"),
      row("token", CmdToken, "  token <create|ls|revoke> ...\n"),
      row("account", CmdAccount,
          "  account <create <username> --password <pw> [--role user] [--name ..] [--project ..] | ls | disable <u> | "
          "enable <u> | role <u> <role> | rm <u>>\n"
          "                            --password - reads the password from standard input (asked for at a\n"
          "                            terminal), so that it stands in no command line or shell history\n"),
      row("capability", CmdCapability, "  capability <set <model> <score 0..1> | ls>\n"),
      row("doctor", runDoctor, "  doctor [--channel <url>]\n"),
      row("myview", CmdMyView, "  myview --role <role> [--project <p>]\n"),
      subVerbs("endpoint", endpoint_usage, endpoint_usage),
      row("endpoint add", CmdEndpointAdd,
          "  endpoint add --provider <p> --model <m> [--address --machine --tier --cost-in --cost-out]\n"
          "  endpoint add --preset <llamacpp|vllm|lmstudio> [--model <m>] [--address --machine --tier --cost-in "
          "--cost-out]\n"),
      row("endpoint add-ollama", CmdEndpointAddOllama, "  endpoint add-ollama [--url] [--tier]\n"),
      row("endpoint rm", CmdEndpointRm, "  endpoint rm <id...>\n"),
      row("endpoint hosted", CmdEndpointHosted, "  endpoint hosted <id> <yes|no|unset>\n"),
      row("init", CmdInit,
          "  init [--coordinator] [--ollama]\n"
          "                            --token - reads the administrator's token from standard input\n"
          "                            (asked for at a terminal) and keeps it in config.json\n"),
      subVerbs("session", "usage: zelto session <register|heartbeat> ...",
               "unknown session subcommand %q (want register|heartbeat)"),
      row("session register", CmdSessionRegister,
          "  session register [--name] [--role] [--host] [--caps a,b] [--meta k=v,k=v]\n"),
      row("sessions", CmdSessions, "  sessions\n"),
      row("session heartbeat", CmdSessionHeartbeat, "  session heartbeat\n"),
      subVerbs("project", "usage: zelto project <use|create> <name>",
               "usage: zelto project <use|create|retire|reactivate|delete|set|show> <name>"),
      row("project use", CmdProjectUse, "  project use <name>\n"),
      row("project create", CmdProjectCreate, "  project create <name> [--use]\n"),
      row("project retire", CmdProjectRetire, "  project retire <name>\n"),
      row("project reactivate", CmdProjectReactivate, "  project reactivate <name>\n"),
      row("project delete", CmdProjectDelete,
          "  project delete <name> --yes      (permanently deletes a retired project + all its data)\n"),
      row("project set", CmdProjectSet),
      row("project show", CmdProjectShow),
      row("projects", CmdProjects, "  projects\n"),
      row("protocol", CmdProtocol, "  protocol [set <file>]\n"),
      row("protocol set", CmdProtocolSet),
      row("claim", CmdClaim, "  claim <path...> [--branch] [--note]\n"),
      row("claims", CmdClaims, "  claims [--all]\n"),
      row("unclaim", CmdUnclaim, "  unclaim <id>\n"),
      subVerbs("msg", "usage: zelto msg <send|show|ack|read|unread|status> ...",
               "unknown msg subcommand %q (want send|show|ack|read|unread|status)"),
      row("msg send", CmdMsgSend,
          "  msg send <to> \"<body>\" [--kind task]\n"
          "        <to> is one of four forms:\n"
          "          a registered session name, exactly as `zelto workers` prints it;\n"
          "          host:role, resolved to the worker that currently holds the role\n"
          "            (a worker of exactly that name wins instead while it is live,\n"
          "            that is, while its status is idle or working);\n"
          "          a bare role that some registered worker holds;\n"
          "          all, a broadcast to every registered worker (refused while none is).\n"
          "        An address that no registered worker's name or role matches is\n"
          "        refused, so a message is never stored where nobody will read it.\n"
          "        Liveness (status idle or working) is required only for the\n"
          "        exact-name match inside a host:role address; a registered name or\n"
          "        role is accepted whatever its status, and the message waits in its\n"
          "        inbox until a session of that seat reads it.\n"),
      row("inbox", CmdInbox,
          "  inbox [--all] [--ids]     --ids prints one id<TAB>sender record per message,\n"
          "                            taken from the API fields, for scripts: the rendered\n"
          "                            table cannot be parsed back into ids.\n"),
      row("msg ack", CmdMsgAck, "  msg ack <id>\n"),
      row("msg read", CmdMsgMarkRead, "  msg read <id>\n"),
      row("msg show", CmdMsgShow, "  msg show <id>              open one message; opening marks it read\n"),
      row("msg unread", CmdMsgUnread, "  msg unread <id>            put it back to unread\n"),
      row("msg status", CmdMsgStatus,
          "  msg status <id>            delivery/read state, per recipient, of a message you sent\n"),
      row("jobs", CmdJobs, "  jobs [--host h] [--all]\n"),
      subVerbs("job", "usage: zelto job <set|rm> ...", "unknown job subcommand %q (want set|rm)"),
      row("job set", CmdJobSet, "  job set --name <n> [--host] [--schedule] [--recipe] [--status]\n"),
      row("job rm", CmdJobRm, "  job rm <name>\n"),
      subVerbs("fact", "usage: zelto fact <set|get> ...", "unknown fact subcommand %q (want set|get)"),
      row("fact set", CmdFactSet, "  fact set <key> <value>\n"),
      row("fact get", CmdFactGet, "  fact get <key>\n"),
      row("facts", CmdFacts, "  facts\n"),
      row("report", CmdReport,
          "  report <bug|feature> \"<title>\" [--body ...]   |   report status <id> <open|triaged|done|wontfix>\n"),
      row("reports", CmdReports, "  reports [--kind bug|feature] [--status open|triaged|done|wontfix] [--project P]\n"),
      row("check", CmdCheck,
          "  check <show <report_id> [--json] [--verify [--repo DIR] [--remote NAME] [--main BRANCH]] | log "
          "<log_ref>>\n"),
      row("backup", CmdBackup,
          "  backup [-max-age <dur>] [-check]   (snapshot the coordinator DB; -check only reports age)\n"
          "     exit codes: 0 written and verified, 3 destination exists, 4 reported success but unverified,\n"
          "     5 backups directory unusable, 6 write failed, 7 newest snapshot stale\n"),
      subVerbs("runner", runner_usage, runner_usage),
      row("runner join", CmdRunnerJoin,
          "  runner join <coordinator> --token <t> [--name] [--ollama] [--install]\n"
          "                            keep the token off the command line, which every user of the\n"
          "                            machine can read: --token - reads it from standard input, and\n"
          "                            without --token ZELTO_JOIN_TOKEN holds it\n"),
      row("runner update", CmdRunnerUpdate,
          "  runner update [--restart] [--runner-bin <path>] [--coordinator <url>]\n"),
      row("land-capability", CmdLandCapability,
          "  land-capability <show | set <cap> | off>   (the land stage's switch; unset = no land task)\n"),
      subVerbs("coordinator", "usage: zelto coordinator <update>", "usage: zelto coordinator <update>"),
      row("coordinator update", CmdCoordinatorUpdate,
          "  coordinator update              (trigger an immediate update check on the coordinator)\n"),
      row("self-update", CmdSelfUpdate,
          "  self-update [-check] [-force]   (update this zelto CLI from the coordinator's channel)\n"),
      row("role-wake", CmdRoleWake,
          "  role-wake status                (which role-wake payload this seat is running)\n"
          "  role-wake converge [-dry-run]   (refresh the role-wake payload from this binary)\n"),
  };
}

}  // namespace

// Gives access to the one shared table. Both lookups below go through it, and the pointers they
// return point into it, so they stay valid until static objects are destroyed at program exit.
const std::vector<command>& commandTable() {
  // A static local is built on the first call, and C++ guarantees that this happens once even if
  // several threads arrive together. Being const, the vector cannot grow afterwards, so its
  // elements do not move and pointers to them hold.
  static const std::vector<command> table = buildTable();
  // Returned by reference, which the lookups rely on: with a copy, the address they return would
  // belong to a vector that is gone once they finish.
  return table;
}

// Looks up the entry for a verb on its own, by an exact, case-sensitive comparison, so "session"
// does not match "sessions". findVerb("land") gives the row that runs CmdLand, while
// findVerb("task") gives the subVerbs entry, which has error texts but no handler assigned.
// Callers have to tell these two kinds apart.
const command* findVerb(std::string_view verb) {
  // The loop variable has to be a reference, because its address is handed out; a copy would be
  // destroyed at the end of each pass.
  for (const auto& c : commandTable()) {
    // The check for an empty Sub skips rows such as "land deny-identity", which share the verb.
    // Without it the answer would depend on which of the verb's rows comes first in the table.
    if (c.Verb == verb && c.Sub.empty()) return &c;
  }
  // Reached for an unknown verb and also for an empty one, since no entry has an empty Verb.
  // Callers must test for null before using the result.
  return nullptr;
}

// Looks up a verb together with the word that follows it. findSubVerb("msg", "send") gives the row
// for CmdMsgSend. A null result does not by itself mean a wrong command: findSubVerb("review",
// "list") is null because "list" has no row, yet findVerb("review") still gives an entry with a
// handler.
const command* findSubVerb(std::string_view verb, std::string_view word) {
  // Entries for bare verbs have an empty Sub, so an empty word would match them:
  // findSubVerb("task", "") would return the subVerbs entry as if it were a sub-verb. Returning
  // early keeps such entries to findVerb.
  if (word.empty()) return nullptr;
  // A plain scan from the front, which is enough for a table of this size and lets it keep the
  // order the usage text needs.
  for (const auto& c : commandTable()) {
    // Both words must match, because sub-verbs repeat across verbs: "add" belongs to "task" and
    // "endpoint", and "set" to "project", "protocol", "job" and "fact".
    if (c.Verb == verb && c.Sub == word) return &c;
  }
  // No row has this pair. For a verb made by subVerbs, the entry from findVerb holds the Unknown
  // text for this case; for a verb with its own handler, the word may be an ordinary argument,
  // such as the id in "land <task-id>".
  return nullptr;
}

}  // namespace zk::cli
