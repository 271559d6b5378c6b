// Stored pipeline definitions over the shipped ones: the effective set, the
// guarded writes, the fleet snapshot that judges them, and which templates a
// task may name.
#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "store/codecs_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Contains;

// These names are accepted without consulting the store, and DispatchableTemplates lists them
// first in this order. The list is built once, on first use, and the reference stays valid until
// program exit.
const wire::StrList& ShippedDispatchableTemplates() {
  static const wire::StrList names = {"execute-review", "draft-review", "plan-execute", "plan-execute-shared",
                                      "solo",           "solo-human",   "bench"};
  return names;
}

// ---- the fleet as a registry ----

bool WorkerTiers::Satisfiable(const std::vector<std::string>& caps, int64_t tier) const {
  // A single worker must hold every capability at a sufficient tier; workers are not combined.
  // With one worker offering only "a" and another only "b", a request for both fails. Empty caps
  // match the first worker whose tier is high enough, and an empty fleet satisfies nothing.
  for (const WorkerTier& w : entries_) {
    if (w.Tier < tier) continue;
    if (std::all_of(caps.begin(), caps.end(), [&](const std::string& c) { return Contains(w.Capabilities, c); }))
      return true;
  }
  return false;
}

// Takes a Querier so that the candidate check can read the fleet inside its own transaction. One
// unreadable worker row fails the whole snapshot instead of being dropped, since a shortened fleet
// could make a definition look unsatisfiable.
Result<WorkerTiers> workerRegistryOn(Querier& q) {
  auto rows = q.Query("SELECT capabilities, max_tier FROM workers");
  if (!rows) return Fail(Errorf("snapshot worker registry: %w", rows.error()));
  std::vector<WorkerTier> entries;
  entries.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    // The reader consumes columns in order, so these reads must follow the SELECT: capabilities
    // first, then max_tier.
    auto caps = scanStrList(c);
    if (!caps) return Fail(Errorf("scan worker: %w", caps.error()));
    const int64_t max_tier = c.Int();
    // Int returns a bare number, so a fault in reading it can only surface here.
    if (auto r = c.Done(); !r) return Fail(Errorf("scan worker: %w", r.error()));
    entries.push_back(WorkerTier{std::move(*caps), max_tier});
  }
  return WorkerTiers(std::move(entries));
}

Result<WorkerTiers> WorkerRegistry(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return Fail(Errorf("snapshot worker registry: %w", e));
  return workerRegistryOn(db(s));
}

Result<std::string> landTaskCapabilityOn(Querier& q) {
  auto row = q.QueryRow("SELECT value FROM settings WHERE key = ?", {"land_task_capability"});
  if (!row) {
    // Only a missing row counts as unset. Other failures are returned, so that a caller does not
    // mistake an unreadable setting for an absent one.
    if (base::Is(row.error(), base::ErrNoRows())) return std::string();
    return Fail(Errorf("read the land task capability: %w", row.error()));
  }
  auto capability = onlyText(*row);
  if (!capability) return Fail(Errorf("read the land task capability: %w", capability.error()));
  return capability;
}

// ---- stored rows and the overlay ----

