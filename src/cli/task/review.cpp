/*
 * Runs the review verb: listing reviews, showing one, claiming one, and recording a verdict. The
 * two verdict commands peel their arguments in stages: takeReviewedSHA removes the commit,
 * verdictLessons removes the lesson flags and resolves their text, and what remains is the
 * condition or the reason. Argument mistakes are therefore reported before findReviewTask makes
 * the first request. The verdict is sent next, and the local lesson file comes last, once the
 * verdict has been accepted. The list and show commands read their caveats through draftCaveats.
 */
#include <algorithm>
#include <map>
#include <ostream>

#include "base/format.h"
#include "base/text.h"
#include "cli/routes_tasks.h"
#include "cli/table.h"
#include "cli/task/lessons_internal.h"
#include "cli/task/work_internal.h"
#include "cli/terminal.h"
#include "playbook/playbook.h"

namespace zk::cli {

namespace {

constexpr std::string_view kApproveUsage =
    "zelto review approve <task-id> [--sha <commit>] [--lessons <entry>|--lessons-file <path>] [--lessons-slug "
    "<name>] [condition]";
constexpr std::string_view kRejectUsage =
    "zelto review reject [--escalate] [--sha <commit>] [--lessons <entry>|--lessons-file <path>] [--lessons-slug "
    "<name>] <task-id> <reason>";

// A review list cuts a brief longer than 50 code points, a condition
// longer than 40.
constexpr size_t kListBriefMax = 50;
// The cut adds three dots, so 47 kept code points make a cell of exactly 50.
constexpr size_t kListBriefKeep = 47;
constexpr size_t kConditionMax = 40;
// Again three less than the limit: 37 code points and the dots make 40.
constexpr size_t kConditionKeep = 37;

// Both dash spellings of the lesson flags, the same six that takeLessons compares against. A flag
// added in one place has to be added in the other.
const std::vector<std::string>& lessonFlags() {
  static const std::vector<std::string> flags = {"--lessons",     "-lessons",       "--lessons-file",
                                                 "-lessons-file", "--lessons-slug", "-lessons-slug"};
  return flags;
}

// The flags approve lets through rejectFlaglikeArg. --sha is listed with two dashes only, because
// takeReviewedSHA matches no other spelling.
std::vector<std::string> approveFlags() {
  std::vector<std::string> out = {"--sha"};
  out.insert(out.end(), lessonFlags().begin(), lessonFlags().end());
  return out;
}

// The list for reject, which alone accepts --escalate.
std::vector<std::string> rejectFlags() {
  std::vector<std::string> out = {"--escalate", "--sha"};
  out.insert(out.end(), lessonFlags().begin(), lessonFlags().end());
  return out;
}

// Shortens s to keep code points and "..." when it has more than max. With 50 and 47, a text of 50
// code points is returned unchanged and one of 51 becomes 47 and the dots. The caller keeps the
// total within max by choosing keep three smaller.
std::string cutText(const std::string& s, size_t max, size_t keep) {
  if (base::RuneCount(s) <= max) return s;
  size_t i = 0;
  // Moves i forward by the byte length of each code point, so the cut never lands inside a
  // multi-byte character.
  for (size_t n = 0; n < keep && i < s.size(); ++n) i += base::DecodeRune(std::string_view(s).substr(i)).Size;
  return s.substr(0, i) + "...";
}

// Joins the refs with a line break so that the last token of one cannot merge with the first of
// the next. A caveat found in several refs appears once, and no refs give an empty cell.
std::string reviewCaveatCell(const std::vector<std::string>& refs) {
  return base::JoinStrings(draftCaveats(base::JoinStrings(refs, "\n")), ",");
}

// Replaces each break character with one space, so "\r\n" becomes two spaces.
std::string withoutLineBreaks(std::string s) {
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Prints one review task, its attempts, the attached change and an explanation of each caveat
// found in it. It only reads, so the lookup runs in read mode, which changes the advice in the
// error texts and not the search.
base::Result<> cmdReviewShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io) {
  if (args.empty()) return base::Fail(base::NewError("usage: zelto review show <task-id>"));
  if (base::Error flag = refuseFlagAsID("usage: zelto review show <task-id>", args.front())) return base::Fail(flag);
  auto t = findReviewTask(ctx, c, args.front(), reviewMode::read);
  if (!t) return base::Fail(t.error());
  std::ostream& w = io.Out;
  // For fields that share a line with others: a break inside an id or a project name would tear
  // the heading apart. The brief below is a block of its own and keeps its breaks.
  auto one = [](const std::string& s) { return ForTerminal(s, Breaks::Fold); };
  w << base::Sprintf("Review task %s  [%s]\nProject: %s\n\n%s\n", one(t->ID), one(t->Status), one(t->Project),
                     ForTerminal(t->Brief, Breaks::Keep));
  // A failed pipeline lookup does not end the command; attemptsLine gets a null pointer and the
  // rest of the task is still shown.
  auto p = PipelineByTaskID(c, ctx, t->ID);
  w << base::Sprintf("Attempts: %s\n", attemptsLine(p ? &*p : nullptr));
  if (t->ContextRefs.empty()) {
    w << "\n(no change attached to this review task)\n";
    return {};
  }
  w << base::Sprintf("\n--- change under review ---\n%s\n", base::JoinStrings(t->ContextRefs, "\n"));
  // Collects caveats over all refs in the order first seen, each one once, so an explanation is
  // not repeated for every ref.
  std::vector<std::string> caveats;
  for (const auto& ref : t->ContextRefs) {
    for (auto& cv : draftCaveats(ref)) {
      if (std::find(caveats.begin(), caveats.end(), cv) == caveats.end()) caveats.push_back(cv);
    }
  }
  if (caveats.empty()) return {};
  w << "\n⚠ CAVEATS\n";
  static const std::map<std::string, std::string, std::less<>> explained = {
      {"ran-long", "  ran-long     hit the turn cap; work is real but the run was cut short"},
      {"interrupted", "  interrupted  interrupted mid-run; the draft is partial by definition"},
      {"resumed", "  resumed      the diff contains commits this run did not produce"},
  };
  // at() throws for an unknown key, so every name that draftCaveats can return needs an entry in
  // the table above.
  for (const auto& cv : caveats) w << explained.at(cv) << "\n";
  return {};
}

// Resolves the prefix to a review task first and claims by the full id, so a short or ambiguous
// prefix never reaches the claim itself.
base::Result<> cmdReviewClaim(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io) {
  if (args.empty()) return base::Fail(base::NewError("usage: zelto review claim <task-id>"));
  if (base::Error flag = refuseFlagAsID("usage: zelto review claim <task-id>", args.front())) return base::Fail(flag);
  auto t = findReviewTask(ctx, c, args.front(), reviewMode::write);
  if (!t) return base::Fail(t.error());
  return claimAsSession(ctx, c, t->ID, io);
}

// The task id must be the first argument; flags and the words of the condition follow in any
// order. Each stage works on what the one before left in Rest.
base::Result<> cmdReviewApprove(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const Streams& io) {
  if (args.empty()) return base::Fail(base::Errorf("usage: %s", kApproveUsage));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (base::Error flaglike = rejectFlaglikeArg(kApproveUsage, rest, approveFlags())) return base::Fail(flaglike);
  auto sha = takeReviewedSHA(rest);
  if (!sha) return base::Fail(sha.error());
  // May read standard input to its end, when the lessons file is "-".
  auto lesson = verdictLessons(sha->Rest, io.In);
  if (!lesson) return base::Fail(lesson.error());
  auto t = findReviewTask(ctx, c, args.front(), reviewMode::write);
  if (!t) return base::Fail(t.error());
  // The condition becomes part of a one-line verdict, so its breaks turn into spaces. The
  // arguments "after" and "tests\npass" are recorded as "approve: after tests pass"; with no words
  // left the verdict is plain "approve". The list command later finds the condition by the
  // "approve:" prefix.
  const std::string condition =
      base::TrimSpace(withoutLineBreaks(base::TrimSpace(base::JoinStrings(lesson->Rest, " "))));
  const std::string verdict = condition.empty() ? "approve" : "approve: " + condition;
  if (auto r = ReviewTaskWithSHA(c, ctx, t->ID, verdict, sha->SHA, lesson->Text); !r) return base::Fail(r.error());
  if (condition.empty()) {
    io.Out << base::Sprintf("approved %s\n", t->ID);
  } else {
    io.Out << base::Sprintf("approved %s — %s\n", t->ID, condition);
  }
  // Runs only after the verdict was accepted, so a refused verdict leaves no lesson file. Its
  // outcome does not change the result of the command.
  appendVerdictLesson(*lesson, io);
  return {};
}

// Unlike approve, this takes the id from the first argument left after all flags are removed, so
// flags may stand before the id, between it and the reason, or at the end.
base::Result<> cmdReviewReject(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                               const Streams& io) {
  if (base::Error flaglike = rejectFlaglikeArg(kRejectUsage, args, rejectFlags())) return base::Fail(flaglike);
  auto sha = takeReviewedSHA(args);
  if (!sha) return base::Fail(sha.error());
  auto lesson = verdictLessons(sha->Rest, io.In);
  if (!lesson) return base::Fail(lesson.error());
  bool escalate = false;
  std::vector<std::string> positional;
  for (const auto& a : lesson->Rest) {
    if (a == "--escalate") {
      escalate = true;
    } else {
      positional.push_back(a);
    }
  }
  // Both an id and at least one argument for the reason are required, counted after the flags are
  // gone.
  if (positional.size() < 2) return base::Fail(base::Errorf("usage: %s", kRejectUsage));
  auto t = findReviewTask(ctx, c, positional.front(), reviewMode::write);
  if (!t) return base::Fail(t.error());
  // The reason keeps its line breaks: the reactor hands it on whole.
  std::string reason =
      base::TrimSpace(base::JoinStrings(std::vector<std::string>(positional.begin() + 1, positional.end()), " "));
  // Reached when a reason was passed but holds only blanks, as with " ", which satisfies the count
  // above.
  if (reason.empty()) reason = "changes requested";
  const std::string verdict = (escalate ? "reject:escalate: " : "reject: ") + reason;
  if (auto r = ReviewTaskWithSHA(c, ctx, t->ID, verdict, sha->SHA, lesson->Text); !r) return base::Fail(r.error());
  if (escalate) {
    io.Out << base::Sprintf("rejected %s AND ESCALATED to a higher tier: %s\n", t->ID, reason);
  } else {
    io.Out << base::Sprintf("rejected %s: %s\n", t->ID, reason);
  }
  appendVerdictLesson(*lesson, io);
  return {};
}

}  // namespace

// Skips the text up to the first colon and returns the value of the first token starting with
// "branch=". For "draft: branch=fix/db ran-long=true" that is "fix/db". A text without a colon is
// searched whole, and no such token gives an empty string.
std::string branchFromDraftVerdict(std::string_view verdict) {
  const size_t colon = verdict.find(':');
  if (colon != std::string_view::npos) verdict = verdict.substr(colon + 1);
  for (auto f : base::Fields(verdict)) {
    if (f.starts_with("branch=")) return std::string(f.substr(7));
  }
  return "";
}

// Compares whole blank-separated tokens, so "ran-long=true," with a comma attached does not count.
// The result has a fixed order and no repeats, however the text orders or repeats its tokens.
std::vector<std::string> draftCaveats(std::string_view text) {
  const auto fields = base::Fields(text);
  auto has = [&](std::string_view token) { return std::find(fields.begin(), fields.end(), token) != fields.end(); };
  std::vector<std::string> out;
  if (has("ran-long=true")) out.push_back("ran-long");
  if (has("interrupted=true")) out.push_back("interrupted");
  if (has("resumed=true")) out.push_back("resumed");
  return out;
}

// Finds the one review task meant by an id or its beginning and returns a copy. Reviews win over
// other types: a prefix that fits one review and three other tasks resolves to the review. The
// others serve only to explain a failure.
base::Result<wire::Task> findReviewTask(const base::Context& ctx, Client& c, const std::string& prefix,
                                        reviewMode mode) {
  auto tasks = ListTasks(c, ctx, "", "");
  if (!tasks) return base::Fail(tasks.error());
  // As the task verbs resolve an id: the task of exactly that id first,
  // else every task whose id begins with it.
  const bool exact = std::any_of(tasks->begin(), tasks->end(), [&](const wire::Task& t) { return t.ID == prefix; });
  // Pointers into the fetched list, valid only as long as tasks is alive; the match is copied when
  // it is returned.
  std::vector<const wire::Task*> reviews, others;
  for (const auto& t : *tasks) {
    if (exact ? t.ID != prefix : !t.ID.starts_with(prefix)) continue;
    (t.Type == "review" ? reviews : others).push_back(&t);
  }
  if (reviews.size() == 1) return *reviews.front();
  if (reviews.size() > 1) {
    return base::Fail(base::Errorf("%q matches %d review tasks; use a longer id", prefix, reviews.size()));
  }
  if (others.size() == 1) {
    const wire::Task& t = *others.front();
    const std::string type = t.Type.empty() ? "(no type set)" : t.Type;
    // The mode picks the advice: a reader is pointed to where the verdict can be found, a writer
    // is told to queue a review first.
    if (mode == reviewMode::read) {
      return base::Fail(base::Errorf(
          "task %s exists but is type %s, not a review — to see its verdict look at the paired type:review row's "
          "result_ref",
          t.ID, type));
    }
    return base::Fail(base::Errorf(
        "task %s exists but is type %s, not a review — re-queue it as a review task before recording a verdict", t.ID,
        type));
  }
  if (others.size() > 1) {
    if (mode == reviewMode::read) {
      return base::Fail(base::Errorf(
          "%q matches %d tasks, none of them reviews — to see a verdict look at the paired type:review row's "
          "result_ref",
          prefix, others.size()));
    }
    return base::Fail(base::Errorf(
        "%q matches %d tasks, none of them reviews — re-queue one as a review task before recording a verdict", prefix,
        others.size()));
  }
  return base::Fail(base::Errorf("no review task matching %q", prefix));
}

// Separates --sha and its value from the other arguments, which keep their order in Rest. Without
// the flag SHA stays empty, and no commit is demanded here.
base::Result<reviewedSHA> takeReviewedSHA(const std::vector<std::string>& args) {
  reviewedSHA out;
  bool given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--sha") {
      out.Rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) {
      return base::Fail(base::NewError("--sha needs a commit id: --sha $(git rev-parse <branch>)"));
    }
    // Advances i past the value as well, so the commit id does not end up in Rest and become part
    // of the condition or reason.
    const std::string value = base::TrimSpace(args[++i]);
    if (given && !out.SHA.empty()) {
      return base::Fail(base::Errorf("--sha given twice (%q then %q); a verdict is about ONE commit", out.SHA, value));
    }
    given = true;
    out.SHA = value;
  }
  return out;
}

