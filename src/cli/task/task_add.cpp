/*
 * Creates one task on the board from command-line arguments, after checks meant to catch duplicate
 * or badly routed work. CmdTaskAdd parses flags into a taskAddOpts, settles the brief, and then
 * lets the target, deliverable, dependency, pipeline and tag steps refuse before CreateTask is
 * called. The two searches share one shape: a Check function fills a result whose Ran flag
 * separates "looked and found nothing" from "could not look", and a report function prints it and
 * returns true when a strict flag turns a hit into a refusal. Findings go to the error stream, and
 * the new id goes to the output stream.
 */
#include <re2/re2.h>

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/config.h"
#include "cli/routes_tasks.h"
#include "cli/seat/tags_internal.h"
#include "cli/task/work_internal.h"
#include "wire/schedule.h"

namespace zk::cli {

namespace {

// Consulted after the task exists, so a type outside this set costs a warning and not a refusal.
// The lookup is case-sensitive: "Review" is not "review".
const std::set<std::string, std::less<>>& knownTaskTypes() {
  static const std::set<std::string, std::less<>> types = {"",      "execute", "review", "verify", "pipeline",
                                                           "image", "render",  "plan",   "brief",  "land"};
  return types;
}

// Finds a complexity written in a brief, in any letter case: "COMPLEXITY=70" and "--complexity 70"
// both capture 70. An equals sign or white space must follow the word, so "--complexity-strict"
// does not match. Compiled once, on first use.
const RE2& complexityPattern() {
  static const RE2 re(R"((?i)(?:\bCOMPLEXITY|--complexity)[=\s]+(\d+))");
  return re;
}

// Anything not listed here counts as open, so a status this function does not know makes
// CheckOpenTasks report the task and not hide it. Both spellings of cancelled are accepted, in any
// letter case.
bool isTerminalStatus(const std::string& status) {
  const std::string s = base::ToLower(status);
  return s == "done" || s == "failed" || s == "cancelled" || s == "canceled";
}

// The pieces of a comma-separated list, untrimmed; none for an empty text.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Empty pieces are kept: "a,,b" gives "a", "", "b", and "a," gives "a", "". depsOf relies on
    // this to notice a stray comma.
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A listing through the client, telling a null list from an empty one.
class clientLister final : public taskLister {
 public:
  // Keeps a reference and not a copy, so the client must outlive the lister. checkTarget meets
  // this by holding the lister in a local variable.
  explicit clientLister(const Client& c) : c_(c) {}
  base::Result<std::optional<std::vector<wire::Task>>> ListTasks(const base::Context& ctx, const std::string& status,
                                                                 const std::string& project) override {
    return ListTasksOrNull(c_, ctx, status, project);
  }

