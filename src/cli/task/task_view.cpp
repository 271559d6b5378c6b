/*
 * Shows tasks, as one task's details or as a board table, and carries out the short commands that
 * claim, cancel, retag, revalidate, recover or repair them. taskShow prints the stored fields,
 * then the pipeline section, then the brief; for an approved pipeline that section uses
 * landWaitFor to work out the command an operator has to run. runBoard lists tasks and adds marks
 * to their status through annotateStatus, then explains the marks it used. The commands that
 * change something check their arguments and resolve a typed id to the full one before they ask
 * the coordinator to write.
 */
#include <algorithm>
#include <array>
#include <ostream>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/config_internal.h"
#include "cli/routes_policy.h"
#include "cli/routes_projects.h"
#include "cli/routes_tasks.h"
#include "cli/seat/seat_internal.h"
#include "cli/table.h"
#include "cli/task/taskid_internal.h"
#include "cli/task/work_internal.h"
#include "cli/terminal.h"
#include "wire/resultref.h"

namespace zk::cli {

namespace {

// The board cuts a brief longer than this many code points to its first
// kBoardBriefKeep and "...".
constexpr size_t kBoardBriefMax = 40;
// 37 code points and the three dots make 40, so a cut brief is no longer than the longest uncut
// one. Change both constants together.
constexpr size_t kBoardBriefKeep = 37;
// Appended to the status of a parent whose pipeline waits for its land.
constexpr std::string_view kBoardLandMark = "→land";

// Two attempts used out of three read "2 of 3". A limit of zero or less counts as unknown and
// gives "2 of ?", and a null pipeline gives "0 of ?".
std::string attemptsBudget(const wire::Pipeline* p) {
  if (p == nullptr) return "0 of ?";
  if (p->MaxAttempts <= 0) return base::Sprintf("%d of ?", p->AttemptsUsed());
  return base::Sprintf("%d of %d", p->AttemptsUsed(), p->MaxAttempts);
}

// Only a pipeline that can still be attempted has a last attempt: one that
// ended, or was approved, has none left to spend.
bool lastAttempt(const wire::Pipeline* p) {
  // An empty status is treated like "active". The null test must come first, since the rest
  // dereferences p.
  return p != nullptr && (p->Status.empty() || p->Status == "active") && p->RejectIsTerminal(p->MaxAttempts);
}

// The statuses a task can have, as the board's filter takes them.
constexpr std::array<std::string_view, 5> kTaskStatuses = {"queued", "claimed", "blocked", "done", "failed"};

// The first keep code points of s and "..." when s has more than max.
std::string boardCut(const std::string& s, size_t max, size_t keep) {
  // Lengths are in code points, not bytes. With max 40 and keep 37, a text of 40 passes unchanged
  // and one of 41 becomes its first 37 plus "...".
  if (base::RuneCount(s) <= max) return s;
  std::string out;
  size_t i = 0;
  // i grows by the byte size of each decoded code point, so the cut falls between characters and
  // does not split a multi-byte one.
  for (size_t n = 0; n < keep && i < s.size(); ++n) i += base::DecodeRune(std::string_view(s).substr(i)).Size;
  out = s.substr(0, i);
  return out + "...";
}

// An empty value prints no line at all, so task show lists only what is set. Stored text goes
// through ForTerminal before it reaches the screen.
void fieldLine(std::ostream& w, std::string_view label, const std::string& value) {
  if (!value.empty()) w << label << ": " << ForTerminal(value, Breaks::Fold) << "\n";
}
// Zero counts as unset, so a task with priority 0 shows no priority line.
void fieldLine(std::ostream& w, std::string_view label, int64_t value) {
  if (value != 0) w << label << ": " << value << "\n";
}
void fieldLine(std::ostream& w, std::string_view label, const std::vector<std::string>& value) {
  if (!value.empty()) w << label << ": " << ForTerminal(base::JoinStrings(value, ", "), Breaks::Fold) << "\n";
}

// Removes the id from args so that the caller can parse what remains as flags. It returns an empty
// string when there is no argument or the first one starts with "-", and callers have to check for
// that. The id is copied before the erase, which destroys the original.
std::string takeID(std::vector<std::string>& args) {
  if (args.empty() || args.front().starts_with("-")) return "";
  std::string id = args.front();
  args.erase(args.begin());
  return id;
}

}  // namespace

namespace {

// Where a hand merge goes: the project's base branch of its repository
// when the project names them, else the base branch of the repository the
// draft's branch was pushed to.
std::string mergeTarget(const base::Context& ctx, const Client& c, const std::string& project) {
  // Never fails: if the listing fails or no project matches, both strings stay empty and general
  // wording takes their place. Base "main" with repository R gives "main of R"; without a
  // repository it gives "main of the repository the drafter pushed it to" and so on.
  std::string repo, ref;
  if (auto projects = ListProjects(c, ctx); projects) {
    for (const wire::Project& p : *projects) {
      if (p.Name == project) {
        repo = p.RepoURL;
        ref = p.BaseRef;
      }
    }
  }
  const std::string branch = ref.empty() ? "the base branch" : ref;
  if (repo.empty()) return branch + " of the repository the drafter pushed it to (its checkout's origin)";
  return branch + " of " + repo;
}

}  // namespace

// Works as far as the lookups allow. A lookup that fails leaves its field empty or leads to more
// general wording, and none of them becomes an error, so a caller gets a Run text in every case.
landWait landWaitFor(const base::Context& ctx, const Client& c, const wire::Pipeline& p) {
  landWait out;
  // The land merges the branch the draft reported, as the coordinator reads it.
  out.Branch = branchFromDraftVerdict(p.DraftVerdict);
  // The draft task's own result ref is the fallback, fetched only when the verdict named no
  // branch.
  if (out.Branch.empty() && !p.DraftTask.empty()) {
    if (auto draft = GetTask(c, ctx, p.DraftTask); draft) out.Branch = wire::ParseBranch(draft->ResultRef).first;
  }
  if (!p.ReviewTask.empty()) {
    if (auto heads = ConditionHeads(c, ctx, p.ReviewTask); heads) out.Head = heads.Value.LandingSHA;
  }
  // effect_known tells a policy that was read from one that could not be. Without it, a failed
  // lookup would look like an empty effect and wrongly get the forge wording.
  std::string effect, project = "default";
  bool effect_known = false;
  if (auto parent = GetTask(c, ctx, p.ParentTask); parent) {
    // A parent that names no project is looked up under "default".
    if (!parent->Project.empty()) project = parent->Project;
    if (auto policy = GetLandPolicy(c, ctx, project); policy) {
      effect = policy->Effect;
      effect_known = true;
    }
  }
  // The placeholders go into the command text only. out.Branch and out.Head stay empty, which lets
  // showLandWait leave out their lines.
  const std::string shown_branch = out.Branch.empty() ? "<branch>" : out.Branch;
  const std::string shown_head = out.Head.empty() ? "<head sha>" : out.Head;
  const std::string manual =
      base::Sprintf("zelto land %s --branch %s --head-sha %s", p.ParentTask, shown_branch, shown_head);
  // Needs both a policy that was read and the effect "manual". For parent p1, branch fix/a, head
  // abc and a project with base main of R, Run becomes "merge fix/a into main of R by hand and
  // push it, then: zelto land p1 --branch fix/a --head-sha abc".
  out.Manual = effect_known && effect == "manual";
  if (out.Manual) {
    out.Run = base::Sprintf("merge %s into %s by hand and push it, then: %s", shown_branch,
                            mergeTarget(ctx, c, project), manual);
  } else if (effect_known) {
    out.Run = base::Sprintf(
        "zelto land %s (it merges through the project's forge; a project without one first declares hand merges: "
        "zelto land-policy effect manual --project %s)",
        p.ParentTask, project);
  } else {
    // With the effect unknown, the text covers both ways of landing and leaves the choice to the
    // operator.
    out.Run = base::Sprintf(
        "zelto land %s (through the project's forge; with land effect manual, merge %s by hand first, then: %s)",
        p.ParentTask, shown_branch, manual);
  }
  return out;
}

namespace {

// An approved pipeline waits for a land that nothing runs by itself: say
// so, with the branch and head the land names and the command for the
// project's land effect.
void showLandWait(const base::Context& ctx, Client& c, const wire::Pipeline& p, std::ostream& w) {
  const landWait wait = landWaitFor(ctx, c, p);
  w << "  waiting for: land — the review approved this change, and it lands only when someone runs the command "
       "below\n";
  if (!wait.Branch.empty()) w << "  branch: " << ForTerminal(wait.Branch, Breaks::Fold) << "\n";
  if (!wait.Head.empty()) w << "  head sha: " << ForTerminal(wait.Head, Breaks::Fold) << "\n";
  w << "  run: " << ForTerminal(wait.Run, Breaks::Fold) << "\n";
}

}  // namespace

// p may be null: the budget then reads "0 of ?" and no warning follows.
std::string attemptsLine(const wire::Pipeline* p) {
  std::string s = attemptsBudget(p);
  if (lastAttempt(p)) s += "  ⛔ LAST ATTEMPT — the next reject is TERMINAL";
  return s;
}

// Follows the same budget and last-attempt rule as attemptsLine, with a shorter mark and one space
// less before it.
std::string attemptsCell(const wire::Pipeline* p) {
  std::string s = attemptsBudget(p);
  if (lastAttempt(p)) s += " ⛔ LAST";
  return s;
}

// Returns the stored status, possibly replaced by a marked form, plus suffixes taken from tokens
// in the result ref. Status "done" with "passed=false ran-long=true" in the ref becomes "done!~".
// Suffixes apply to any status, in the fixed order "~", "!!", "+r". runBoard relies on the result
// beginning with the stored status.
std::string annotateStatus(const std::string& status, const std::string& result_ref) {
  std::string shown = status;
  const auto fields = base::Fields(result_ref);
  if (status == "done") {
    // Only a ref that states a failed check turns into "done!"; one that says nothing about checks
    // stays "done".
    auto [ok, stated] = wire::ParsePassed(result_ref);
    if (stated && !ok) shown = "done!";
  } else if (status == "failed") {
    for (auto f : fields) {
      // "branch=" is seven characters long, so a longer token has a name after it. A bare
      // "branch=" does not count as a branch.
      if (f.starts_with("branch=") && f.size() > 7) {
        shown = "failed+";
        break;
      }
    }
  }
  // A token has to match a whole field, so "resumed=true," with a trailing comma would not count.
  auto has = [&](std::string_view token) { return std::find(fields.begin(), fields.end(), token) != fields.end(); };
  if (has("ran-long=true")) shown += "~";
  if (has("interrupted=true")) shown += "!!";
  if (has("resumed=true")) shown += "+r";
  return shown;
}

// Keeps the brief's line breaks and adds a final newline only if there is none. An empty brief
// prints nothing.
void printBriefOn(std::ostream& w, const std::string& brief) {
  if (brief.empty()) return;
  const std::string shown = ForTerminal(brief, Breaks::Keep);
  w << shown;
  if (!shown.ends_with('\n')) w << "\n";
}

// Prints nothing for a task in no pipeline. Any other lookup failure becomes a warning line, so
// that task show can still print the brief after it.
void showPipelineInfo(const base::Context& ctx, Client& c, const std::string& id, std::ostream& w) {
  auto p = PipelineByTaskID(c, ctx, id);
  if (!p) {
    if (!base::Is(p.error(), ErrNotFound())) w << base::Sprintf("\n⚠ pipeline lookup failed: %v\n", p.error());
    return;
  }
  w << "\npipeline:\n";
  if (!p->ParentTask.empty()) w << "  parent: " << ForTerminal(p->ParentTask, Breaks::Fold) << "\n";
  std::string place = "(unknown)";
  // These are exact comparisons with stored ids, so id must be the full one; a shortened id would
  // end up as "(unknown)".
  if (id == p->ParentTask) {
    place = "parent";
  } else if (id == p->DraftTask) {
    place = "draft";
  } else if (id == p->ReviewTask) {
    place = "review";
  } else if (std::find(p->Subtasks.begin(), p->Subtasks.end(), id) != p->Subtasks.end()) {
    place = base::Sprintf("subtask (%s)", ForTerminal(id, Breaks::Fold));
  }
  w << "  current stage: " << place << "\n";
  if (p->Status == "approved") showLandWait(ctx, c, *p, w);
  w << "  attempts: " << attemptsLine(&*p) << "\n";
  // The parent is left out of the stages, and missing draft or review ids add no entry. The order
  // is draft, review, then the subtasks as stored.
  std::vector<std::pair<std::string, std::string>> stages;
  if (!p->DraftTask.empty()) stages.emplace_back("draft", p->DraftTask);
  if (!p->ReviewTask.empty()) stages.emplace_back("review", p->ReviewTask);
  for (const auto& s : p->Subtasks) stages.emplace_back("subtask:" + s, s);
  w << "  stages:\n";
  bool stuck = false;
  for (const auto& [label, task_id] : stages) {
    // Costs one request per stage. A stage that cannot be fetched reads "(unresolved)" and does
    // not count as stuck.
    auto t = GetTask(c, ctx, task_id);
    const std::string status = t ? t->Status : "(unresolved)";
    w << "    - " << ForTerminal(label, Breaks::Fold) << ": " << ForTerminal(status, Breaks::Fold);
    // Reading t inside this branch relies on the status: a failed fetch gives "(unresolved)",
    // which matches neither word. If the result has no newline, find returns npos and substr takes
    // the whole text.
    if (status == "failed" || status == "cancelled") {
      stuck = true;
      // Why it ended: the first line of its result, which the parent's own
      // result (the pipeline's verdict) does not carry.
      const std::string why = base::TrimSpace(t->ResultRef.substr(0, t->ResultRef.find('\n')));
      if (!why.empty()) w << " (" << ForTerminal(why, Breaks::Fold) << ")";
    }
    w << "\n";
  }
  // The warning comes after the loop so that it appears once, below the full list, however many
  // stages ended badly.
  if (!stuck) return;
  if (id == p->ParentTask) {
    w << "  ** WARNING: a stage in this pipeline has status failed or cancelled — the pipeline can no longer advance "
         "normally.\n";
  } else {
    w << base::Sprintf(
        "  ** WARNING: a stage in this pipeline has status failed or cancelled — task %q will never become eligible "
        "while a dependency is stuck in a terminal state.\n",
        id);
  }
}

base::Result<> taskShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  std::vector<std::string> rest = args;
  std::string id = takeID(rest);
  base::FlagSet fs("task show");
  bool* brief_only = fs.Bool("brief-only", false, "print only the brief text");
  if (base::Error stop = parseOrExit(fs, rest, io)) return base::Fail(stop);
  // takeID finds an id written ahead of the flags; this picks up one written after them, as in
  // "task show -brief-only 12".
  if (id.empty()) id = fs.Arg(0);
  if (base::TrimSpace(id).empty()) return base::Fail(base::NewError("usage: zelto task show <task-id>"));
  if (base::Error flag = refuseFlagAsID("usage: zelto task show <task-id>", id)) return base::Fail(flag);
  auto t = taskByIDOrPrefix(ctx, c, id);
  if (!t) return base::Fail(t.error());
  std::ostream& w = io.Out;
  // Returns before any pipeline lookup, so the output is the brief and nothing else. Unlike
  // printBriefOn, an empty brief still prints one newline.
  if (*brief_only) {
    const std::string shown = ForTerminal(t->Brief, Breaks::Keep);
    w << shown;
    if (shown.empty() || !shown.ends_with('\n')) w << "\n";
    return {};
  }
  fieldLine(w, "id", t->ID);
  fieldLine(w, "status", t->Status);
  fieldLine(w, "type", t->Type);
  fieldLine(w, "project", t->Project);
  fieldLine(w, "priority", t->Priority);
  fieldLine(w, "complexity", t->Complexity);
  fieldLine(w, "assigned worker", t->AssignedWorker);
  fieldLine(w, "required caps", t->RequiredCaps);
  fieldLine(w, "deps", t->Deps);
  fieldLine(w, "schedule", t->Schedule);
  // Printed only when true, in line with fieldLine leaving out unset values.
  if (t->TierStrict) w << "tier strict: true\n";
  fieldLine(w, "context refs", t->ContextRefs);
  fieldLine(w, "result ref", t->ResultRef);
  fieldLine(w, "pipeline id", t->Pipeline);
  fieldLine(w, "spawned from", t->SpawnedFrom);
  w << "queued (created): " << ago(t->Created) << "\n";
  w << "last write (updated): " << ago(t->Updated) << "\n";
  // Passes the stored ID, since the user may have typed only a prefix and the stage comparison
  // needs the full one.
  showPipelineInfo(ctx, c, t->ID, w);
  w << "\n";
  printBriefOn(w, t->Brief);
  return {};
}