// Takes the lesson flags and their values out of args. It does not read any file or weigh the text
// against the file path; verdictLessons does that next.
base::Result<verdictLesson> takeLessons(const std::vector<std::string>& args) {
  verdictLesson out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Points at the field the current flag fills; null means the argument is not a lesson flag and
    // passes through to Rest.
    std::string* slot = nullptr;
    if (a == "-lessons" || a == "--lessons") {
      slot = &out.Lessons;
    } else if (a == "-lessons-file" || a == "--lessons-file") {
      slot = &out.LessonsFile;
    } else if (a == "-lessons-slug" || a == "--lessons-slug") {
      slot = &out.Slug;
    }
    if (slot == nullptr) {
      out.Rest.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) {
      return base::Fail(base::Errorf(
          "%s needs a value — design §6 asks for the entry itself, or the literal %q to state that this review "
          "produced no lesson",
          a, "none"));
    }
    const std::string value = base::TrimSpace(args[++i]);
    // Both spellings fill the same field, so "-lessons a --lessons b" is caught as a repeat too.
    if (!slot->empty()) {
      return base::Fail(base::Errorf("%s given twice (%q then %q); a verdict records ONE lesson", a, *slot, value));
    }
    // Catches a forgotten value, as in "--lessons --sha abc", where "--sha" would be taken for the
    // lesson. A lone "-" is let through because it names standard input for the lessons file.
    if (value.starts_with("-") && value != "-") {
      return base::Fail(base::Errorf(
          "%s was followed by %q, which looks like a flag and not like a lesson; the value would have been recorded "
          "as the entry",
          a, value));
    }
    *slot = value;
  }
  return out;
}

