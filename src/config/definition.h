// Pipeline definitions: the records of a definition document, the built-in
// definitions, strict loading and validation, and the validated definition set.
// The configuration package sits just above base because the store, the
// reactor, the API and the command line all read the same documents.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zk::config {

// A gate's or check's `with` block: any JSON values under any keys.
using WithMap = std::map<std::string, base::json::Value>;

struct GateDef {
  std::string Kind{};
  WithMap With{};
};

struct CheckDef {
  std::string Kind{};
  WithMap With{};
};

struct FanOutDef {
  std::string ChildTemplate{};
  bool SharedBranch = false;
};

struct LandConfig {
  int64_t MinApprovers = 0;
  std::vector<std::string> AllowedLanders{};
};

struct ExecuteConfig {
  std::string BuildTest{};
  std::string BaseRef{};
  int64_t MaxIters = 0;
  int64_t MaxTokens = 0;
};

struct Rung {
  std::string Action{};
  std::string Brief{};
  std::string To{};
};

struct OperationalPolicy {
  std::string Action{};
  int64_t Max = 0;
  std::string Backoff{};
};

struct FailurePolicy {
  // Absent and empty differ: absent is written as null, empty as [].
  std::optional<std::vector<Rung>> WorkLadder{};
  std::optional<OperationalPolicy> Operational{};
};

struct StageDef {
  std::string Name{};
  // Absent (or null) and present-but-empty differ: the latter is refused.
  std::optional<std::vector<std::string>> RequiredCaps{};
  int64_t MinimumComplexity = 0;
  bool FromParentType = false;
  bool RunsOnExecuteHost = false;
  std::optional<FanOutDef> FanOut{};
  std::vector<GateDef> Gates{};
  std::vector<CheckDef> Checks{};
  std::optional<zk::config::LandConfig> LandConfig{};
  std::optional<zk::config::ExecuteConfig> ExecuteConfig{};
};

struct Definition {
  std::string Name{};
  std::vector<StageDef> Stages{};
  bool ParentLands = false;
  std::optional<FailurePolicy> OnFailure{};
  std::vector<std::string> FailWhen{};
  std::string DecomposeOnFail{};
};

// The least model tier of a review stage.
inline constexpr int64_t MinReviewFloor = 60;

// The stage vocabulary in the order stages run.
const std::vector<std::string>& StageNames();

// The task type of each stage's task ("scope" runs as "plan").
const std::map<std::string, std::string>& StageTaskTypes();

// The built-in definitions, built afresh on every call.
std::vector<Definition> DefaultDefinitions();

// The built-in definition of exactly this name.
std::optional<Definition> ForTemplate(std::string_view name);

// Strictly reads one definition document and validates it.
base::Result<Definition> Load(std::string_view document);

// The first rule the definition breaks.
base::Error Validate(const Definition& d);

// A validated collection of definitions with unique names whose child
// templates and decompositions resolve inside it and form no cycle.
class Set {
 public:
  Set() = default;

  std::optional<Definition> Lookup(std::string_view name) const;
  std::vector<Definition> Definitions() const;

 private:
  friend base::Result<Set> NewSet(std::vector<Definition> definitions);
  std::vector<Definition> list_;
  std::unordered_map<std::string, size_t> index_;
};

base::Result<Set> NewSet(std::vector<Definition> definitions);

// Fixed errors, recognisable with base::Is through any wrapping.
const base::Error& ErrNoName();
const base::Error& ErrNoStages();
const base::Error& ErrUnknownStage();
const base::Error& ErrDuplicateStage();
const base::Error& ErrStageOrder();
const base::Error& ErrLandsWithoutReview();
const base::Error& ErrEmptyRequiredCaps();
const base::Error& ErrNegativeComplexity();
const base::Error& ErrEmptyFanOut();
const base::Error& ErrMoreThanOneValue();
const base::Error& ErrMultipleAutoLand();

