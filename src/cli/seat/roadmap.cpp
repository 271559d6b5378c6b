// The roadmap verb: roadmaps, their items, whole-slice writes and starts.
#include <algorithm>
#include <ostream>

#include "base/format.h"
#include "base/text.h"
#include "cli/routes_roadmaps.h"
#include "cli/seat/coordination_internal.h"
#include "cli/terminal.h"

namespace zk::cli {

namespace {

// The flags a roadmap sub-verb takes, and the words its refusals use.
const std::vector<std::string> kRoadmapNewFlags = {"project", "title"};
// Names stand here without dashes, because roadmapFlags strips those from a word before it looks
// the name up.
const std::vector<std::string> kRoadmapListFlags = {"project"};
const std::vector<std::string> kRoadmapItemAddFlags = {"title", "intent", "priority"};
// These flags together fill a wire::Slice; difficulty alone sets two of its fields, Difficulty and
// Strict.
const std::vector<std::string> kRoadmapSliceFlags = {"pipeline",    "difficulty", "deps", "files",
                                                     "done-checks", "risks",      "tags"};
const std::vector<std::string> kRoadmapStartFlags = {"caps"};

// An item without a priority of its own sits in the middle of the 1-5 range.
constexpr int64_t kDefaultItemPriority = 3;

// An absent flag and one given an empty value both come back as an empty text, so a required flag
// passed as "--project=" is refused like a missing one. Where the difference matters, as for
// --priority, --difficulty and --caps, the callers search Flags themselves.
std::string roadmapFlag(const roadmapArgs& a, const std::string& name) {
  auto it = a.Flags.find(name);
  return it == a.Flags.end() ? "" : it->second;
}

// Writes the help to the error stream and hands the error back for the caller to wrap. CmdRoadmap
// uses it for a missing or unknown sub-verb; the sub-verbs' own errors come without the help text.
base::Error roadmapRefusal(const Streams& io, base::Error err) {
  io.Err << roadmapHelpText();
  return err;
}

// A field another user wrote, on one line of the listing.
std::string roadmapShown(std::string_view text) { return ForTerminal(text, Breaks::Fold); }

// The slice's lines under an item: pipeline, difficulty, then the lists in
// one fixed order.
void printSliceLines(std::ostream& out, const wire::Slice& s) {
  // Values line up in one column: label and padding take 13 characters here, the same as "%-12s"
  // and a space for the lists below and the task line in roadmapItems. A change of width has to be
  // made in all of them.
  if (!s.Pipeline.empty()) out << base::Sprintf("    pipeline:    %s\n", roadmapShown(s.Pipeline));
  // Difficulty 0 counts as unset, and the strict mark is then not shown either.
  if (s.Difficulty != 0) out << base::Sprintf("    difficulty:  %s\n", formatDifficulty(s.Difficulty, s.Strict));
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {{"deps:", &s.Deps},
                                                                           {"files:", &s.Files},
                                                                           {"done-checks:", &s.DoneChecks},
                                                                           {"risks:", &s.RiskFlags},
                                                                           {"tags:", &s.Tags}};
  // The pieces are joined with spaces for reading only: the checks "a, b" and "c" print as "a, b
  // c", from which the list can't be split again.
  for (const auto& [label, list] : lists) {
    if (!list->empty()) out << base::Sprintf("    %-12s %s\n", label, roadmapShown(base::JoinStrings(*list, " ")));
  }
}

}  // namespace

std::vector<std::string> sortedKeys(const std::vector<std::string>& accepted) {
  std::vector<std::string> out;
  for (const auto& a : accepted) out.push_back("--" + a);
  std::sort(out.begin(), out.end());
  return out;
}

// Flags and other words may be mixed in any order. A repeated flag keeps its last value, and the
// first bad word ends the scan with an error. For example, x ---title a -title=b y gives title=b
// and the positionals x and y.
base::Result<roadmapArgs> roadmapFlags(std::string_view command, const std::vector<std::string>& args,
                                       const std::vector<std::string>& accepted) {
  roadmapArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!word.starts_with('-')) {
      out.Positional.push_back(word);
      continue;
    }
    std::string_view body = word;
    while (body.starts_with('-')) body.remove_prefix(1);
    // Any number of leading dashes is accepted, so "-" and "--" leave an empty name and are
    // refused as unknown flags. The split is at the first '=', so "--title=a=b" sets title to
    // "a=b"; without one, eq is npos and the name is the whole rest.
    const size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end() || name.empty()) {
      return base::Fail(base::Errorf("%s: unknown flag %q; accepted: %s", command, word,
                                     base::JoinStrings(sortedKeys(accepted), ", ")));
    }
    if (eq != std::string_view::npos) {
      out.Flags[name] = std::string(body.substr(eq + 1));
      continue;
    }
    if (i + 1 >= args.size()) return base::Fail(base::Errorf("%s: flag %q needs a value", command, word));
    // The next word is the value whatever it looks like: "--title --project" sets title to
    // "--project". Moving i past it keeps the loop from reading it again as a flag or positional.
    out.Flags[name] = args[++i];
  }
  return out;
}