Result<std::vector<PipelineDefinitionRow>> storedDefinitionsOn(Querier& q) {
  // The order matters beyond display: the overlay appends new names in the order it is given, so
  // sorting keeps the resulting set the same from call to call.
  auto rows = q.Query("SELECT name, definition, updated FROM pipeline_config ORDER BY name");
  if (!rows) return Fail(Errorf("list pipeline definitions: %w", rows.error()));
  std::vector<PipelineDefinitionRow> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    RowReader c(r);
    PipelineDefinitionRow row;
    row.Name = c.Text();
    const std::string text = c.Text();
    row.Updated = c.Int();
    if (auto done = c.Done(); !done) return Fail(Errorf("list pipeline definitions: %w", done.error()));
    // A stored definition that does not load fails the whole list and is named in the error.
    // Skipping it would let the shipped definition of the same name take effect unnoticed.
    auto d = config::Load(text);
    if (!d) return Fail(Errorf("stored pipeline definition %q: %w", row.Name, d.error()));
    row.Definition = std::move(*d);
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<PipelineDefinitionRow>> StoredPipelineDefinitions(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return Fail(Errorf("list pipeline definitions: %w", e));
  return storedDefinitionsOn(db(s));
}

// With shipped [A, B] and stored [B2 named B, C], the result is [A, B2, C]: B2 takes over B's
// position and C goes to the end. NewSet then judges the combined list, so a stored definition can
// be refused because of how it fits with the others.
Result<config::Set> overlaySet(const std::vector<config::Definition>& stored) {
  std::vector<config::Definition> list = config::DefaultDefinitions();
  // Maps each name to its index in list. The less<> comparator allows lookups without building a
  // std::string first.
  std::map<std::string, size_t, std::less<>> at;
  for (size_t i = 0; i < list.size(); ++i) at[list[i].Name] = i;
  for (const config::Definition& d : stored) {
    if (auto it = at.find(d.Name); it != at.end()) {
      list[it->second] = d;
    } else {
      // The index is recorded before the push, when size() is still the position the new entry
      // will take. A later definition of the same name then replaces it instead of adding a
      // second.
      at[d.Name] = list.size();
      list.push_back(d);
    }
  }
  return config::NewSet(std::move(list));
}

namespace {

std::vector<config::Definition> definitionsOf(const std::vector<PipelineDefinitionRow>& rows) {
  std::vector<config::Definition> out;
  out.reserve(rows.size());
  for (const PipelineDefinitionRow& r : rows) out.push_back(r.Definition);
  return out;
}

// The returned function holds a reference to set, so it must not outlive it. The callers here pass
// it straight into a check while the set is still in scope.
config::DefinitionLookup lookupIn(const config::Set& set) {
  return [&set](std::string_view name) { return set.Lookup(name); };
}

// Adds up gates over all stages named "land", so two such stages with one gate each count as two.
// AutoLandGateFor gathers its gates the same way, and the two have to stay in step.
size_t autoLandGatesOnLand(const config::Definition& d) {
  size_t n = 0;
  for (const config::StageDef& st : d.Stages) {
    if (st.Name != "land") continue;
    for (const config::GateDef& g : st.Gates) n += g.Kind == "auto-land" ? 1 : 0;
  }
  return n;
}

}  // namespace

// Reads and parses the stored rows again on each call. A caller that keeps the result can compare
// CurrentPipelineSetStamp values to learn when to rebuild it.
Result<config::Set> PipelineSet(Store& s, const base::Context& ctx) {
  auto rows = StoredPipelineDefinitions(s, ctx);
  if (!rows) return Fail(rows.error());
  auto set = overlaySet(definitionsOf(*rows));
  if (!set) return Fail(Errorf("pipeline set: %w", set.error()));
  return set;
}

// The counter that setting and deleting a definition raise after their commit.
uint64_t PipelineDefinitionStamp(Store& s) { return definitionStamp(s).load(); }

Result<PipelineSetStamp> CurrentPipelineSetStamp(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return Fail(Errorf("pipeline set stamp: %w", e));
  // The generation first: a write landing between the two reads then shows
  // as a changed stamp next time rather than never.
  PipelineSetStamp out;
  out.Generation = definitionStamp(s).load();
  auto version = db(s).DataVersion();
  if (!version) return Fail(Errorf("pipeline set stamp: %w", version.error()));
  out.DataVersion = *version;
  return out;
}

// Looks at stored rows only: a shipped name that nobody has overridden gives an empty optional,
// not the shipped definition. Use PipelineSet for the one in effect.
Result<std::optional<config::Definition>> GetPipelineDefinition(Store& s, const base::Context& ctx,
                                                                std::string_view name) {
  if (Error e = ctx.Err()) return Fail(Errorf("get pipeline definition %q: %w", name, e));
  auto row = db(s).QueryRow("SELECT definition FROM pipeline_config WHERE name = ?", {name});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<config::Definition>();
    return Fail(Errorf("get pipeline definition %q: %w", name, row.error()));
  }
  auto text = onlyText(*row);
  if (!text) return Fail(Errorf("get pipeline definition %q: %w", name, text.error()));
  auto d = config::Load(*text);
  if (!d) return Fail(Errorf("stored pipeline definition %q: %w", name, d.error()));
  return std::optional<config::Definition>(std::move(*d));
}

// ---- guarded writes ----