 private:
  const Client& c_;
};

// The compact age of a match: "1h2m3s", "4m0s", "45s".
std::string ageText(std::chrono::seconds age) {
  // Zero is what CheckOpenTasks leaves when a task has no creation time or one that is not in the
  // past, so it is shown as unknown and not as brand new.
  if (age.count() <= 0) return "age unknown";
  return base::FormatDuration(age) + " old";
}

// Outcome of one git call. A code still at -1 with ok false means that no exit code was obtained,
// and err then says why; after a run that failed, code and out are filled in as well.
struct gitStep {
  bool ok = false;
  int code = -1;
  std::string out;
  base::Error err;
};

// Runs git in repo within whatever time is left before deadline. Callers pass the same deadline to
// successive calls, so a slow early step shortens the later ones and the whole check stays within
// one budget.
gitStep runDeliverableGit(const std::string& repo, const std::vector<std::string>& args,
                          std::chrono::steady_clock::time_point deadline) {
  gitStep step;
  const auto left = deadline - std::chrono::steady_clock::now();
  // With the budget spent, no process is started; the step fails like any other, and the caller
  // reports that its check did not run.
  if (left <= std::chrono::steady_clock::duration::zero()) {
    step.err = base::NewError("signal: killed");
    return step;
  }
  base::RunOptions o;
  o.Argv = {"git", "-C", repo};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  // Stops git from asking for credentials on the terminal, which would leave the command waiting
  // for an answer.
  o.Env = {"GIT_TERMINAL_PROMPT=0"};
  o.StderrMode = base::OutputMode::Discard;
  o.Timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  auto r = base::RunProgram(o);
  if (!r) {
    step.err = r.error();
    return step;
  }
  // The exit code and output are kept even on failure, because CheckDeliverable must tell git
  // grep's exit 1 with no output from a real error.
  step.code = r->ExitCode;
  step.out = std::move(r->Stdout);
  step.ok = r->Ok();
  if (!step.ok) step.err = r->Err();
  return step;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past the end and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = base::TrimSpace(std::string_view(text).substr(start, nl - start));
    if (!line.empty()) out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

// Cuts list to the report's limit; whether anything was cut.
bool capHits(std::vector<std::string>& list) {
  // A list exactly at the limit is left whole and reported as uncut, so the "more hits" line
  // appears only when something was really dropped.
  if (list.size() <= kDeliverableHitsMax) return false;
  list.resize(kDeliverableHitsMax);
  return true;
}

constexpr std::string_view kTaskAddUsage = "zelto task add \"<brief>\" [flags]";
constexpr std::string_view kOneBriefHint =
    "this command only accepts one positional (the brief); flags may appear before or after it";

}  // namespace

// The flags are bound to the fields of o by address, so o must stay alive and in place for as long
// as the returned set is used for parsing.
std::unique_ptr<base::FlagSet> taskAddFlagSet(taskAddOpts& o, std::ostream& err) {
  auto fs = std::make_unique<base::FlagSet>("task add");
  fs->StringVar(&o.taskType, "type", "", "task type (freeform label)");
  fs->IntVar(&o.priority, "priority", 3, "priority 1 (top) .. 4");
  fs->StringVar(&o.pipeline, "pipeline", "",
                "pipeline template: draft-review, execute-review, solo (one worker drafts and reviews, the review on a "
                "different model), plan-execute (decompose into subtasks, each reviewed+landed), or "
                "plan-execute-shared (subtasks on one branch, single review+land), or solo-human (one worker drafts a "
                "branch; NO AI review; a person reviews and merges it)");
  fs->BoolVar(&o.noPipeline, "no-pipeline", false,
              "create this execute row with NO pipeline, so nothing will ever review it (deliberate; forge #930)");
  fs->StringVar(&o.caps, "caps", "", "comma-separated required capabilities");
  fs->StringVar(&o.files, "files", "", "comma-separated context files/refs");
  // The configured project is the default, so the configuration is loaded each time the flag set
  // is built, and an explicit --project replaces it.
  fs->StringVar(&o.project, "project", LoadConfig(err).Project, "project this task belongs to");
  fs->IntVar(&o.complexity, "complexity", 0,
             "minimum worker complexity 1-100 (0 = any); routes to a strong-enough runner");
  fs->BoolVar(&o.tierStrict, "complexity-strict", false,
              "never fall back to a lower-complexity worker after the grace window");
  // Bound to the same field as --complexity-strict, so the code after parsing has one value to
  // test whichever spelling was used.
  fs->BoolVar(&o.tierStrict, "tier-strict", false, "deprecated alias for --complexity-strict");
  fs->StringVar(&o.schedule, "schedule", "",
                "only dispatch inside this window, e.g. \"22:00-08:00\" or \"09:00-17:00 Mon-Fri\" (coordinator local "
                "time)");
  fs->StringVar(&o.fileFlag, "file", "", "read the brief verbatim from the named file (use \"-\" for stdin)");
  fs->StringVar(&o.target, "target", "",
                "identifier for the work this task targets; warns if an OPEN task already targets it");
  fs->BoolVar(&o.targetStrict, "target-strict", false,
              "refuse to create the task when an open task already targets it (default is to warn and create)");
  fs->StringVar(&o.deliverable, "deliverable", "",
                "symbol the finished work must contain (function, flag, test name, path); warns if it already exists "
                "in the repo");
  fs->BoolVar(&o.deliverableStrict, "deliverable-strict", false,
              "refuse to create the task when --deliverable already exists (default is to warn and create)");
  fs->StringVar(&o.deliverableRepo, "deliverable-repo", "",
                "repo to search for --deliverable (default: current directory)");
  fs->StringVar(&o.deps, "deps", "", "comma-separated task ids that must be 'done' before this task can be claimed");
  fs->StringVar(&o.tags, "tags", "",
                "comma-separated controlled-vocabulary tags, each \"dimension:value\" or a bare value that belongs to "
                "only one dimension (see `zelto tags list`); language/area/risk are also DERIVED from --files and "
                "merged in");
  return fs;
}

// Looks for open tasks in project that carry the same target. Each early return leaves Ran false
// and sets Reason, so a failed search can't be taken for an empty one. The clock is passed in,
// which makes the ages depend on the arguments alone.
OpenTaskResult CheckOpenTasks(const base::Context& ctx, taskLister& lister, const std::string& project,
                              const std::string& target, std::chrono::system_clock::time_point now) {
  OpenTaskResult r;
  r.Target = target;
  if (base::TrimSpace(target).empty()) {
    r.Reason = "no target given";
    return r;
  }
  // A target name has meaning within one project; matching across the whole board could report
  // unrelated tasks.
  if (base::TrimSpace(project).empty()) {
    r.Reason = "no project set — refusing to search every project on the board";
    return r;
  }
  auto listed = lister.ListTasks(ctx, "", project);
  if (!listed) {
    r.Reason = base::Sprintf("could not reach the board: %v", listed.error());
    return r;
  }
  // A missing list is not evidence that nothing is open, so it ends the check as not run. An empty
  // list goes on and gives a genuine result with zero open tasks.
  if (!listed->has_value()) {
    r.Reason = base::Sprintf(
        "the board returned no task list for project %q (unknown project, or the coordinator cannot distinguish that "
        "from an empty one)",
        project);
    return r;
  }
  // Must keep the same form as the ref CmdTaskAdd appends to a new task, or later runs would not
  // find it. The comparison is exact, including letter case and surrounding spaces.
  const std::string want = "target:" + target;
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const auto& t : **listed) {
    if (isTerminalStatus(t.Status)) continue;
    ++r.Open;
    // Flags and not counters, so a task that repeats a ref is counted and listed once. A task
    // aimed at another target sets targeted but not match, which keeps it out of Untargeted.
    bool targeted = false;
    bool match = false;
    for (const auto& ref : t.ContextRefs) {
      if (ref.starts_with("target:")) targeted = true;
      if (ref == want) match = true;
    }
    if (!targeted) ++r.Untargeted;
    if (match) {
      std::chrono::seconds age{0};
      // Created is compared as seconds since the epoch. With now at 1000 and Created at 940 the
      // age is 60 seconds; a zero or future time leaves it at 0, which ageText prints as unknown.
      if (t.Created > 0 && now_s - t.Created > 0) age = std::chrono::seconds(now_s - t.Created);
      r.Matches.push_back({t.ID, t.Status, age});
    }
  }
  r.Ran = true;
  return r;
}

// Returns true when the task must be refused, which takes both a match and strict. A check that
// did not run returns false even under strict, so an unreachable board does not block task
// creation.
bool reportOpenTasks(std::ostream& w, const OpenTaskResult& r, bool strict) {
  if (!r.Ran) {
    w << base::Sprintf("warning: open-task check DID NOT RUN for target %q: %s\n", r.Target, r.Reason)
      << "         the task was created anyway — this is NOT the same as \"checked, nothing open\"\n";
    return false;
  }
  if (r.Found()) {
    w << base::Sprintf("warning: %d open task(s) already target %q:\n", r.Matches.size(), r.Target);
    for (const auto& m : r.Matches) {
      w << base::Sprintf("         %s  status=%-8s %s\n", m.ID, m.Status, ageText(m.Age));
    }
    w << "         this is either a duplicate or a deliberate split — your call\n";
    if (strict) {
      w << "         refusing to create the task (--target-strict)\n";
      return true;
    }
    return false;
  }
  // Reached when nothing matched. Tasks without a target ref could be about the same work unseen,
  // so with 5 open and 2 lacking one, the note says 2 of 5 could not be compared.
  if (r.Untargeted > 0) {
    w << base::Sprintf("note: no open task targets %q, but %d of %d open task(s) carry no %s ref\n", r.Target,
                       r.Untargeted, r.Open, "target:")
      << "      those could not be matched — this is NOT a clean bill for them\n";
  }
  return false;
}

// Length is counted in bytes. "run" draws the note; "run_x" escapes it through the underscore and
// "dispatch" through its 8 characters. An empty result means no advice, so the caller can print it
// unconditionally.
std::string deliverableSymbolAdvice(std::string_view symbol) {
  if (symbol.size() > 7 || symbol.find_first_of("-_.(/") != std::string_view::npos) return "";
  return base::Sprintf(
      "note: %q is short and may match unrelated prose; prefer a distinctive symbol (a function name, flag spelling, "
      "or path)\n",
      symbol);
}

// Searches local history and then the tips of the remote-tracking branches for symbol. Ran is set
// at the very end, so when a later git step fails, the commits already gathered are not reported
// as a complete answer.
DeliverableResult CheckDeliverable(const base::Context&, const std::string& repo_dir, const std::string& symbol) {
  DeliverableResult r;
  r.Symbol = symbol;
  if (base::TrimSpace(symbol).empty()) {
    r.Reason = "no symbol given";
    return r;
  }
  const std::string repo = repo_dir.empty() ? "." : repo_dir;
  const auto deadline = std::chrono::steady_clock::now() + kDeliverableDeadline;
  // Asked first so that a wrong directory gets its own clear reason and not a failure from git
  // log.
  if (!runDeliverableGit(repo, {"rev-parse", "--git-dir"}, deadline).ok) {
    r.Reason = base::Sprintf("%s is not a git repository (or git is unavailable)", repo);
    return r;
  }
  // The -S search finds commits that change how often the symbol occurs, so a commit removing it
  // is listed too. Joining the symbol to -S in one argument keeps a symbol such as "--flag" from
  // being read as an option; --all covers every ref and not just the current branch.
  gitStep log = runDeliverableGit(repo, {"log", "--all", "-S" + symbol, "--oneline", "--no-color"}, deadline);
  if (!log.ok) {
    r.Reason = base::Sprintf("git log -S failed: %v", log.err);
    return r;
  }
  r.Commits = nonEmptyLines(log.out);
  gitStep refs = runDeliverableGit(repo, {"for-each-ref", "--format=%(refname)", "refs/remotes"}, deadline);
  if (!refs.ok) {
    r.Reason = base::Sprintf("git for-each-ref failed: %v", refs.err);
    return r;
  }
  std::vector<std::string> remote_refs;
  for (auto& line : nonEmptyLines(refs.out)) {
    // A remote's HEAD is a pointer to one of its branches; searching it would repeat that branch's
    // hits and raise the ref count used below to judge how complete the clone is.
    if (line.ends_with("/HEAD")) continue;
    // "refs/remotes/origin/main" becomes "origin/main", which git still resolves and which then
    // prefixes the grep output in a readable form.
    if (line.starts_with("refs/remotes/")) line.erase(0, std::string_view("refs/remotes/").size());
    remote_refs.push_back(std::move(line));
  }
  // Without a ref argument git grep would search the working tree, which is a different question,
  // so the step is skipped when there are no refs.
  if (!remote_refs.empty()) {
    // Prints file names only, skips binary files and takes the symbol as literal text, so "run("
    // is not a broken pattern. The -e lets the symbol begin with a dash.
    std::vector<std::string> args = {"grep", "-l", "-I", "-F", "-e", symbol};
    args.insert(args.end(), remote_refs.begin(), remote_refs.end());
    gitStep grep = runDeliverableGit(repo, args, deadline);
    // Exit 1 with nothing printed is git grep's "no hits".
    if (!grep.ok && !(grep.code == 1 && grep.out.empty())) {
      r.Reason = base::Sprintf("git grep over branch tips failed: %v", grep.err);
      return r;
    }
    std::set<std::string, std::less<>> seen;
    size_t start = 0;
    const std::string& out = grep.out;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      std::string_view line = std::string_view(out).substr(start, nl - start);
      start = nl + 1;
      // A line looks like "origin/main:src/a.cc". Git forbids colons in ref names, so the first
      // colon ends the ref even if the path contains others.
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      std::string ref(line.substr(0, colon));
      // One hit per branch is enough to show the symbol exists there, so the first file listed
      // stands for the branch: "origin/main (src/a.cc)".
      if (!seen.insert(ref).second) continue;
      r.BranchHits.push_back(ref + " (" + std::string(line.substr(colon + 1)) + ")");
    }
  }
  r.RefsSearched = static_cast<int>(remote_refs.size());
  // With no remote-tracking ref, or just one, finding nothing proves little. The mark is set
  // whether or not there were hits, but reportDeliverable looks at it only after ruling hits out.
  if (remote_refs.empty()) {
    r.Inconclusive = true;
    r.Caveat = "no remote-tracking refs in this clone, so history covers only what is local";
  } else if (remote_refs.size() == 1) {
    r.Inconclusive = true;
    r.Caveat = base::Sprintf("only one remote-tracking ref (%s), which is what a default-branch-only clone looks like",
                             remote_refs[0]);
  }
  // Both cuts are made before the results are combined; calling capHits inside the || would skip
  // the second list whenever the first was cut.
  const bool cut_commits = capHits(r.Commits);
  const bool cut_hits = capHits(r.BranchHits);
  r.Truncated = cut_commits || cut_hits;
  r.Ran = true;
  return r;
}