base::Result<> runBoard(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("board");
  std::string* status = fs.String("status", "", "filter by status");
  // The default comes from the configuration, so it has to be loaded before the flags are parsed.
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project to show");
  bool* all = fs.Bool("all", false, "show tasks across all projects");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  // IsSet is needed here because the configured default can fill *project even when the user typed
  // no --project; testing the value would refuse a plain --all.
  if (*all && fs.IsSet("project")) {
    return base::Fail(base::NewError("--all and --project are mutually exclusive: --all shows every project"));
  }
  // The coordinator lists nothing for a status no task has: say so rather
  // than answer "no tasks".
  if (!status->empty() && std::find(kTaskStatuses.begin(), kTaskStatuses.end(), *status) == kTaskStatuses.end()) {
    std::vector<std::string> known(kTaskStatuses.begin(), kTaskStatuses.end());
    return base::Fail(base::Errorf("unknown --status %q: a task is %s", *status, base::JoinStrings(known, ", ")));
  }
  // An empty project asks for all projects and an empty status applies no filter.
  auto tasks = ListTasks(c, ctx, *status, *all ? "" : *project);
  if (!tasks) return base::Fail(tasks.error());
  std::ostream& w = io.Out;
  if (*all) {
    w << "ALL PROJECTS\n";
  } else {
    w << base::Sprintf("PROJECT %s  (--all for every project)\n", *project);
  }
  if (tasks->empty()) {
    if (*all) {
      w << "no tasks\n";
    } else {
      w << base::Sprintf("no tasks in project %s (--all for every project)\n", *project);
    }
    return {};
  }
  TableWriter tw;
  // The rows below must keep these six tab-separated columns in the same order.
  tw.Add("ID\tPRI\tTYPE\tSTATUS\tQUEUED(created)\tBRIEF");
  // Parents whose review approved them wait for an operator's land, which
  // their stored status does not say. A listing that fails marks none.
  std::set<std::string> landing;
  if (auto approved = ListPipelines(c, ctx, "approved"); approved) {
    for (const auto& p : *approved) landing.insert(p.ParentTask);
  }
  bool marked = false, long_run = false, interrupted = false, resumed = false, waits_land = false;
  for (const auto& t : *tasks) {
    std::string shown = annotateStatus(t.Status, t.ResultRef);
    // Tested before the land mark is added, so a board whose only mark is the land one prints that
    // legend and not the "done!" and "failed+" one.
    if (shown != t.Status) marked = true;
    // A parent already stored as done gets no land mark, even if its pipeline is still listed as
    // approved.
    if (t.Status != "done" && landing.contains(t.ID)) {
      shown += kBoardLandMark;
      waits_land = true;
    }
    // Looks only at what follows the stored status: "done!~" against "done" leaves "!~". std::min
    // keeps the offset within the string, as substr throws when it starts past the end.
    const std::string_view marks = std::string_view(shown).substr(std::min(shown.size(), t.Status.size()));
    if (marks.find('~') != std::string_view::npos) long_run = true;
    if (marks.find("!!") != std::string_view::npos) interrupted = true;
    if (marks.find("+r") != std::string_view::npos) resumed = true;
    // A finished task no longer waits, so its queued cell stays blank.
    const std::string queued = (t.Status == "done" || t.Status == "failed") ? "" : ago(t.Created);
    // The brief is folded first and cut second, so the 40 code point limit applies to the text as
    // shown.
    tw.Add(base::Sprintf("%s\t%d\t%s\t%s\t%s\t%s", t.ID, t.Priority, t.Type, shown, queued,
                         boardCut(ForTerminal(t.Brief, Breaks::Fold), kBoardBriefMax, kBoardBriefKeep)));
  }
  tw.Flush(w);
  if (waits_land) {
    w << "  " << kBoardLandMark
      << " = the review approved it; it waits for an operator: zelto land <id> (zelto task show <id> names the "
         "branch and head). Without a forge (land effect manual) merge the branch by hand first: land then only "
         "records that merge\n";
  }
  // The "done!" and "failed+" lines appear together as soon as one status was changed; the three
  // lines after them depend on their own marks.
  if (!marked) return {};
  w << "  done!   = reported done, but its own verification FAILED — read the diff\n"
    << "  failed+ = reported failed, but a branch exists — the work may be salvageable\n";
  if (long_run) w << "  ~     = hit the turn cap; work is real but the run was cut short\n";
  if (interrupted) w << "  !!    = interrupted mid-run; the draft is partial by definition\n";
  if (resumed) w << "  +r    = resumed an earlier attempt -- the diff contains commits this run did not produce\n";
  return {};
}