base::Result<sliceDifficulty> parseDifficulty(std::string_view text) {
  const auto words = base::Fields(text);
  // This test comes before the number is read, so "strict 70" is refused for its second word "70",
  // not for "strict" being no number. The word must match exactly; "Strict" is refused too.
  if (words.size() == 2 && words[1] != "strict") {
    return base::Fail(base::Errorf(
        "roadmap item slice: --difficulty %q: the only word allowed after the number is \"strict\" (got %q)", text,
        words[1]));
  }
  if (words.size() == 1 || words.size() == 2) {
    auto n = base::Atoi(words[0]);
    if (!n) return base::Fail(base::Errorf("roadmap item slice: --difficulty %q is not a number", text));
    return sliceDifficulty{*n, words.size() == 2};
  }
  // Reached with no words at all or with more than two, so an empty value is an error and not a
  // difficulty of 0.
  return base::Fail(
      base::Errorf("roadmap item slice: --difficulty %q is not a number, optionally followed by \"strict\"", text));
}

std::string formatDifficulty(int64_t value, bool strict) { return std::to_string(value) + (strict ? " strict" : ""); }

// Blank text gives no list, while " , ," gives a list with nothing in it. The sep must not be
// empty, since stepping over it is what moves the loop forward.
std::optional<std::vector<std::string>> roadmapSplitList(std::string_view text, std::string_view sep) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  // For "a, b; c" split at ";", the pieces are "a, b" and "c"; start then becomes 8, past the size
  // of 7, and the loop ends. When the text ends in a separator, one more round runs at start ==
  // size and its empty piece is dropped.
  while (start <= text.size()) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) at = text.size();
    std::string piece = base::TrimSpace(text.substr(start, at - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = at + sep.size();
  }
  return out;
}

base::Result<> roadmapNew(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  auto a = roadmapFlags("roadmap new", args, kRoadmapNewFlags);
  if (!a) return base::Fail(a.error());
  const std::string project = roadmapFlag(*a, "project");
  if (project.empty()) return base::Fail(base::NewError("roadmap new: --project is required"));
  // A missing --title is not refused here; it is passed on as an empty text.
  auto r = CreateRoadmap(c, ctx, project, roadmapFlag(*a, "title"));
  if (!r) return base::Fail(r.error());
  io.Out << base::Sprintf("%s  %s  %s\n", roadmapShown(r->ID), roadmapShown(r->Project), roadmapShown(r->Title));
  return {};
}