// Returns true when the task must be refused: the check ran, found something, and strict is set. A
// failed or inconclusive search warns without refusing. A conclusive search with no hits prints
// nothing.
bool reportDeliverable(std::ostream& w, bool strict, const DeliverableResult& r) {
  if (!r.Ran) {
    w << base::Sprintf("warning: --deliverable check DID NOT RUN for %q: %s\n", r.Symbol, r.Reason)
      << "         the task was created anyway — this is NOT the same as \"checked, nothing found\"\n";
    return false;
  }
  if (r.Found()) {
    w << base::Sprintf("warning: %q already exists — this work may already be done:\n", r.Symbol);
    for (const auto& h : r.BranchHits) w << "         on branch tip: " << h << "\n";
    for (const auto& c : r.Commits) w << "         in commit:     " << c << "\n";
    if (r.Truncated) w << "         (more hits not shown)\n";
    if (strict) {
      w << "         refusing to create the task (--deliverable-strict)\n";
      return true;
    }
    w << "         creating the task anyway; re-run with --deliverable-strict to refuse instead\n";
    return false;
  }
  if (r.Inconclusive) {
    w << base::Sprintf("warning: --deliverable check was INCONCLUSIVE for %q: %s\n", r.Symbol, r.Caveat)
      << base::Sprintf(
             "         searched %d remote-tracking ref(s) and found nothing — this is NOT the same as %q not "
             "existing\n",
             r.RefsSearched, r.Symbol)
      << "         the check never fetches; a clone missing the relevant branch cannot see work done on it\n"
      << "         the task was created anyway\n";
  }
  return false;
}