// Expects a full task id, as it does not resolve one itself. The configured worker is turned into
// a session name first, and the claim is made under that name.
base::Result<> claimAsSession(const base::Context& ctx, Client& c, const std::string& task_id, const Streams& io) {
  const Config cfg = LoadConfig(io.Err);
  // Stops before any claim is attempted, since there would be no one to claim for.
  if (cfg.Worker.empty()) return base::Fail(missingSessionError(ctx, c, cfg));
  auto name = resolveSessionName(ctx, c, cfg.Worker);
  if (!name) return base::Fail(base::Errorf("cannot claim %s: %w", task_id, name.error()));
  if (auto r = ClaimTask(c, ctx, task_id, *name); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("claimed %s\n", task_id);
  return {};
}

base::Result<> CmdTaskClaim(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io) {
  std::vector<std::string> rest = args;
  // The id has to come first: unlike task show, this command does not look for one after the
  // flags.
  const std::string id = takeID(rest);
  base::FlagSet fs("task claim");
  if (base::Error stop = parseOrExit(fs, rest, io)) return base::Fail(stop);
  if (id.empty()) return base::Fail(base::NewError("task id is required: zelto task claim <id>"));
  auto full = resolveTaskID(ctx, c, id);
  if (!full) return base::Fail(full.error());
  return claimAsSession(ctx, c, *full, io);
}

base::Result<> CmdTaskCancel(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io) {
  std::vector<std::string> rest = args;
  const std::string id = takeID(rest);
  base::FlagSet fs("task cancel");
  if (base::Error stop = parseOrExit(fs, rest, io)) return base::Fail(stop);
  if (id.empty()) return base::Fail(base::NewError("task id is required: zelto task cancel <id>"));
  auto full = resolveTaskID(ctx, c, id);
  if (!full) return base::Fail(full.error());
  // Acts on the pipeline, not on a single task, although the user types a task id.
  auto r = CancelPipeline(c, ctx, *full);
  if (!r) return base::Fail(r.error());
  io.Out << base::Sprintf("pipeline %s cancelled (was %s)\n", *full, r->Previous);
  // Previous is the status before the cancel. Only an active pipeline can have a seat at work, so
  // the hint about stopping is printed for that status alone.
  if (r->Previous == "active") {
    io.Out << "a seat at work on one of its stages stops it within seconds; a draft then checks and pushes the work "
              "it has so far before its seat takes other work\n";
  }
  return {};
}

base::Result<> CmdTaskProject(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io) {
  // This command has no flag set, so help mode is answered here, before the argument checks would
  // turn it into a usage error.
  if (inHelpMode()) return {};
  constexpr std::string_view usage = "usage: zelto task project <id...> <project>";
  if (args.size() < 2) return base::Fail(base::NewError(std::string(usage)));
  // The last argument is the project and those before it are ids, hence i + 1 < size. "3 4 web"
  // moves tasks 3 and 4 to web.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (base::Error flag = refuseFlagAsID(usage, args[i])) return base::Fail(flag);
  }
  const std::string& project = args.back();
  std::vector<std::string> ids;
  // All ids are resolved before the first write, so one mistyped id leaves the whole list
  // unchanged.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    auto full = resolveTaskID(ctx, c, args[i]);
    if (!full) return base::Fail(full.error());
    ids.push_back(*full);
  }
  for (const auto& id : ids) {
    // Writes go one by one and stop at the first failure. If the third of five fails, the first
    // two keep the new project and were already reported, and the last two are untouched.
    if (auto r = SetTaskProject(c, ctx, id, project); !r) {
      return base::Fail(base::Errorf("retag task %s: %w", id, r.error()));
    }
    io.Out << base::Sprintf("task %s -> project %s\n", id, project);
  }
  return {};
}

