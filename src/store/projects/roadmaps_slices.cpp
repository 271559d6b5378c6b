// Roadmap slices: validating, normalising and storing the slice of an item,
// and starting an item as its task exactly once.
#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"
#include "config/tags.h"
#include "store/pipelines/pipelines.h"
#include "store/projects/roadmaps.h"
#include "store/projects/roadmaps_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"

namespace zk::store {

using base::Errorf;
using wire::RoadmapItem;
using wire::Slice;
using wire::StrList;

// Flags are compared after canonicalisation, so different spellings of one flag collapse: "auth",
// " auth " and "risk:auth" yield a single "auth". A blank flag is skipped without being a problem,
// but one unknown flag refuses the whole list and no partial result is returned.
Result<StrList> canonicalRiskFlags(const StrList& flags) {
  StrList out;
  std::vector<std::string> problems;
  for (const std::string& flag : flags) {
    std::string bare = base::TrimSpace(flag);
    if (bare.empty()) continue;
    // One leading prefix is removed because the lookup below adds it back. Without this,
    // "risk:auth" would be looked up as "risk:risk:auth".
    if (bare.size() > 4 && bare.starts_with("risk:")) bare = bare.substr(5);
    auto tag = config::CanonicalTag("risk:" + bare);
    if (!tag) {
      problems.push_back(
          base::Sprintf("risk flag %q: not one of %s", flag, base::JoinStrings(config::AllowedValues("risk"), ", ")));
      continue;
    }
    // The result holds bare values whichever form the canonical tag has. taskForItem relies on
    // that when it puts "risk:" in front of each stored flag.
    std::string value = tag->starts_with("risk:") ? tag->substr(5) : *tag;
    if (!wire::Contains(out, value)) out.push_back(value);
  }
  if (!problems.empty())
    return base::Fail(Errorf("%d invalid risk flag(s): %s", problems.size(), base::JoinStrings(problems, "; ")));
  // Sorting makes the stored text independent of the order in which the caller listed the flags.
  std::sort(out.begin(), out.end());
  return out;
}

// Entries are compared by their trimmed text, and the first occurrence fixes the place: {" b ",
// "a", "", "b"} becomes {"b", "a"}.
StrList dedupeNonEmpty(const StrList& list) {
  StrList out;
  std::set<std::string> seen;
  for (const std::string& entry : list) {
    std::string t = base::TrimSpace(entry);
    // The insert does both the test and the recording: its second value is false when the text was
    // already there. The set keeps its own copy, so the string can be moved into the output
    // afterwards.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// ValidateSlice uses this for the done checks, where two equal lines both stay: {" tests pass ",
// "", "tests pass"} keeps two entries.
StrList trimNonEmpty(const StrList& list) {
  StrList out;
  for (const std::string& entry : list) {
    std::string t = base::TrimSpace(entry);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Works on its own copy of the slice and gathers the problems of all fields before it refuses, so
// a caller sees them together. The pipeline name is neither trimmed nor looked up here;
// SetRoadmapItemSlice does the lookup because that needs the store.
Result<Slice> ValidateSlice(Slice slice) {
  std::vector<std::string> problems;
  if (slice.Difficulty < 0 || slice.Difficulty > 100)
    problems.push_back(base::Sprintf(
        "difficulty %d is outside 0-100 (0 means any worker; 1-100 is the minimum capability tier)", slice.Difficulty));
  // The test is for exactly 0, so a strict slice with difficulty -1 or 101 reports the range
  // problem alone, not both.
  if (slice.Strict && slice.Difficulty == 0)
    problems.push_back(
        "strict routing needs a difficulty: with difficulty 0 the complexity gate admits every worker before it "
        "consults strictness, so a strict slice at tier 0 is not strict, it is unrouted (set a difficulty, or clear "
        "strict)");
  // On success the validated list replaces the caller's, so later code sees the tags as
  // ValidateTags returns them. On failure its whole message counts as one field problem, however
  // many tags it names.
  if (!slice.Tags.empty()) {
    if (auto tags = config::ValidateTags(slice.Tags); tags) {
      slice.Tags = std::move(*tags);
    } else {
      problems.push_back(tags.error().Message());
    }
  }
  if (!slice.RiskFlags.empty()) {
    if (auto flags = canonicalRiskFlags(slice.RiskFlags); flags) {
      slice.RiskFlags = std::move(*flags);
    } else {
      problems.push_back(flags.error().Message());
    }
  }
  // These three clean-ups cannot fail. Dependencies have to be trimmed before checkSliceDeps
  // compares them with item ids by exact text.
  slice.Deps = dedupeNonEmpty(slice.Deps);
  slice.Files = dedupeNonEmpty(slice.Files);
  slice.DoneChecks = trimNonEmpty(slice.DoneChecks);
  if (!problems.empty())
    return base::Fail(Errorf("%d invalid slice field(s):\n  %s", problems.size(), base::JoinStrings(problems, "\n  ")));
  return slice;
}

// Depth first with an explicit stack, so a long dependency chain cannot
// exhaust the thread's stack; the visiting order is that of the recursive
// search.
std::optional<StrList> findDepCycle(const std::map<std::string, StrList>& graph, const std::string& start) {
  // A node without an entry has not been visited yet. kOnPath means it is on the current chain
  // from the start; kFinished means everything below it was searched without finding a cycle.
  enum Colour { kOnPath = 1, kFinished = 2 };
  // Static, so that a frame can hold a pointer to it just as it does to a list inside the graph.
  static const StrList kNoDeps;
  std::unordered_map<std::string, int> colour;
  struct Frame {
    std::string node;
    // Points into the caller's graph, or at kNoDeps, and is not owned. It stays valid because the
    // graph is const during the search.
    const StrList* deps;
    size_t next;
  };
  auto depsOf = [&](const std::string& node) -> const StrList* {
    auto it = graph.find(node);
    return it == graph.end() ? &kNoDeps : &it->second;
  };
  std::vector<Frame> path;
  // Holds exactly the nodes now on the path. It gives the place where a cycle begins without
  // scanning a path that may be very long.
  std::unordered_map<std::string, size_t> depth;  // node on the path -> its place
  colour[start] = kOnPath;
  depth[start] = 0;
  path.push_back({start, depsOf(start), 0});
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next == top.deps->size()) {
      // The colour and the depth entry must be updated before the pop, since top refers to the
      // frame being removed.
      colour[top.node] = kFinished;
      depth.erase(top.node);
      path.pop_back();
      continue;
    }
    // The index advances before the descent, so the search resumes at the following dependency
    // when this frame is on top again. The reference points into the graph, not into the frame, so
    // it survives the push below even if the vector reallocates; top may not.
    const std::string& dep = (*top.deps)[top.next++];
    auto c = colour.find(dep);
    if (c == colour.end()) {
      colour[dep] = kOnPath;
      // The size before the push is the index the new frame will get.
      depth[dep] = path.size();
      path.push_back({dep, depsOf(dep), 0});
    } else if (c->second == kOnPath) {
      // With a -> b, b -> c and c -> b, the path is a, b, c when b is met again at depth 1, so the
      // answer is b, c, b and leaves out a. A finished node matches neither branch and is skipped,
      // which is why a diamond is not reported as a cycle.
      StrList cycle;
      for (size_t i = depth[dep]; i < path.size(); ++i) cycle.push_back(path[i].node);
      cycle.push_back(dep);
      return cycle;
    }
  }
  return std::nullopt;
}

// Blank parts are left out along with their separators, so an item with just a title gives that
// title alone. Trimming is used for the blank test only; the text itself goes in as stored.
std::string sliceBrief(const RoadmapItem& item) {
  std::vector<std::string> parts{item.Title};
  if (!base::TrimSpace(item.Intent).empty()) parts.push_back(item.Intent);
  std::vector<std::string> checks;
  for (const std::string& check : item.Slice.DoneChecks) {
    if (!base::TrimSpace(check).empty()) checks.push_back("- " + check);
  }
  if (!checks.empty()) parts.push_back("Done checks:\n" + base::JoinStrings(checks, "\n"));
  return base::JoinStrings(parts, "\n\n");
}

// The check runs on the graph as it would look after the write. Unknown and self dependencies are
// collected and refused first; the cycle search runs once the proposed ids are all known.
Result<> checkSliceDeps(Store& s, const base::Context& ctx, const StrList& proposed, const RoadmapItem& item) {
  if (proposed.empty()) return {};
  auto items = ListRoadmapItems(s, ctx, item.RoadmapID);
  if (!items) return Fail(Errorf("cannot check dependencies: %w", items.error()));
  std::map<std::string, StrList> graph;
  // An item without dependencies still gets an entry, so the keys also serve as the list of the
  // roadmap's items for the membership test below.
  for (RoadmapItem& it : *items) graph[it.ID] = std::move(it.Slice.Deps);
  std::vector<std::string> problems;
  for (const std::string& dep : proposed) {
    // Tested before membership, because the item is itself in the graph and would otherwise come
    // out as the cycle "x -> x" instead of this plainer message.
    if (dep == item.ID) {
      problems.push_back(base::Sprintf("%q is the item itself", dep));
    } else if (!graph.contains(dep)) {
      problems.push_back(base::Sprintf("%q is not an item of roadmap %s", dep, item.RoadmapID));
    }
  }
  if (!problems.empty())
    return Fail(Errorf("%d invalid dependenc(ies): %s", problems.size(), base::JoinStrings(problems, "; ")));
  // The proposal replaces the item's stored dependencies, as the update will. Since only this
  // item's edges change, a cycle they create must pass through it, so a search from here finds it.
  // If b already depends on a, proposing b for a gives a -> b -> a.
  graph[item.ID] = proposed;
  if (auto cycle = findDepCycle(graph, item.ID))
    return Fail(Errorf("these dependencies close a cycle, which no ordering can satisfy: %s",
                       base::JoinStrings(*cycle, " -> ")));
  return {};
}

// All checks come before the single UPDATE, so a refused slice leaves the stored one as it was.
// The write replaces the slice as a whole: a field left unset by the caller overwrites the stored
// value with its default.
Result<> SetRoadmapItemSlice(Store& s, const base::Context& ctx, std::string_view item_id, const Slice& slice) {
  auto item = GetRoadmapItem(s, ctx, item_id);
  if (!item) return Fail(item.error());
  // A failed read is the outer error, handled above; an empty optional inside a successful result
  // means the item does not exist.
  if (!*item) return Fail(Errorf("no such roadmap item %q", item_id));
  auto norm = ValidateSlice(slice);
  if (!norm) return Fail(norm.error());
  // An empty pipeline may be stored, so an item can be planned before it is known where it runs.
  // taskForItem refuses it when the item is started.
  if (!norm->Pipeline.empty()) {
    auto set = PipelineSet(s, ctx);
    if (!set) return Fail(Errorf("cannot check pipeline %q: %w", norm->Pipeline, set.error()));
    if (!set->Lookup(norm->Pipeline)) {
      std::vector<std::string> names;
      for (const config::Definition& d : set->Definitions()) names.push_back(d.Name);
      std::sort(names.begin(), names.end());
      return Fail(Errorf("unknown pipeline %q: the pipelines defined on this coordinator are: %s", norm->Pipeline,
                         base::JoinStrings(names, ", ")));
    }
  }
  if (auto r = checkSliceDeps(s, ctx, norm->Deps, **item); !r) return r;
  std::vector<std::string> lists;
  // The order here must match lists[0] to lists[4] in the parameters below: deps, files, done
  // checks, risk flags, tags. Swapping two would store them in each other's columns without an
  // error.
  for (const StrList* l : {&norm->Deps, &norm->Files, &norm->DoneChecks, &norm->RiskFlags, &norm->Tags}) {
    auto text = wire::EncodeStrList(*l);
    if (!text) return Fail(Errorf("set roadmap item slice: %w", text.error()));
    lists.push_back(std::move(*text));
  }
  auto r = db(s).Exec(
      "UPDATE roadmap_items SET pipeline = ?, difficulty = ?, strict = ?, deps = ?, files = ?, done_checks = ?, "
      "risk_flags = ?, tags = ? WHERE id = ?",
      {norm->Pipeline, norm->Difficulty, norm->Strict, lists[0], lists[1], lists[2], lists[3], lists[4], item_id});
  if (!r) return Fail(Errorf("set roadmap item slice: %w", r.error()));
  // The item existed at the first read, so zero rows means it was removed since then; without this
  // test the call would report success for a lost write.
  if (r->RowsAffected == 0)
    return Fail(Errorf("set roadmap item slice: item %q disappeared between the read and the write", item_id));
  return {};
}

// Only the no-rows error becomes missing. Other read errors are passed on, so that a failing
// database is not taken for a start still in progress.
Result<linkState> resolveLink(Store& s, const base::Context& ctx, std::string_view task_id) {
  auto task = GetTask(s, ctx, task_id);
  if (!task) {
    if (base::Is(task.error(), base::ErrNoRows())) return linkState::missing;
    return Fail(task.error());
  }
  return task->Status == "failed" ? linkState::failed : linkState::live;
}

namespace {

// Clears the item's link only while it still names task_id.
Result<> unlinkTask(Store& s, std::string_view item_id, std::string_view task_id) {
  // The second condition keeps a slow caller from clearing a link that another start has meanwhile
  // set to a new task. Matching no row is therefore a success.
  auto r = db(s).Exec("UPDATE roadmap_items SET task_id = '' WHERE id = ? AND task_id = ?", {item_id, task_id});
  if (!r) return Fail(r.error());
  return {};
}

// The execute task an unlinked item starts as; refuses an item that cannot
// say where it runs or what it waits for.
Result<wire::Task> taskForItem(Store& s, const base::Context& ctx, const RoadmapItem& item,
                               const StrList& required_caps) {
  if (base::TrimSpace(item.Slice.Pipeline).empty())
    return Fail(Errorf(
        "roadmap item %q has no pipeline, so its task would have no repo to run in; nothing was created. Set one "
        "with `zelto roadmap item slice %s --pipeline <name>` (list the defined names with `zelto pipeline list`). "
        "⚠ item slice replaces the WHOLE slice, so pass the item's other slice flags too, or they are cleared",
        item.ID, item.ID));
  auto roadmap = GetRoadmap(s, ctx, item.RoadmapID);
  if (!roadmap) return Fail(roadmap.error());
  if (!*roadmap) return Fail(Errorf("roadmap item %q belongs to unknown roadmap %q", item.ID, item.RoadmapID));
  StrList dep_tasks;
  std::vector<std::string> unstarted;
  // Dependencies are turned from item ids into the ids of their tasks. A vanished item ends the
  // loop at once, while items not yet started are gathered so the refusal names them together.
  for (const std::string& dep_id : item.Slice.Deps) {
    auto dep = GetRoadmapItem(s, ctx, dep_id);
    if (!dep) return Fail(dep.error());
    if (!*dep) return Fail(Errorf("dependency %q of item %q no longer exists", dep_id, item.ID));
    if (!(*dep)->TaskID.empty()) {
      dep_tasks.push_back((*dep)->TaskID);
    } else {
      unstarted.push_back(base::Sprintf("%s (%s)", dep_id, (*dep)->Title));
    }
  }
  if (!unstarted.empty())
    return Fail(
        Errorf("%d dependenc(ies) have no task yet, so this task's ordering cannot be expressed — start "
               "them first: %s",
               unstarted.size(), base::JoinStrings(unstarted, "; ")));
  wire::Task t;
  // The id is chosen before the task exists, because the claim writes it into the item first.
  t.ID = genID();
  t.Type = "execute";
  t.Brief = sliceBrief(item);
  t.Priority = item.Priority;
  t.RequiredCaps = required_caps;
  t.Pipeline = item.Slice.Pipeline;
  t.Project = (*roadmap)->Project;
  t.Complexity = item.Slice.Difficulty;
  t.TierStrict = item.Slice.Strict;
  t.Deps = std::move(dep_tasks);
  t.ContextRefs = item.Slice.Files;
  t.Tags = item.Slice.Tags;
  // Slices store risk flags bare, tasks carry them as tags: "auth" becomes "risk:auth", after the
  // slice's own tags.
  for (const std::string& flag : item.Slice.RiskFlags) t.Tags.push_back("risk:" + flag);
  return t;
}

}  // namespace

Result<startTry> createTaskFromRoadmapItemOnce(Store& s, const base::Context& ctx, std::string_view item_id,
                                               const StrList& required_caps, wire::AuditEntry* audit) {
  auto item = GetRoadmapItem(s, ctx, item_id);
  if (!item) return Fail(item.error());
  if (!*item) return Fail(Errorf("no such roadmap item %q", item_id));
  // A copy, so the id does not depend on the item read above.
  const std::string linked = (*item)->TaskID;
  if (!linked.empty()) {
    auto state = resolveLink(s, ctx, linked);
    if (!state) return Fail(state.error());
    switch (*state) {
      case linkState::live:
        return startTry{linked, false};
      case linkState::missing:  // another start claimed the item and is creating its task
        return startTry{linked, true};
      // The failed task itself stays; only the link is cleared. The next try reads the item afresh
      // and competes for the claim like any other start.
      case linkState::failed:
        if (auto r = unlinkTask(s, item_id, linked); !r)
          return Fail(Errorf("roadmap item %q: unlink the failed task %s so a new one can be created: %w", item_id,
                             linked, r.error()));
        return startTry{linked, true};
    }
  }
  // Built before the claim, so an item refused here is never linked to a task that will not be
  // made.
  auto task = taskForItem(s, ctx, **item, required_caps);
  if (!task) return Fail(task.error());
  // The claim comes before the task, so that of concurrent starts only one
  // creates it.
  auto claim = db(s).Exec("UPDATE roadmap_items SET task_id = ? WHERE id = ? AND COALESCE(task_id, '') = ''",
                          {task->ID, item_id});
  if (!claim) return Fail(Errorf("claim roadmap item %q for a task: %w", item_id, claim.error()));
  // One changed row means this call won the claim and has to create the task or give the claim
  // back. Until CreateTask finishes, other starts see the link as missing and wait.
  if (claim->RowsAffected == 1) {
    auto created = CreateTask(s, ctx, *task, audit);
    if (created) return startTry{*created, false};
    // Leaving the claim in place would make later starts wait for a task that never comes. If the
    // undo fails too, both errors are reported.
    if (auto r = unlinkTask(s, item_id, task->ID); !r)
      return Fail(Errorf(
          "create task from roadmap item %q: %w — AND the item could not be unlinked from the unborn task %s, so "
          "clear its taskId by hand: %v",
          item_id, created.error(), task->ID, r.error()));
    return Fail(Errorf("create task from roadmap item %q: %w", item_id, created.error()));
  }
  // The claim changed no row, so another start linked the item first, or the item is gone; a
  // second read tells which.
  auto again = GetRoadmapItem(s, ctx, item_id);
  if (!again) return Fail(again.error());
  if (!*again) return Fail(Errorf("roadmap item %q disappeared while a task was being created for it", item_id));
  const std::string winner = (*again)->TaskID;
  // An empty link means the winner has already given its claim back, so the item is free to be
  // tried for again.
  if (winner.empty()) return startTry{"", true};
  auto state = resolveLink(s, ctx, winner);
  if (!state) return Fail(state.error());
  // A missing task may still be on its way, and a failed one is unlinked by the next try, so both
  // lead to a retry.
  return startTry{winner, *state != linkState::live};
}

// Repeats the single try while it asks for that; an error ends the loop at once. An id is returned
// only when its task was just created or was found not failed.
Result<std::string> CreateTaskFromRoadmapItem(Store& s, const base::Context& ctx, std::string_view item_id,
                                              const StrList& required_caps, wire::AuditEntry* audit) {
  // Eight tries have seven waits between them: 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127 ms at most,
  // apart from the time the tries take.
  constexpr int kTries = 8;
  std::chrono::milliseconds waited{0};
  std::string last;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) {
      auto wait = std::chrono::milliseconds(1 << (attempt - 1));  // 1, 2, 4 ... 64 ms
      // A false result means the context ended during the wait, so the caller gets its own
      // cancellation rather than the message about the link.
      if (!base::SleepFor(ctx, wait)) return Fail(ctx.Err());
      waited += wait;
    }
    auto got = createTaskFromRoadmapItemOnce(s, ctx, item_id, required_caps, audit);
    if (!got) return Fail(got.error());
    if (!got->try_again) return got->task_id;
    last = got->task_id;
  }
  return Fail(Errorf(
      "roadmap item %q is linked to task %s, which does not exist after %d attempts over %s — refusing to return an "
      "id that names no task. Either a create is wedged, or the link is stale and its taskId must be cleared by hand",
      item_id, last, kTries, base::FormatDuration(waited)));
}

}  // namespace zk::store