// Compares what the brief says in words with what the flags set, and returns lines for the caller
// to print. The conditions are independent, so one brief can produce several warnings.
std::vector<std::string> routingWarnings(const std::string& brief, int64_t complexity, bool strict) {
  std::vector<std::string> out;
  std::string number;
  // Only the first mention in the brief is considered. The number is captured as text and parsed
  // by Atoi, so digits it cannot parse drop the warning. "COMPLEXITY=70" with the flag left at 0
  // warns and suggests --complexity 70.
  if (RE2::PartialMatch(brief, complexityPattern(), &number)) {
    if (auto n = base::Atoi(number); n && *n != complexity) {
      out.push_back(base::Sprintf(
          "warning: this brief asks for complexity %d, but the row is being filed at %d — pass --complexity %d if the "
          "brief is right",
          *n, complexity, *n));
    }
  }
  if (!strict && base::ToLower(brief).find("--complexity-strict") != std::string::npos) {
    out.push_back(
        "warning: this brief asks for --complexity-strict, which is NOT set — without it the row can be claimed by an "
        "under-tier worker");
  }
  // Complexity 0 accepts any worker, so there is no tier to fall below and nothing to warn about.
  if (complexity > 0 && !strict) {
    out.push_back(base::Sprintf(
        "warning: complexity %d is NOT strict, so after %ds this row falls back to ANY worker, including one below "
        "tier %d — pass --complexity-strict to hold it",
        complexity, kComplexityGraceSeconds, complexity));
  }
  return out;
}