// Adds the resolved lesson to what takeLessons found. Text then holds the content itself, whether
// it came from the flag, a file or standard input, while LessonsFile keeps the path so that a file
// name can be derived from it.
base::Result<verdictLesson> verdictLessons(const std::vector<std::string>& args, std::istream& in) {
  auto out = takeLessons(args);
  if (!out) return out;
  auto text = resolveLessons(out->Lessons, out->LessonsFile, in);
  if (!text) return base::Fail(text.error());
  out->Text = *text;
  return out;
}

void appendVerdictLesson(const verdictLesson& l, const Streams& io) {
  // An explicit statement that there is no lesson is sent with the verdict but gets no file.
  if (l.Text.empty() || playbook::IsNoLesson(l.Text)) return;
  appendLessonLocally(l.Text, l.Slug, l.LessonsFile, io);
}

// Prints up to two tables: the review tasks, and the approved pipelines waiting to land. All
// requests are made before the first line of output, so a failed one leaves no half-printed list.
base::Result<> cmdReviewListWithOutput(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                       const Streams& io) {
  base::FlagSet fs("review list");
  bool* all = fs.Bool("all", false, "include completed reviews");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto tasks = ListTasks(c, ctx, "", "");
  if (!tasks) return base::Fail(tasks.error());
  std::map<std::string, wire::Pipeline> by_review;
  // Active pipelines only add the attempts column and the LAST notice, so a failure here is
  // tolerated and the rows are printed without them. The approved list further down is a table of
  // its own, and its failure ends the command.
  if (auto active = ListPipelines(c, ctx, "active"); active) {
    for (auto& p : *active) {
      if (!p.ReviewTask.empty()) by_review[p.ReviewTask] = p;
    }
  }
  TableWriter pending;
  bool any_pending = false, any_final = false;
  for (const auto& t : *tasks) {
    if (t.Type != "review") continue;
    // Finished reviews, failed ones included, appear only with --all.
    if (!*all && (t.Status == "done" || t.Status == "failed")) continue;
    auto it = by_review.find(t.ID);
    const wire::Pipeline* p = it == by_review.end() ? nullptr : &it->second;
    // The header is added with the first row, so an empty list prints no bare header.
    if (!any_pending) pending.Add("ID\tSTATUS\tATTEMPTS\tCAVEATS\tPROJECT\tBRIEF");
    any_pending = true;
    if (p != nullptr && p->RejectIsTerminal(p->MaxAttempts)) any_final = true;
    pending.Add(base::Sprintf("%s\t%s\t%s\t%s\t%s\t%s", t.ID, t.Status, attemptsCell(p),
                              reviewCaveatCell(t.ContextRefs), t.Project,
                              cutText(t.Brief, kListBriefMax, kListBriefKeep)));
  }
  auto approved = ListPipelines(c, ctx, "approved");
  if (!approved) return base::Fail(approved.error());
  std::ostream& w = io.Out;
  if (any_pending) {
    pending.Flush(w);
    if (any_final) w << "⛔ LAST = the next reject on that row is TERMINAL and ends the pipeline.\n";
  }
  if (!approved->empty()) {
    if (any_pending) w << "\n";
    // Looks up both the review and the parent task of each pipeline. It holds pointers into the
    // fetched list, which must not change while they are in use.
    std::map<std::string, const wire::Task*> by_id;
    for (const auto& t : *tasks) by_id[t.ID] = &t;
    TableWriter land;
    land.Add("AWAITING REVIEW BEFORE LAND");
    land.Add("ID\tREVIEW ID\tBRANCH\tCONDITION\tBRIEF");
    for (const auto& p : *approved) {
      // The dash stands for approval without a condition, and also for a review that is not in the
      // task list. A result of "approve: after tests" gives "after tests", since "approve:" is 8
      // bytes long; a plain "approve" has no colon and keeps the dash.
      std::string condition = "-";
      if (auto r = by_id.find(p.ReviewTask); r != by_id.end() && r->second->ResultRef.starts_with("approve:")) {
        condition =
            cutText(base::TrimSpace(std::string_view(r->second->ResultRef).substr(8)), kConditionMax, kConditionKeep);
      }
      // Shown when the parent task is not in the list or has an empty brief; the row itself is
      // still printed.
      std::string brief = "(no brief)";
      if (auto parent = by_id.find(p.ParentTask); parent != by_id.end() && !parent->second->Brief.empty()) {
        brief = cutText(parent->second->Brief, kListBriefMax, kListBriefKeep);
      }
      land.Add(base::Sprintf("%s\t%s\t%s\t%s\t%s", p.ParentTask, p.ReviewTask, branchFromDraftVerdict(p.DraftVerdict),
                             condition, brief));
    }
    land.Flush(w);
  }
  // Needs both tables to be empty, so the line never follows a table of approved work.
  if (!any_pending && approved->empty()) w << "(no pending reviews)\n";
  return {};
}

// Removes the subcommand name and hands the rest to its handler. A missing or unknown name is
// refused here, before any request is made.
base::Result<> CmdReview(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) {
    return base::Fail(
        base::NewError("usage: zelto review <list|show|claim|approve|reject [--escalate]|condition-met> ..."));
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& sub = args.front();
  if (sub == "list") return cmdReviewListWithOutput(ctx, c, rest, io);
  if (sub == "show") return cmdReviewShow(ctx, c, rest, io);
  if (sub == "claim") return cmdReviewClaim(ctx, c, rest, io);
  if (sub == "approve") return cmdReviewApprove(ctx, c, rest, io);
  if (sub == "reject") return cmdReviewReject(ctx, c, rest, io);
  if (sub == "condition-met") return cmdReviewConditionMet(ctx, c, rest, io);
  return base::Fail(
      base::Errorf("unknown review subcommand %q (want list|show|claim|approve|reject|condition-met)", sub));
}

}  // namespace zk::cli
