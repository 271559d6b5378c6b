// Roadmap slices: validating and normalising the slice of an item, the
// dependency cycle search, and the brief a started item's task carries.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"
#include "config/tags.h"
#include "store/roadmaps.h"
#include "store/roadmaps_internal.h"

namespace zk::store {

using base::Errorf;

// Looks each flag up as a "risk:" tag and keeps the bare value, so "auth", " auth " and
// "risk:auth" all end as one "auth". Blank entries are skipped without a problem.
Result<StrList> canonicalRiskFlags(const StrList& flags) {
  StrList out;
  std::vector<std::string> problems;
  for (const std::string& flag : flags) {
    std::string bare = base::TrimSpace(flag);
    if (bare.empty()) continue;
    // Drops a prefix the caller already wrote, or the lookup below would ask for "risk:risk:auth".
    if (bare.size() > 4 && bare.starts_with("risk:")) bare = bare.substr(5);
    auto tag = config::CanonicalTag("risk:" + bare);
    if (!tag) {
      // Quotes the flag as it was passed in, spaces and prefix included, so the caller can find it
      // in the input.
      problems.push_back(base::Sprintf("risk flag %q: not one of %s", flag,
                                       base::JoinStrings(config::AllowedValues("risk"), ", ")));
      continue;
    }
    std::string value = tag->starts_with("risk:") ? tag->substr(5) : *tag;
    if (!Contains(out, value)) out.push_back(value);
  }
  // One unknown flag refuses the whole list; the values accepted so far are not returned.
  if (!problems.empty())
    return base::Fail(Errorf("%d invalid risk flag(s): %s", problems.size(), base::JoinStrings(problems, "; ")));
  std::sort(out.begin(), out.end());
  return out;
}

// Duplicates are compared after trimming, so " b ", "a", "", "b" becomes "b", "a". The set only
// answers whether an entry was seen; the order comes from out.
StrList dedupeNonEmpty(const StrList& list) {
  StrList out;
  std::set<std::string> seen;
  for (const std::string& entry : list) {
    std::string t = base::TrimSpace(entry);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

StrList trimNonEmpty(const StrList& list) {
  StrList out;
  for (const std::string& entry : list) {
    std::string t = base::TrimSpace(entry);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Works on its own copy of the slice and collects problems instead of stopping at the first, in
// the order difficulty, strictness, tags, risk flags. Tests compare the joined text, so moving a
// check changes the expected message. Pipeline passes through untouched.
Result<Slice> ValidateSlice(Slice slice) {
  std::vector<std::string> problems;
  if (slice.Difficulty < 0 || slice.Difficulty > 100)
    problems.push_back(base::Sprintf(
        "difficulty %d is outside 0-100 (0 means any worker; 1-100 is the minimum capability tier)", slice.Difficulty));
  // Tests for exactly 0, so a strict slice with difficulty -1 gets only the range problem above.
  if (slice.Strict && slice.Difficulty == 0)
    problems.push_back(
        "strict routing needs a difficulty: with difficulty 0 the complexity gate admits every worker before it "
        "consults strictness, so a strict slice at tier 0 is not strict, it is unrouted (set a difficulty, or clear "
        "strict)");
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
  // These three steps cannot refuse anything, so they add no problem. Done checks keep their
  // repeats, while dependencies and files do not.
  slice.Deps = dedupeNonEmpty(slice.Deps);
  slice.Files = dedupeNonEmpty(slice.Files);
  slice.DoneChecks = trimNonEmpty(slice.DoneChecks);
  // Counts the entries in problems, not the bad values: two unknown risk flags are one problem
  // here, and its text carries its own count of 2.
  if (!problems.empty())
    return base::Fail(
        Errorf("%d invalid slice field(s):\n  %s", problems.size(), base::JoinStrings(problems, "\n  ")));
  return slice;
}

// Depth first with an explicit stack, so a long dependency chain cannot
// exhaust the thread's stack; the visiting order is that of the recursive
// search.
std::optional<StrList> findDepCycle(const std::map<std::string, StrList>& graph, const std::string& start) {
  // A node without a colour has not been visited. kOnPath means it is on the current path, so
  // reaching it again closes a cycle. kFinished means its dependencies were searched without
  // finding one, so a node shared by two branches is searched once.
  enum Colour { kOnPath = 1, kFinished = 2 };
  // Gives nodes missing from the graph an empty list to point at; being static, it outlives each
  // frame.
  static const StrList kNoDeps;
  std::unordered_map<std::string, int> colour;
  // One suspended call of the search: deps points into graph or at kNoDeps, neither of which
  // changes during the search, and next is the index of the dependency to look at when the frame
  // is on top again.
  struct Frame {
    std::string node;
    const StrList* deps;
    size_t next;
  };
  auto depsOf = [&](const std::string& node) -> const StrList* {
    auto it = graph.find(node);
    return it == graph.end() ? &kNoDeps : &it->second;
  };
  std::vector<Frame> path;
  std::unordered_map<std::string, size_t> depth;  // node on the path -> its place
  colour[start] = kOnPath;
  depth[start] = 0;
  path.push_back({start, depsOf(start), 0});
  while (!path.empty()) {
    Frame& top = path.back();
    // All dependencies are done. The node leaves colour and depth before the pop, because top
    // refers into path and is dangling afterwards.
    if (top.next == top.deps->size()) {
      colour[top.node] = kFinished;
      depth.erase(top.node);
      path.pop_back();
      continue;
    }
    // Advancing next before the descent makes the frame resume at the following dependency. The
    // reference points into the dependency list and not into the frame, so it stays valid when
    // push_back moves the frames.
    const std::string& dep = (*top.deps)[top.next++];
    auto c = colour.find(dep);
    if (c == colour.end()) {
      colour[dep] = kOnPath;
      // The size before the push is the index the new frame will have; the two lines must keep
      // this order.
      depth[dep] = path.size();
      path.push_back({dep, depsOf(dep), 0});
    } else if (c->second == kOnPath) {
      StrList cycle;
      // Starts at the place of the repeated node, which leaves out the way that led to the cycle.
      // With path a, b, c and c depending on b, depth[b] is 1, so the result is b, c and then the
      // closing b.
      for (size_t i = depth[dep]; i < path.size(); ++i) cycle.push_back(path[i].node);
      cycle.push_back(dep);
      return cycle;
    }
  }
  return std::nullopt;
}

// The title comes first even when it is empty. The intent and the checks are trimmed only to test
// for blanks; the text itself is added as stored.
std::string sliceBrief(const RoadmapItem& item) {
  std::vector<std::string> parts{item.Title};
  if (!base::TrimSpace(item.Intent).empty()) parts.push_back(item.Intent);
  std::vector<std::string> checks;
  for (const std::string& check : item.Slice.DoneChecks) {
    if (!base::TrimSpace(check).empty()) checks.push_back("- " + check);
  }
  // Without a non-blank check the heading is left out too.
  if (!checks.empty()) parts.push_back("Done checks:\n" + base::JoinStrings(checks, "\n"));
  return base::JoinStrings(parts, "\n\n");
}

}  // namespace zk::store