void warnUnrecordableReview(std::ostream& w, const std::string& type, const std::string& caps) {
  if (type == "review") return;
  for (const auto& piece : splitCommas(caps)) {
    // Each piece is trimmed before an exact comparison, so "build, can-review" matches. The return
    // after the message keeps a repeated capability from warning twice.
    if (base::TrimSpace(piece) != "can-review") continue;
    w << base::Sprintf(
        "warning: this task requires can-review but its type is %s, not \"review\" — `zelto review` filters on type, "
        "so no verdict can be recorded against it; re-create it with --type review\n",
        type.empty() ? std::string("(none)") : type);
    return;
  }
}

namespace {

// The brief: read from --file (stdin for "-", trailing white space
// dropped), else the first argument, else the first one after the flags.
base::Result<std::string> briefOf(const taskAddOpts& o, bool brief_first, std::string brief,
                                  std::vector<std::string>& positional, const Streams& io) {
  // With --file, a brief typed before or after the flags is an error, since it would be unclear
  // which of the two texts should count.
  if (!o.fileFlag.empty()) {
    if (brief_first) return base::Fail(base::NewError("task add: pass a brief or --file, not both"));
    if (!positional.empty()) {
      return base::Fail(rejectLeftoverArgs(kTaskAddUsage, kOneBriefHint, positional));
    }
    // The stream buffer iterators copy stdin byte for byte; formatted reading would drop white
    // space and spoil a multi-line brief.
    base::Result<std::string> text = o.fileFlag == "-"
                                         ? base::Result<std::string>(std::string(std::istreambuf_iterator<char>(io.In),
                                                                                 std::istreambuf_iterator<char>()))
                                         : base::ReadFile(o.fileFlag);
    if (!text) return base::Fail(base::Errorf("task add: --file %s: %w", o.fileFlag, text.error()));
    std::string b = *text;
    while (!b.empty() && std::string_view("\t\n\v\f\r ").find(b.back()) != std::string_view::npos) b.pop_back();
    // Tested after the trimming above, so a file holding nothing but spaces and newlines is
    // refused too. Leading white space in a real brief is kept.
    if (b.empty()) return base::Fail(base::Errorf("task add: --file %s: brief is empty", o.fileFlag));
    return b;
  } else if (!brief_first) {
    if (positional.empty()) {
      return base::Fail(
          base::NewError("task add: brief is required: zelto task add \"<brief>\" [flags], or --file <path>"));
    }
    brief = positional.front();
    // The brief is removed from the caller's list, so whatever remains there is surplus and
    // CmdTaskAdd can reject it.
    positional.erase(positional.begin());
  }
  if (base::TrimSpace(brief).empty()) {
    return base::Fail(base::NewError(
        "task add: the brief is empty: a task is run from its brief, so say what it should do: zelto task add "
        "\"<brief>\" [flags]"));
  }
  return brief;
}

// An open task on the same target is reported; --target-strict refuses.
base::Error checkTarget(const base::Context& ctx, Client& c, const taskAddOpts& o, const Streams& io) {
  clientLister lister(c);
  OpenTaskResult open = CheckOpenTasks(ctx, lister, o.project, o.target, std::chrono::system_clock::now());
  // The error is returned only for a strict refusal; a default Error tells CmdTaskAdd to go on,
  // whatever was printed.
  if (reportOpenTasks(io.Err, open, o.targetStrict)) {
    return base::Errorf("task add: an open task already targets %q and --target-strict was set", o.target);
  }
  return base::Error();
}

// A deliverable that already exists is reported; --deliverable-strict refuses.
base::Error checkDeliverable(const base::Context& ctx, const taskAddOpts& o, const Streams& io) {
  io.Err << deliverableSymbolAdvice(o.deliverable);
  DeliverableResult found = CheckDeliverable(ctx, o.deliverableRepo, o.deliverable);
  if (reportDeliverable(io.Err, o.deliverableStrict, found)) {
    return base::Errorf("task add: %q already exists and --deliverable-strict was set", o.deliverable);
  }
  return base::Error();
}

// An empty dependency id could never be met, so it refuses the whole task.
base::Result<std::vector<std::string>> depsOf(const taskAddOpts& o) {
  std::vector<std::string> deps;
  for (const auto& piece : splitCommas(o.deps)) {
    std::string id = base::TrimSpace(piece);
    // "a,,b" and "a," both end here, while an unset --deps yields no pieces at all and so an
    // empty, valid list.
    if (id.empty()) {
      return base::Fail(base::Errorf(
          "task add: --deps %q holds an empty element after splitting on commas; an unsatisfiable dependency id "
          "would block the task forever, so nothing was created",
          o.deps));
    }
    deps.push_back(std::move(id));
  }
  return deps;
}

}  // namespace