std::vector<Error> checkCandidateOn(Querier& q, const config::Definition& d, config::Defaults defaults,
                                    const std::vector<PipelineDefinitionRow>& stored) {
  // Faults are collected instead of returned one at a time, so an operator sees them together. The
  // one early exit is a fleet that cannot be read, because the last check has nothing to judge
  // against without it.
  std::vector<Error> errs;
  if (size_t gates = autoLandGatesOnLand(d); gates > 1) {
    errs.push_back(Errorf(
        "pipeline definition %q declares %d %q gates on its land stage, and only one can be enforced, so the "
        "others' bounds (including %s) would be stored and audited but never applied; keep one gate and merge its "
        "with block: %w",
        d.Name, gates, "auto-land", "exclude_categories and extra_sensitive", config::ErrMultipleAutoLand()));
  }

  // Builds the stored list as it would be after the write, with d replacing the row of its name or
  // added at the end. The overlay below thus tests the future set, not the current one.
  std::vector<config::Definition> candidate = definitionsOf(stored);
  auto same =
      std::find_if(candidate.begin(), candidate.end(), [&](const config::Definition& c) { return c.Name == d.Name; });
  if (same != candidate.end()) {
    *same = d;
  } else {
    candidate.push_back(d);
  }
  if (auto set = overlaySet(candidate); !set) {
    // An else branch, because the composition check resolves other templates through the set and
    // can only run once that set has loaded.
    errs.push_back(Errorf("candidate pipeline set: %w", set.error()));
  } else if (Error e = config::SupportedCompositionWith(d, lookupIn(*set))) {
    base::Logf("pipeline definition %q stored but NOT DISPATCHABLE: %v", d.Name, e);
  }

  auto fleet = workerRegistryOn(q);
  if (!fleet) {
    errs.push_back(fleet.error());
    return errs;
  }
  // Capabilities given by the caller win, and the stored setting only fills an empty list.
  // defaults is a copy, so filling it here does not reach the caller.
  if (defaults.LandCaps.empty()) {
    auto cap = landTaskCapabilityOn(q);
    if (!cap) {
      // A failed read is itself a refusal. The satisfiability check still runs, without land
      // capabilities, so its misses are reported too.
      errs.push_back(Errorf(
          "cannot read the land task capability, so whether this definition's land stage is staffable is unknown: "
          "%w",
          cap.error()));
    } else if (!cap->empty()) {
      defaults.LandCaps = {*cap};
    }
  }
  if (std::vector<Error> misses = config::CheckDefinitionSatisfiable(d, *fleet, defaults); !misses.empty()) {
    errs.push_back(Errorf("pipeline definition %q is not satisfiable by the registered fleet: %w", d.Name,
                          base::Join(std::move(misses))));
  }
  return errs;
}

// Checks and writes in one transaction, so the rows and fleet that were judged are the ones the
// write lands on. Each early return drops the transaction uncommitted and leaves the stored
// definition as it was.
Result<> SetPipelineDefinition(Store& s, const base::Context& ctx, const config::Definition& d,
                               const config::Defaults& defaults) {
  if (d.Name.empty()) return Fail(base::NewError("pipeline definition name is required"));
  if (Error e = ctx.Err()) return Fail(Errorf("set pipeline definition %q: begin: %w", d.Name, e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("set pipeline definition %q: begin: %w", d.Name, tx.error()));
  auto stored = storedDefinitionsOn(**tx);
  if (!stored) return Fail(stored.error());
  if (std::vector<Error> errs = checkCandidateOn(**tx, d, defaults, *stored); !errs.empty())
    return Fail(base::Join(std::move(errs)));
  auto text = base::json::Marshal(d);
  if (!text) return Fail(Errorf("marshal pipeline definition %q: %w", d.Name, text.error()));
  if (auto r = (*tx)->Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES (?, ?, ?) "
                           "ON CONFLICT(name) DO UPDATE SET definition=excluded.definition, updated=excluded.updated",
                           {d.Name, *text, unixNow(s)});
      !r)
    return Fail(Errorf("set pipeline definition %q: %w", d.Name, r.error()));
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("set pipeline definition %q: commit: %w", d.Name, r.error()));
  // Raised only after the commit. Raised earlier, it would let a reader load the old set under the
  // new number and go on taking it for current.
  ++definitionStamp(s);
  return {};
}

// Runs the same checks as SetPipelineDefinition but writes nothing; an empty result means no
// refusal was found. The transaction gives the definitions, the fleet and the setting one
// consistent view.
std::vector<Error> ValidatePipelineDefinition(Store& s, const base::Context& ctx, const config::Definition& d,
                                              const config::Defaults& defaults) {
  if (d.Name.empty()) return {base::NewError("pipeline definition name is required")};
  if (Error e = ctx.Err()) return {Errorf("validate pipeline definition %q: begin: %w", d.Name, e)};
  auto tx = db(s).Begin();
  if (!tx) return {Errorf("validate pipeline definition %q: begin: %w", d.Name, tx.error())};
  auto stored = storedDefinitionsOn(**tx);
  if (!stored) return {stored.error()};
  return checkCandidateOn(**tx, d, defaults, *stored);  // the transaction rolls back as it goes
}