base::Result<> CmdTaskRevalidate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                 const Streams& io) {
  if (inHelpMode()) return {};
  if (args.empty() || base::TrimSpace(args.front()).empty()) {
    return base::Fail(base::NewError("usage: zelto task revalidate <task-id>"));
  }
  // The id is trimmed before the flag check, so leading spaces cannot hide a dash.
  const std::string given = base::TrimSpace(args.front());
  if (base::Error flag = refuseFlagAsID("usage: zelto task revalidate <task-id>", given)) return base::Fail(flag);
  auto full = resolveTaskID(ctx, c, given);
  if (!full) return base::Fail(full.error());
  const std::string& id = *full;
  auto r = RevalidateTask(c, ctx, id);
  if (!r) return base::Fail(r.error());
  // Both outcomes count as success for the command: a verdict that still fails is reported in the
  // text, not returned as an error.
  if (r->Passed) {
    io.Out << base::Sprintf("task %s revalidated: verdict updated to passing on branch %s (pipeline %s, draft %s)\n",
                            id, r->Branch, r->Pipeline, r->Draft);
  } else {
    io.Out << base::Sprintf(
        "task %s revalidated: verdict unchanged — still failing on branch %s (pipeline %s, draft %s)\n", id, r->Branch,
        r->Pipeline, r->Draft);
  }
  return {};
}