// Steps that can refuse come before CreateTask, so a rejected command leaves no task behind. Keep
// new validation above that call.
base::Result<> CmdTaskAdd(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  std::string brief;
  bool brief_first = false;
  std::vector<std::string> rest = args;
  // A first argument that does not start with a dash is taken as the brief before the flags are
  // parsed, which allows it ahead of them. Otherwise briefOf looks for it among the arguments left
  // after parsing.
  if (!rest.empty() && !rest.front().starts_with("-")) {
    brief = rest.front();
    brief_first = true;
    rest.erase(rest.begin());
  }
  taskAddOpts o;
  auto fs = taskAddFlagSet(o, io.Err);
  if (base::Error stop = parseOrExit(*fs, rest, io)) return base::Fail(stop);
  std::vector<std::string> positional = fs->Args();

  auto got = briefOf(o, brief_first, std::move(brief), positional, io);
  if (!got) return base::Fail(got.error());
  brief = std::move(*got);
  // Catches extra words, typically from a brief that was not quoted: the first word became the
  // brief and the others are left here.
  if (base::Error extra = rejectLeftoverArgs(kTaskAddUsage, kOneBriefHint, positional)) {
    return base::Fail(extra);
  }

  // The window is only validated; its text is posted as written.
  if (auto window = wire::ParseSchedule(o.schedule); !window) return base::Fail(window.error());
  // The context files, then the target, become the task's context refs.
  std::vector<std::string> refs = splitCommas(o.files);
  if (!o.target.empty()) {
    if (base::Error refused = checkTarget(ctx, c, o, io)) return base::Fail(refused);
    // Added after the check and before the tags are resolved, so the target is among the refs
    // resolveTaskTags sees and is stored where CheckOpenTasks will look for it next time.
    refs.push_back("target:" + o.target);
  }
  if (!o.deliverable.empty()) {
    if (base::Error refused = checkDeliverable(ctx, o, io)) return base::Fail(refused);
  }
  auto deps = depsOf(o);
  if (!deps) return base::Fail(deps.error());
  // An execute row needs a pipeline (its review) unless --no-pipeline says otherwise.
  const std::vector<std::string> caps = splitCommas(o.caps);
  // Type and capabilities are filled in ahead of the other fields because IsExecuteRow is asked
  // about the task before it is complete.
  wire::Task task;
  task.Type = o.taskType;
  task.RequiredCaps = caps;
  if (task.IsExecuteRow() && o.pipeline.empty() && !o.noPipeline) {
    return base::Fail(base::Errorf(
        "task add: this is an execute row (type=%q, caps=%v) and a row with no pipeline can never be reviewed, so its "
        "result would be final and unopposed. Pass -pipeline <template> (e.g. -pipeline execute-review) to give it a "
        "review stage, or -no-pipeline to create it unreviewed on purpose",
        o.taskType, caps));
  }
  // Warnings only: a brief asking for another complexity or strictness than the flags give.
  for (const auto& line : routingWarnings(brief, o.complexity, o.tierStrict)) io.Err << line << "\n";
  // The tags: those written, plus those the context refs, project and pipeline give.
  auto tags = resolveTaskTags(o.tags, o.project, o.pipeline, refs, io.Err);
  // A tag error stops here, still ahead of creation.
  if (!tags) return base::Fail(tags.error());
  // The task is created and its id printed before any warning about its type.
  task.Brief = brief;
  task.Priority = o.priority;
  task.Pipeline = o.pipeline;
  task.ContextRefs = refs;
  task.Project = o.project;
  task.Complexity = o.complexity;
  task.TierStrict = o.tierStrict;
  task.Schedule = o.schedule;
  task.Deps = *deps;
  task.Tags = *tags;
  auto id = CreateTask(c, ctx, task);
  if (!id) return base::Fail(id.error());
  // The id goes alone to the output stream, so a script can capture it while warnings go to the
  // error stream. From here on the task exists, and the remaining checks warn without failing the
  // command.
  io.Out << *id << "\n";
  // Warnings only: a type no stage dispatches, a review capability on a non-review type.
  if (!knownTaskTypes().contains(o.taskType)) {
    io.Err << base::Sprintf(
        "warning: task type %q has no dispatch behaviour — it will not be picked up by the executor or review "
        "stages\n",
        o.taskType);
  }
  warnUnrecordableReview(io.Err, o.taskType, o.caps);
  return {};
}

}  // namespace zk::cli