base::Result<> roadmapList(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  auto a = roadmapFlags("roadmap ls", args, kRoadmapListFlags);
  if (!a) return base::Fail(a.error());
  const std::string project = roadmapFlag(*a, "project");
  if (project.empty()) return base::Fail(base::NewError("roadmap ls: --project is required"));
  auto list = ListRoadmaps(c, ctx, project);
  if (!list) return base::Fail(list.error());
  // An empty list is a success with its own message, and the column heading is left out.
  if (list->empty()) {
    io.Out << base::Sprintf("no roadmaps in project %s\n", project);
    return {};
  }
  io.Out << base::Sprintf("%-18s %s\n", "ID", "TITLE");
  for (const auto& r : *list) io.Out << base::Sprintf("%-18s %s\n", roadmapShown(r.ID), roadmapShown(r.Title));
  return {};
}

base::Result<> roadmapItems(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io) {
  // With no accepted names, any word that starts with a dash is refused.
  auto a = roadmapFlags("roadmap items", args, {});
  if (!a) return base::Fail(a.error());
  if (a->Positional.empty()) {
    return base::Fail(base::NewError("roadmap items: a roadmap id is required: zelto roadmap items <roadmap-id>"));
  }
  const std::string& id = a->Positional.front();
  auto items = ListRoadmapItems(c, ctx, id);
  if (!items) return base::Fail(items.error());
  if (items->empty()) {
    io.Out << base::Sprintf("roadmap %s has no items\n", id);
    return {};
  }
  for (const auto& it : *items) {
    io.Out << base::Sprintf("%s  p%d  %-11s %s\n", roadmapShown(it.ID), it.Priority, roadmapShown(it.Status),
                            roadmapShown(it.Title));
    // The task line appears only for an item that carries a task id; the item's slice lines follow
    // in either case.
    if (!it.TaskID.empty()) io.Out << base::Sprintf("    task:        %s\n", roadmapShown(it.TaskID));
    printSliceLines(io.Out, it.Slice);
  }
  return {};
}

base::Result<> roadmapItemAdd(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io) {
  auto a = roadmapFlags("roadmap item add", args, kRoadmapItemAddFlags);
  if (!a) return base::Fail(a.error());
  if (a->Positional.empty()) return base::Fail(base::NewError("roadmap item add: a roadmap id is required"));
  const std::string title = roadmapFlag(*a, "title");
  if (title.empty()) return base::Fail(base::NewError("roadmap item add: --title is required"));
  int64_t priority = kDefaultItemPriority;
  // The default applies only when the flag is absent. A value that is present but not a number is
  // an error, so a typing mistake never turns into priority 3.
  if (auto p = a->Flags.find("priority"); p != a->Flags.end()) {
    auto n = base::Atoi(p->second);
    if (!n) return base::Fail(base::Errorf("roadmap item add: --priority %q is not a number", p->second));
    priority = *n;
  }
  auto item = AddRoadmapItem(c, ctx, a->Positional.front(), title, roadmapFlag(*a, "intent"), priority);
  if (!item) return base::Fail(item.error());
  io.Out << base::Sprintf("%s  %s\n", roadmapShown(item->ID), roadmapShown(item->Title));
  return {};
}