// Serves both the dry run and the real call; dry_run changes the heading and decides whether the
// "would recover" ending can appear.
void renderStallRecovery(std::ostream& w, const wire::StallRecovery& r, bool dry_run) {
  auto orNone = [](const std::string& s) { return base::TrimSpace(s).empty() ? std::string("(none)") : s; };
  w << base::Sprintf("%s %s\n", dry_run ? "recover-stalled --dry-run (nothing written)" : "recover-stalled", r.Parent);
  w << base::Sprintf("  template:      %s\n", r.Template);
  w << base::Sprintf("  draft:         %s\n", orNone(r.DraftTask));
  w << base::Sprintf("  branch:        %s\n", orNone(r.Branch));
  // Passed and refused checks are all printed with their detail, so a reader can see which one
  // stopped the recovery.
  for (const auto& check : r.Checks) {
    w << base::Sprintf("  %s %s\n", check.OK ? "ok     " : "REFUSED", check.Name);
    w << base::Sprintf("          %s\n", check.Detail);
  }
  // The order of the cases matters: a pipeline that was re-opened is reported as such before
  // Recoverable is looked at.
  if (r.Recovered) {
    w << "  ⇒ RE-OPENED. The pipeline is active again and its parent is queued; the reactor opens the review on its "
         "next tick (attempts unchanged).\n";
  } else if (dry_run && r.Recoverable) {
    w << "  ⇒ WOULD RECOVER. Re-run without --dry-run to re-open it.\n";
  } else {
    w << "  ⇒ NOT RECOVERABLE: this row is not the pre-#1273 stall.\n";
  }
}