const base::Error& ErrConfigMisplaced();
const base::Error& ErrNegativeMinApprovers();
const base::Error& ErrEmptyLander();
const base::Error& ErrNegativeExecuteBudget();
const base::Error& ErrReviewRequiredCaps();
const base::Error& ErrReviewBelowFloor();
const base::Error& ErrUnknownAction();
const base::Error& ErrUnreachableRung();
const base::Error& ErrUnknownBriefMode();
const base::Error& ErrBriefModeMisplaced();
const base::Error& ErrHandoffNoTarget();
const base::Error& ErrHandoffTargetNotBare();
const base::Error& ErrToMisplaced();
const base::Error& ErrRebriefNeedsBrief();
const base::Error& ErrNoPositiveMax();
const base::Error& ErrUnknownBackoff();
const base::Error& ErrUnknownFailWhen();
const base::Error& ErrBadPipelineName();
const base::Error& ErrNotYetRunnable();
const base::Error& ErrDuplicateName();
const base::Error& ErrNotInSet();
const base::Error& ErrTemplateCycle();

// JSON shapes, for base::json::Marshal and the readers; keys in snake case.
template <class Io>
void JSONFields(Io& io, GateDef& g) {
  io.Field("kind", g.Kind);
  io.Field("with", g.With, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, CheckDef& c) {
  io.Field("kind", c.Kind);
  io.Field("with", c.With, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, FanOutDef& f) {
  io.Field("child_template", f.ChildTemplate, base::json::OmitEmpty);
  io.Field("shared_branch", f.SharedBranch, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, LandConfig& l) {
  io.Field("min_approvers", l.MinApprovers, base::json::OmitEmpty);
  io.Field("allowed_landers", l.AllowedLanders, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, ExecuteConfig& e) {
  io.Field("build_test", e.BuildTest, base::json::OmitEmpty);
  io.Field("base_ref", e.BaseRef, base::json::OmitEmpty);
  io.Field("max_iters", e.MaxIters, base::json::OmitEmpty);
  io.Field("max_tokens", e.MaxTokens, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, Rung& r) {
  io.Field("action", r.Action);
  io.Field("brief", r.Brief, base::json::OmitEmpty);
  io.Field("to", r.To, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, OperationalPolicy& o) {
  io.Field("action", o.Action);
  io.Field("max", o.Max);
  io.Field("backoff", o.Backoff);
}

template <class Io>
void JSONFields(Io& io, FailurePolicy& f) {
  io.Field("work_ladder", f.WorkLadder);
  io.Field("operational", f.Operational, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, StageDef& s) {
  io.Field("name", s.Name);
  if constexpr (std::is_same_v<Io, base::json::ObjectWriter>) {
    // A present but empty list is written like an absent one.
    if (s.RequiredCaps && !s.RequiredCaps->empty()) io.Field("required_caps", *s.RequiredCaps);
  } else {
    io.Field("required_caps", s.RequiredCaps);
  }
  io.Field("minimum_complexity", s.MinimumComplexity, base::json::OmitEmpty);
  io.Field("from_parent_type", s.FromParentType, base::json::OmitEmpty);
  io.Field("runs_on_execute_host", s.RunsOnExecuteHost, base::json::OmitEmpty);
  io.Field("fan_out", s.FanOut, base::json::OmitEmpty);
  io.Field("gates", s.Gates, base::json::OmitEmpty);
  io.Field("checks", s.Checks, base::json::OmitEmpty);
  io.Field("land_config", s.LandConfig, base::json::OmitEmpty);
  io.Field("execute_config", s.ExecuteConfig, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, Definition& d) {
  io.Field("name", d.Name);
  io.Field("stages", d.Stages);
  io.Field("parent_lands", d.ParentLands);
  io.Field("on_failure", d.OnFailure, base::json::OmitEmpty);
  io.Field("fail_when", d.FailWhen, base::json::OmitEmpty);
  io.Field("decompose_on_fail", d.DecomposeOnFail, base::json::OmitEmpty);
}

}  // namespace zk::config