base::Result<> roadmapItemSlice(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const Streams& io) {
  auto a = roadmapFlags("roadmap item slice", args, kRoadmapSliceFlags);
  if (!a) return base::Fail(a.error());
  if (a->Positional.empty()) return base::Fail(base::NewError("roadmap item slice: an item id is required"));
  // A whole-slice write: every flag left out clears its field.
  wire::Slice s;
  s.Pipeline = roadmapFlag(*a, "pipeline");
  // Looked up in Flags directly so that "--difficulty=" reaches parseDifficulty and is refused,
  // where roadmapFlag would make it look absent and the write would clear the field.
  if (auto d = a->Flags.find("difficulty"); d != a->Flags.end()) {
    auto parsed = parseDifficulty(d->second);
    if (!parsed) return base::Fail(parsed.error());
    s.Difficulty = parsed->Value;
    s.Strict = parsed->Strict;
  }
  // A missing flag, a blank value and a value of separators alone all end as an empty list, so
  // each of them clears its field.
  auto list = [&](const char* flag, std::string_view sep) {
    return roadmapSplitList(roadmapFlag(*a, flag), sep).value_or(std::vector<std::string>{});
  };
  s.Deps = list("deps", ",");
  s.Files = list("files", ",");
  s.DoneChecks = list("done-checks", ";");  // a check may hold a comma
  s.RiskFlags = list("risks", ",");
  s.Tags = list("tags", ",");
  auto item = SetRoadmapItemSlice(c, ctx, a->Positional.front(), s);
  if (!item) return base::Fail(item.error());
  io.Out << base::Sprintf("%s  %s\n", roadmapShown(item->ID), roadmapShown(item->Title));
  // Prints the slice from the server's answer, not the one just sent, so the user sees what the
  // server reports for the item. The risk warning below counts the flags of that same answer.
  printSliceLines(io.Out, item->Slice);
  if (!item->Slice.RiskFlags.empty()) {
    io.Out << base::Sprintf("    ⚠ %d risk flag(s) set: this slice's change cannot land automatically\n",
                            item->Slice.RiskFlags.size());
  }
  return {};
}

base::Result<> roadmapItemStart(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const Streams& io) {
  auto a = roadmapFlags("roadmap item start", args, kRoadmapStartFlags);
  if (!a) return base::Fail(a.error());
  if (a->Positional.empty()) return base::Fail(base::NewError("roadmap item start: an item id is required"));
  // No worker holds a blank or padded capability, so such a piece would
  // make the task unclaimable: pieces are trimmed, empty ones dropped.
  std::optional<std::vector<std::string>> caps;
  if (auto v = a->Flags.find("caps"); v != a->Flags.end()) {
    // A blank value already gives no list. A value such as " , " gives an empty one, which the
    // next line turns into none as well, so both are sent like a start without --caps.
    caps = roadmapSplitList(v->second, ",");
    if (caps && caps->empty()) caps.reset();
  }
  const std::string& id = a->Positional.front();
  auto task = CreateTaskFromRoadmapItem(c, ctx, id, caps);
  if (!task) return base::Fail(task.error());
  io.Out << base::Sprintf("task %s created from roadmap item %s\n", *task, id);
  return {};
}

base::Result<> CmdRoadmap(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  // Stands before the arguments are looked at, so a help request succeeds even without a sub-verb
  // and reaches none of the handlers.
  if (inHelpMode() || c.HelpRequest()) return {};
  if (args.empty()) return base::Fail(roadmapRefusal(io, base::NewError("roadmap: a subcommand is required")));
  // The empty case has returned above, which keeps begin() + 1 within the vector. The same holds
  // for rest and after further down, so the order of these checks matters.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& sub = args.front();
  if (sub == "new") return roadmapNew(ctx, c, rest, io);
  if (sub == "ls" || sub == "list") return roadmapList(ctx, c, rest, io);
  if (sub == "items") return roadmapItems(ctx, c, rest, io);
  // From here on only "item" is left, whose own sub-verb is the first word of rest.
  if (sub != "item") {
    return base::Fail(roadmapRefusal(io, base::Errorf("roadmap: unknown subcommand %q", sub)));
  }
  if (rest.empty()) {
    return base::Fail(roadmapRefusal(io, base::NewError("roadmap item: a subcommand is required (add, slice, start)")));
  }
  const std::vector<std::string> after(rest.begin() + 1, rest.end());
  if (rest.front() == "add") return roadmapItemAdd(ctx, c, after, io);
  if (rest.front() == "slice") return roadmapItemSlice(ctx, c, after, io);
  if (rest.front() == "start") return roadmapItemStart(ctx, c, after, io);
  return base::Fail(roadmapRefusal(io, base::Errorf("roadmap item: unknown subcommand %q", rest.front())));
}

}  // namespace zk::cli