base::Result<> CmdTaskRecoverStalled(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                     const Streams& io) {
  if (inHelpMode()) return {};
  bool dry_run = false;
  std::vector<std::string> positional;
  // The dry-run flag is accepted in any position, with one dash or two. Everything else becomes
  // positional, unknown flags included, so "12 --force" has two entries and fails the count below.
  for (const auto& a : args) {
    if (a == "-dry-run" || a == "--dry-run") {
      dry_run = true;
    } else {
      positional.push_back(a);
    }
  }
  // Exactly one id is required; extra ids are refused rather than ignored, which holds the command
  // to one row per call.
  if (positional.size() != 1) {
    return base::Fail(base::NewError(
        "usage: zelto task recover-stalled <parent-id> [--dry-run]\n  re-opens ONE pipeline stranded by the "
        "pre-#1273 \"no stage left to run\" stall,\n  so the reactor creates the review its draft never got. One row "
        "per call."));
  }
  if (base::Error flag =
          refuseFlagAsID("usage: zelto task recover-stalled <parent-id> [--dry-run]", positional.front())) {
    return base::Fail(flag);
  }
  auto full = resolveTaskID(ctx, c, positional.front());
  if (!full) return base::Fail(full.error());
  auto r = RecoverStalled(c, ctx, *full, dry_run);
  if (!r) return base::Fail(r.error());
  renderStallRecovery(io.Out, *r, dry_run);
  return {};
}

