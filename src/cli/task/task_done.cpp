/*
 * Closes a task from the command line by turning the flags into one result ref string and storing
 * it as the task's completion. CmdTaskDone parses the flags, resolves the id, builds the ref with
 * doneRef, looks at the task's pipeline where the chosen flags call for it, reads the lesson, and
 * calls CompleteTask last. The order matters because the stored ref is write-once: a refusal or
 * failed lookup has to come before the completion. On the bundle route the branch is uploaded
 * first, since the ref must name the upload.
 */
#include <ostream>

#include "base/format.h"
#include "cli/routes_tasks.h"
#include "cli/task/bundle_internal.h"
#include "cli/task/lessons_internal.h"
#include "cli/task/taskid_internal.h"
#include "cli/task/work_internal.h"
#include "playbook/playbook.h"

namespace zk::cli {

namespace {

constexpr std::string_view kTaskDoneUsage = "zelto task done <id> [flags]";

// Whether the task belongs to a pipeline: a not-found answer is a clear
// no; any other failure leaves it unknown, and the caller writes nothing.
base::Result<bool> inPipeline(const base::Context& ctx, const Client& c, const std::string& id) {
  auto p = PipelineByTaskID(c, ctx, id);
  if (p) return true;
  if (base::Is(p.error(), ErrNotFound())) return false;
  return base::Fail(
      base::Errorf("cannot tell whether task %s is in a pipeline, so nothing was written: %w", id, p.error()));
}

}  // namespace

// The machine-readable keys share the first line, and a blank line parts them from the note.
// Branch "fix/a", both flags true, pr "12" and note "ok" give "branch=fix/a committed=true
// passed=true pr=12", an empty line, then "ok". An empty pr leaves its key out.
std::string resultRefFor(const std::string& branch, bool committed, bool passed, const std::string& pr,
                         const std::string& note) {
  std::string header = base::Sprintf("branch=%s committed=%t passed=%t", branch, committed, passed);
  if (!pr.empty()) header += " pr=" + pr;
  return header + "\n\n" + note;
}

namespace {

// What the flags say about the work, for its result ref.
struct doneWork {
  std::string note;
  std::string branch;
  std::string pr;
  // committed and passed reach the ref only when a branch is named; the already-landed and
  // no-branch refs ignore both.
  bool committed;
  bool passed;
  bool no_branch;
  bool landed;
};

// The result ref: already-landed outranks branch, which outranks no-branch.
base::Result<std::string> doneRef(const std::string& id, const doneWork& w) {
  if (w.landed) {
    // Either flag is enough evidence. This function only builds text, so refusing here leaves
    // nothing half written.
    if (w.branch.empty() && w.pr.empty()) {
      return base::Fail(base::Errorf(
          "-already-landed needs evidence: prefer -pr <n> alone, which preserves the executor's report; -branch "
          "<name> is valid evidence too but replaces it\n  closing as already-landed marks the pipeline done with NO "
          "review, and\n  nothing verifies the claim — so it must name where the work landed\n  e.g. zelto task done "
          "%s -already-landed -pr 123 -note '<why>'",
          id));
    }
    // With pr "123" and note "dup" the ref is "already-landed=true pr=123", an empty line, then
    // "dup".
    std::string ref = "already-landed=true";
    if (!w.branch.empty()) ref += " branch=" + w.branch;
    if (!w.pr.empty()) ref += " pr=" + w.pr;
    return ref + "\n\n" + w.note;
  }
  if (!w.branch.empty()) return resultRefFor(w.branch, w.committed, w.passed, w.pr, w.note);
  // The first line is fixed text, so it says committed=false even though the -committed flag
  // defaults to true.
  if (w.no_branch) return "committed=false no-branch\n\n" + w.note;
  // The bare note, "done" by default, has no machine line; CmdTaskDone follows up with
  // refuseProseNote in this case.
  return w.note;
}

// A prose note would strand a pipeline task behind a write-once ref: the
// refusal, or nil when the task is in no pipeline.
base::Error refuseProseNote(const base::Context& ctx, const Client& c, const std::string& id) {
  // An empty base::Error means go ahead. A pipeline that was found and a lookup that failed both
  // come back as errors, so the caller needs one test only.
  auto p = PipelineByTaskID(c, ctx, id);
  if (p) {
    return base::Errorf(
        "task %s belongs to pipeline %q, so its result ref is parsed by the reactor to open a review — a prose "
        "note would strand it (forge #599)\n  pass -branch <name> [-pr <n>] to record the work, e.g.\n      zelto "
        "task done %s -branch fix/my-change -pr 123 -note '<report>'\n  or -already-landed if the work is already "
        "on main (duplicate, superseded)\n  or -no-branch if this task genuinely built nothing (diagnosis only)\n⚠ "
        "result_ref is write-once, so this cannot be corrected after the fact",
        id, p->ParentTask, id);
  }
  if (!base::Is(p.error(), ErrNotFound())) {
    return base::Errorf("cannot tell whether task %s is in a pipeline, so nothing was written: %w", id, p.error());
  }
  return base::Error();
}

// A pipeline task whose project delivers by bundle uploads the branch
// first, and its ref then names the bundle; any other keeps ref.
base::Result<std::string> bundledRef(const base::Context& ctx, const Client& c, const std::string& id,
                                     const std::string& repo, const std::string& branch, const std::string& ref,
                                     const Streams& io) {
  // Outside a pipeline, or on a delivery route other than "bundle", ref comes back unchanged and
  // nothing is uploaded. A failed lookup is an error rather than a guess at the route.
  auto in = inPipeline(ctx, c, id);
  if (!in) return base::Fail(in.error());
  if (*in) {
    auto route = projectDelivery(ctx, c, id);
    if (!route) {
      return base::Fail(base::Errorf(
          "cannot tell whether task %s's project delivers by bundle, so nothing was written: %w", id, route.error()));
    }
    if (*route == "bundle") {
      // The upload has to precede the completion, because FileID and Tip exist only once the
      // bundle is made and the ref must carry both.
      auto made = makeDraftBundle(ctx, c, id, repo, branch);
      if (!made) {
        return base::Fail(
            base::Errorf("task %s's project delivers by bundle and the bundle failed, so nothing was written: %w", id,
                         made.error()));
      }
      io.Out << base::Sprintf("bundle %s uploaded: %s at %s\n", made->FileID, branch, made->Tip);
      return withBundleKeys(ref, made->FileID, made->Tip);
    }
  }
  return ref;
}

}  // namespace

base::Result<> CmdTaskDone(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  std::string id;
  std::vector<std::string> rest = args;
  // The id counts only as the first argument, ahead of the flags. If that argument starts with
  // "-", id stays empty and is refused after parsing.
  if (!rest.empty() && !rest.front().starts_with("-")) {
    id = rest.front();
    rest.erase(rest.begin());
  }
  base::FlagSet fs("task done");
  std::string* note = fs.String("note", "done", "result note");
  std::string* branch = fs.String(
      "branch", "", "branch the work is on; emits the machine-readable first line the reactor needs to open a review");
  bool* committed = fs.Bool("committed", true, "whether the work was committed (only meaningful with -branch)");
  bool* passed = fs.Bool("passed", true, "whether the work's own checks passed (only meaningful with -branch)");
  std::string* pr = fs.String("pr", "", "PR number, recorded on the machine line as pr=<n>");
  bool* no_branch = fs.Bool("no-branch", false,
                            "this task produced no branch (diagnosis-only, nothing built); required to close a "
                            "PIPELINE task without -branch");
  bool* landed = fs.Bool("already-landed", false,
                         "the work is already on main (duplicate, superseded); closes the pipeline cleanly with no "
                         "review — requires -branch and/or -pr as evidence");
  std::string* lessons = fs.String(
      "lessons", "", "design §6 step 2, REQUIRED to close a pipeline STAGE: the text of a tagged entry, or \"none\"");
  std::string* lessons_file = fs.String("lessons-file", "", "read the lesson from this file instead of -lessons");
  std::string* slug = fs.String("lessons-slug", "",
                                "file stem to append the lesson under in the local playbooks checkout (default: the "
                                "-lessons-file basename)");
  std::string* repo =
      fs.String("repo", ".", "the repository holding -branch; used only when the task's project delivers by bundle");
  // The pointers above hold what the user typed only after this parse, so none of them may be read
  // earlier.
  if (base::Error stop = parseOrExit(fs, rest, io)) return base::Fail(stop);
  if (id.empty()) return base::Fail(base::NewError("task id is required: zelto task done <id>"));
  if (base::Error extra = rejectLeftoverArgs(kTaskDoneUsage, "use -note to record a result note", fs.Args())) {
    return base::Fail(extra);
  }

  auto full = resolveTaskID(ctx, c, id);
  if (!full) return base::Fail(full.error());
  // From here on id is the resolved one, used by the pipeline lookups, the completion and the
  // printed lines.
  id = *full;

  // The fields are filled by position, and the last four are all bool: reordering them in doneWork
  // would swap meanings without a compile error.
  const doneWork work{*note, *branch, *pr, *committed, *passed, *no_branch, *landed};
  auto made_ref = doneRef(id, work);
  if (!made_ref) return base::Fail(made_ref.error());
  std::string ref = *made_ref;
  // Mirrors the precedence in doneRef, so it is true only when the no-branch line was really
  // chosen. Passing -branch together with -no-branch leaves it false.
  const bool wrote_no_branch = !*landed && branch->empty() && *no_branch;

  // This is exactly the case in which doneRef returned the bare note.
  if (branch->empty() && !*no_branch && !*landed) {
    if (base::Error refused = refuseProseNote(ctx, c, id)) return base::Fail(refused);
  }

  // The lesson is read before anything is written.
  auto lesson = resolveLessons(*lessons, *lessons_file, io.In);
  // An unreadable lesson also stops the command ahead of the bundle upload below.
  if (!lesson) return base::Fail(lesson.error());

  // Under -already-landed a branch is only evidence, so its ref stays as doneRef built it and no
  // bundle is made.
  if (!branch->empty() && !*landed) {
    auto bundled = bundledRef(ctx, c, id, *repo, *branch, ref, io);
    if (!bundled) return base::Fail(bundled.error());
    ref = *bundled;
  }

  // The completion, then the lesson kept in the local playbooks checkout.
  if (auto done = CompleteTask(c, ctx, id, ref, *lesson); !done) return base::Fail(done.error());
  io.Out << base::Sprintf("task %s done\n", id);
  // The local copy waits until the coordinator has accepted the completion, so a refused close
  // leaves no stray lesson. An empty lesson, or one that IsNoLesson recognises, is not kept.
  if (!lesson->empty() && !playbook::IsNoLesson(*lesson)) appendLessonLocally(*lesson, *slug, *lessons_file, io);
  if (wrote_no_branch) {
    // No pipeline lookup is made on the no-branch path, which is why the message has to say "if
    // this is a pipeline task".
    io.Out << base::Sprintf(
        "note: %s recorded committed=false with no branch — if this is a pipeline task the reactor will FAIL its "
        "parent with \"result ref parses but names no branch\". That is the accurate refusal rather than the "
        "misleading \"does not parse\"; use -already-landed instead if the work is in fact on main.\n",
        id);
  }
  return {};
}

}  // namespace zk::cli