// Deleting an override brings the shipped definition of that name back into effect, while deleting
// a custom one removes the name. Either way the remaining set has to load before the row may go.
Result<> DeletePipelineDefinition(Store& s, const base::Context& ctx, std::string_view name) {
  if (Error e = ctx.Err()) return Fail(Errorf("delete pipeline definition %q: begin: %w", name, e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("delete pipeline definition %q: begin: %w", name, tx.error()));
  auto stored = storedDefinitionsOn(**tx);
  if (!stored) return Fail(stored.error());
  std::vector<config::Definition> remaining;
  bool found = false;
  for (const PipelineDefinitionRow& r : *stored) {
    if (r.Name == name) {
      found = true;
    } else {
      remaining.push_back(r.Definition);
    }
  }
  // Deleting a name that is not stored succeeds without a write, and the stamp stays put so that
  // kept sets are not rebuilt for nothing.
  if (!found) return {};
  if (auto set = overlaySet(remaining); !set) {
    return Fail(
        Errorf("refusing to delete pipeline definition %q, because the set would no longer load and the coordinator "
               "would not boot: %w",
               name, set.error()));
  }
  if (auto r = (*tx)->Exec("DELETE FROM pipeline_config WHERE name = ?", {name}); !r)
    return Fail(Errorf("delete pipeline definition %q: %w", name, r.error()));
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("delete pipeline definition %q: commit: %w", name, r.error()));
  ++definitionStamp(s);
  return {};
}

// ---- dispatchable templates ----

bool IsDispatchableTemplate(Store& s, const base::Context& ctx, std::string_view name) {
  if (name.empty()) return false;
  // Tested before the set is read, so shipped templates stay dispatchable even while the stored
  // definitions cannot be loaded.
  if (Contains(ShippedDispatchableTemplates(), name)) return true;
  auto set = PipelineSet(s, ctx);
  if (!set) {
    // The bool leaves no room for an error, so an unreadable set counts as a no and the log holds
    // the reason.
    base::Logf("dispatchable check for %q: pipeline set unreadable (%v); answering false", name, set.error());
    return false;
  }
  auto d = set->Lookup(name);
  if (!d) return false;
  // A definition can be stored despite an unsupported composition, since the write only logs it.
  // This is where such a template is kept from being dispatched.
  if (Error e = config::SupportedCompositionWith(*d, lookupIn(*set))) {
    base::Logf("dispatchable check for %q: stored definition has a shape v1 cannot run (%v)", name, e);
    return false;
  }
  return true;
}

std::vector<std::string> DispatchableTemplates(Store& s, const base::Context& ctx) {
  std::vector<std::string> out = ShippedDispatchableTemplates();
  auto set = PipelineSet(s, ctx);
  // Falls back to the shipped names instead of an empty list, in line with IsDispatchableTemplate,
  // which accepts those names without reading the set.
  if (!set) {
    base::Logf("dispatchable templates: pipeline set unreadable (%v); listing the shipped names only", set.error());
    return out;
  }
  std::vector<std::string> custom;
  for (const config::Definition& d : set->Definitions()) {
    // Already in the list from the start, so a stored override of a shipped name must not appear
    // twice.
    if (Contains(ShippedDispatchableTemplates(), d.Name)) continue;
    // An empty Error means the composition is supported. Unsupported definitions are left out
    // silently here, while IsDispatchableTemplate logs them.
    if (!config::SupportedCompositionWith(d, lookupIn(*set))) custom.push_back(d.Name);
  }
  std::sort(custom.begin(), custom.end());
  out.insert(out.end(), custom.begin(), custom.end());
  return out;
}

// Returns the gate together with an error, and Template may be filled in even when the error is
// set. A task without a pipeline, a pipeline without a template and a template absent from the set
// all mean no gate and no error, so callers must check the error before reading an absent gate as
// an answer.
base::WithError<AutoLandGate> AutoLandGateFor(Store& s, const base::Context& ctx, std::string_view parent) {
  AutoLandGate out;
  auto p = PipelineFor(s, ctx, parent);
  if (!p) {
    if (base::Is(p.error(), base::ErrNoRows())) return {out, Error()};
    return {out, Errorf("auto-land gate for %q: %w", parent, p.error())};
  }
  out.Template = p->Template;
  if (out.Template.empty()) return {out, Error()};
  auto set = PipelineSet(s, ctx);
  if (!set) return {out, Errorf("auto-land gate for %q: pipeline set: %w", parent, set.error())};
  auto d = set->Lookup(out.Template);
  if (!d) return {out, Error()};
  std::vector<config::GateDef> gates;
  for (const config::StageDef& st : d->Stages) {
    if (st.Name != "land") continue;
    for (const config::GateDef& g : st.Gates) {
      if (g.Kind == "auto-land") gates.push_back(g);
    }
  }
  // Storing such a definition is refused as well, but this works from the set as loaded and checks
  // again. Taking the first gate would apply one bound and quietly ignore the rest.
  if (gates.size() > 1) {
    return {out, Errorf("auto-land gate for %q: pipeline %q declares %d auto-land gates on its land stage, so which "
                        "bound the operator meant cannot be determined; remove all but one: %w",
                        parent, out.Template, gates.size(), config::ErrMultipleAutoLand())};
  }
  // With no auto-land gate on a land stage, Gate keeps its default and only Template is reported.
  if (gates.size() == 1) out.Gate = gates.front();
  return {out, Error()};
}

}  // namespace zk::store