// The worker and the output stream come in as arguments, so this function reads no configuration;
// CmdTaskRepairRef supplies both.
base::Result<> cmdTaskRepairRef(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const std::string& worker, std::ostream& out) {
  constexpr std::string_view usage = "zelto task repair-ref <id> -ref <ref> -reason <why>";
  std::vector<std::string> rest = args;
  const std::string id = takeID(rest);
  base::FlagSet fs("task repair-ref");
  std::string* ref =
      fs.String("ref", "", "the replacement result ref; the COORDINATOR decides whether the reactor can read it");
  std::string* reason =
      fs.String("reason", "", "why the ref is being rewritten (required; recorded on the repair event)");
  if (auto parsed = fs.Parse(rest); !parsed) return base::Fail(parsed.error());
  if (id.empty()) return base::Fail(base::Errorf("task id is required: %s", usage));
  if (base::Error extra = rejectLeftoverArgs(usage, "quote the ref and the reason", fs.Args())) {
    return base::Fail(extra);
  }
  // A reason made only of spaces counts as none. This check and the next need no request, so they
  // run before the id is resolved.
  if (base::TrimSpace(*reason).empty()) {
    return base::Fail(base::NewError("-reason is required: a rewritten write-once field must say why"));
  }
  if (base::TrimSpace(worker).empty()) {
    return base::Fail(base::NewError("no worker name is configured, so there is no one to record as the repairer"));
  }
  auto full = resolveTaskID(ctx, c, id);
  if (!full) return base::Fail(full.error());
  // The ref is sent as typed, even when empty, because judging it is left to the coordinator.
  // Reason and worker are trimmed, so the record carries no stray spaces.
  auto r = RepairResultRef(c, ctx, *full, *ref, base::TrimSpace(*reason), base::TrimSpace(worker));
  if (!r) return base::Fail(r.error());
  out << base::Sprintf("repaired %s (by %s: %s)\n", r->Repaired, r->By, r->Reason);
  return {};
}

base::Result<> CmdTaskRepairRef(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const Streams& io) {
  return cmdTaskRepairRef(ctx, c, args, LoadConfig(io.Err).Worker, io.Out);
}

}  // namespace zk::cli
