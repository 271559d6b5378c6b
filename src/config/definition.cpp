/*
 * Fixes the stage vocabulary and turns pipeline definitions into a checked Set. Load parses one
 * JSON document and validates the result; NewSet validates its definitions itself, whatever their
 * source, then checks the links between them, which needs all names to be indexed first. Both stop
 * at the first error. A Set built this way has unique names, child templates and decompose_on_fail
 * targets that exist, and no child_template cycle.
 */
#include "config/definition.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "config/check_gate.h"
#include "config/definition_internal.h"

namespace zk::config {

using base::Error;
using base::Errorf;

ZK_FIXED_ERROR(ErrNoName, "pipeline definition has no name")
ZK_FIXED_ERROR(ErrNoStages, "pipeline has no stages")
ZK_FIXED_ERROR(ErrUnknownStage, "unknown stage name")
ZK_FIXED_ERROR(ErrDuplicateStage, "duplicate stage")
ZK_FIXED_ERROR(ErrStageOrder, "stages are not in vocabulary order")
ZK_FIXED_ERROR(ErrLandsWithoutReview, "lands without a review stage")
ZK_FIXED_ERROR(ErrEmptyRequiredCaps, "required_caps is present but empty, which any worker satisfies")
ZK_FIXED_ERROR(ErrNegativeComplexity, "minimum_complexity is negative")
ZK_FIXED_ERROR(ErrEmptyFanOut, "fan_out expands into nothing")
ZK_FIXED_ERROR(ErrMoreThanOneValue, "a pipeline definition is ONE JSON value and this document has more")
ZK_FIXED_ERROR(ErrMultipleAutoLand, "land stage declares more than one auto-land gate")
ZK_FIXED_ERROR(ErrDuplicateName, "duplicate pipeline definition name")
ZK_FIXED_ERROR(ErrNotInSet, "names a pipeline that is not in the set")
ZK_FIXED_ERROR(ErrTemplateCycle, "child_template references form a cycle")

const std::vector<std::string>& StageNames() {
  // The order carries meaning: stageRank returns the index in this list, and Validate refuses a
  // stage whose index is below that of the one before it.
  static const std::vector<std::string> names = {"scope", "brief", "execute", "review", "land"};
  return names;
}

const std::map<std::string, std::string>& StageTaskTypes() {
  static const std::map<std::string, std::string> types = [] {
    std::map<std::string, std::string> m;
    for (const auto& s : StageNames()) m[s] = s;
    // Must come after the loop, which has just mapped scope to itself.
    m["scope"] = "plan";
    return m;
  }();
  return types;
}

namespace {

// The stage's place in the vocabulary, or -1.
int stageRank(std::string_view name) {
  const auto& names = StageNames();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool hasStage(const Definition& d, std::string_view name) {
  return std::any_of(d.Stages.begin(), d.Stages.end(), [&](const StageDef& s) { return s.Name == name; });
}

}  // namespace

Error Validate(const Definition& d) {
  if (d.Name.empty()) return ErrNoName();
  if (d.Stages.empty()) return Errorf("pipeline %q: %w", d.Name, ErrNoStages());

  std::map<std::string, size_t> seen;
  for (size_t j = 0; j < d.Stages.size(); ++j) {
    const StageDef& s = d.Stages[j];
    int rank = stageRank(s.Name);
    // Ruling out unknown names first keeps -1 out of the order test below.
    if (rank < 0) {
      return Errorf("pipeline %q stage %d: %w %q; valid stages are: %v", d.Name, j, ErrUnknownStage(), s.Name,
                    StageNames());
    }
    // Two equal neighbours have the same rank and would pass the order test, so repeats are caught
    // here. The map keeps the position of the first one for the message.
    if (auto it = seen.find(s.Name); it != seen.end()) {
      return Errorf("pipeline %q: %w %q at positions %d and %d", d.Name, ErrDuplicateStage(), s.Name, it->second, j);
    }
    seen.emplace(s.Name, j);
    // Looking back one stage is enough: with repeats gone, ranks must rise all the way. [land
    // review] compares 3 with 4 and fails.
    if (j > 0 && rank < stageRank(d.Stages[j - 1].Name)) {
      return Errorf("pipeline %q: %w — %q follows a later stage", d.Name, ErrStageOrder(), s.Name);
    }
    // An absent list is fine and leaves the capabilities to the defaults; only a present, empty
    // one is refused.
    if (s.RequiredCaps && s.RequiredCaps->empty()) {
      return Errorf("pipeline %q stage %q: %w", d.Name, s.Name, ErrEmptyRequiredCaps());
    }
    if (s.MinimumComplexity < 0) {
      return Errorf("pipeline %q stage %q: %w", d.Name, s.Name, ErrNegativeComplexity());
    }
    if (s.FanOut && s.FanOut->ChildTemplate.empty() && !s.FanOut->SharedBranch) {
      return Errorf("pipeline %q stage %q: %w — it names no child_template and is not shared_branch", d.Name, s.Name,
                    ErrEmptyFanOut());
    }
    for (size_t g = 0; g < s.Gates.size(); ++g) {
      if (s.Gates[g].Kind.empty()) return Errorf("pipeline %q stage %q gate %d: kind is empty", d.Name, s.Name, g);
    }
    for (size_t c = 0; c < s.Checks.size(); ++c) {
      if (s.Checks[c].Kind.empty()) return Errorf("pipeline %q stage %q check %d: kind is empty", d.Name, s.Name, c);
    }
  }

  bool review = hasStage(d, "review");
  if (hasStage(d, "land") && !review) return Errorf("pipeline %q: %w", d.Name, ErrLandsWithoutReview());
  if (d.ParentLands && !review) {
    return Errorf("pipeline %q: %w — parent_lands is set", d.Name, ErrLandsWithoutReview());
  }
  if (Error e = validateStagePolicy(d)) return e;
  if (Error e = validateFailurePolicy(d)) return e;
  return validateCheckGates(d.Name, d.Stages);
}

base::Result<Definition> Load(std::string_view document) {
  if (Error e = RefuseDuplicateGateKeys(document)) return base::Fail(Errorf("parse pipeline: %w", e));
  base::json::Decoder dec(document, base::json::ReadOptions::Strict());
  Definition d;
  if (auto r = dec.Decode(d); !r) return base::Fail(Errorf("parse pipeline: %w", r.error()));
  // Only end of input is accepted after the first value. A second value and trailing text that
  // does not parse both end in the same error.
  if (auto more = dec.Next(); more || !base::Is(more.error(), base::json::ErrEOF())) {
    return base::Fail(Errorf("parse pipeline: %w", ErrMoreThanOneValue()));
  }
  if (Error e = Validate(d)) return base::Fail(e);
  return d;
}

std::optional<Definition> Set::Lookup(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return list_[it->second];
}

std::vector<Definition> Set::Definitions() const { return list_; }

namespace {

// Walks child_template links depth first; decompose_on_fail links are not followed.
Error refuseCycles(const Set& set, const std::vector<Definition>& list) {
  enum class Mark { Unvisited, InProgress, Finished };
  std::map<std::string, Mark> marks;
  std::vector<std::string> names;
  for (const auto& d : list) {
    marks[d.Name] = Mark::Unvisited;
    names.push_back(d.Name);
  }
  // Sorted, so that the cycle reported does not depend on the order of the definitions.
  std::sort(names.begin(), names.end());

  std::vector<std::string> path;
  std::function<Error(const std::string&)> visit = [&](const std::string& name) -> Error {
    Mark& m = marks[name];
    if (m == Mark::Finished) return Error();
    // In progress means the name is still on the current path, so the walk has come back to it: a
    // -> b -> a meets a again with path [a b].
    if (m == Mark::InProgress) {
      std::vector<std::string> cycle = path;
      cycle.push_back(name);
      return Errorf("%w: %v -> %s", ErrTemplateCycle(), cycle, name);
    }
    // Marked before the children are visited; otherwise a definition that names itself would
    // recurse without end.
    m = Mark::InProgress;
    path.push_back(name);
    if (auto d = set.Lookup(name)) {
      for (const StageDef& s : d->Stages) {
        if (s.FanOut && !s.FanOut->ChildTemplate.empty()) {
          if (Error e = visit(s.FanOut->ChildTemplate)) return e;
        }
      }
    }
    path.pop_back();
    // A child shared by two parents is finished by the time the second one reaches it, so it is
    // neither walked again nor taken for a cycle.
    marks[name] = Mark::Finished;
    return Error();
  };
  for (const auto& name : names) {
    if (Error e = visit(name)) return e;
  }
  return Error();
}

}  // namespace

base::Result<Set> NewSet(std::vector<Definition> definitions) {
  Set set;
  for (auto& d : definitions) {
    if (Error e = Validate(d)) return base::Fail(e);
    if (set.index_.contains(d.Name)) return base::Fail(Errorf("%w %q", ErrDuplicateName(), d.Name));
    // The position is the list's size before the push, so this must come first. It also reads the
    // name before d is moved from.
    set.index_.emplace(d.Name, set.list_.size());
    set.list_.push_back(std::move(d));
  }
  // A second pass, so a definition may name one that comes later in the list.
  for (const Definition& d : set.list_) {
    for (const StageDef& s : d.Stages) {
      if (s.FanOut && !s.FanOut->ChildTemplate.empty() && !set.index_.contains(s.FanOut->ChildTemplate)) {
        return base::Fail(Errorf("pipeline %q stage %q child_template: %w %q", d.Name, s.Name, ErrNotInSet(),
                                 s.FanOut->ChildTemplate));
      }
    }
    if (!d.DecomposeOnFail.empty() && !set.index_.contains(d.DecomposeOnFail)) {
      return base::Fail(Errorf("pipeline %q decompose_on_fail: %w %q", d.Name, ErrNotInSet(), d.DecomposeOnFail));
    }
  }
  if (Error e = refuseCycles(set, set.list_)) return base::Fail(e);
  return set;
}

}  // namespace zk::config
