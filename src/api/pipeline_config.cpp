/*
 * Reads, checks, stores and removes pipeline definitions over HTTP and answers in JSON. Both POST
 * handlers take the body through readDefinitionBody and check it against the defaults from
 * definitionDefaults, but only the storing one writes. A read helper that returns false has
 * already written the answer, so its caller must return at once. The storing and deleting handlers
 * read the auto-land exclusions before the change and audit them once it has succeeded. A
 * composition the reactor cannot run is reported as a warning and does not refuse the definition.
 */
#include <algorithm>
#include <optional>

#include "api/pipeline_config_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/json.h"
#include "config/check_gate.h"
#include "land/land.h"
#include "store/pipelines/pipelines.h"
#include "store/store.h"
#include "wire/pipeline.h"

namespace zk::api {

namespace json = base::json;

namespace {

// The names of the stored definitions; false once a failed read is answered.
bool readStoredNames(Server& s, Request& r, Response& w, std::vector<std::string>& names) {
  auto rows = zk::store::StoredPipelineDefinitions(*s.StoreFor(r), r.ctx);
  if (!rows) {
    writeFailure(w, rows.error());
    return false;
  }
  names.clear();
  for (const auto& row : *rows) names.push_back(row.Name);
  return true;
}

// The body as a definition: read whole, refused when a gate repeats a key
// (the decoder would silently keep the last one), then decoded leniently
// from its first value, as the runners and the command line send it.
bool readDefinitionBody(Request& r, Response& w, config::Definition& out) {
  auto body = r.Body();
  if (!body) {
    writeError(w, 400, body.error().Message());
    return false;
  }
  if (base::Error dup = config::RefuseDuplicateGateKeys(*body)) {
    writeError(w, 400, dup.Message());
    return false;
  }
  json::Decoder d(*body, json::ReadOptions::Lenient());
  if (auto res = d.Decode(out); !res) {
    writeError(w, 400, res.error().Message());
    return false;
  }
  return true;
}

}  // namespace

// The stored names decide first: without a row the answer is "shipped" even if no template bears
// the name, so callers pass names taken from the effective set. With a row, a template of the same
// name makes it "override", otherwise "custom".
std::string sourceOf(std::string_view name, const std::vector<std::string>& stored_names) {
  if (std::find(stored_names.begin(), stored_names.end(), name) == stored_names.end()) return "shipped";
  return config::ForTemplate(name) ? "override" : "custom";
}

// The two settings stand or fall together: when only the execute capabilities are set, the review
// chain is passed on empty and does not fall back to can-review.
config::Defaults definitionDefaults(const Server& s) {
  const ServerOptions& o = s.Options();
  if (o.PipelineExecuteCaps.empty() && o.PipelineReviewChain.empty()) {
    return {.ExecuteCaps = {"can-execute"}, .ReviewChain = {{"can-review"}}};
  }
  return {.ExecuteCaps = o.PipelineExecuteCaps, .ReviewChain = o.PipelineReviewChain};
}

std::string compositionWarning(zk::store::Store& st, const base::Context& ctx, const config::Definition& d) {
  auto set = zk::store::PipelineSet(st, ctx);
  if (!set) return "";
  // After a store the set read here already holds d; during validation it still holds what was
  // there before.
  base::Error e = config::SupportedCompositionWith(d, [&](std::string_view name) { return set->Lookup(name); });
  return e ? e.Message() : "";
}

void getPipelineConfig(Server& s, Request& r, Response& w) {
  auto set = zk::store::PipelineSet(*s.StoreFor(r), r.ctx);
  if (!set) return writeFailure(w, set.error());
  std::vector<std::string> stored;
  if (!readStoredNames(s, r, w, stored)) return;

  // An empty name counts as none, so "?name=" lists the whole set.
  if (const std::string name = r.Query("name"); !name.empty()) {
    std::optional<config::Definition> d = set->Lookup(name);
    if (!d) return writeError(w, 404, "no pipeline definition named " + name);
    writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
      o.Field("name", name).Field("source", sourceOf(name, stored)).Field("definition", *d);
    });
    return;
  }

  std::vector<config::Definition> defs = set->Definitions();
  std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<zk::wire::PipelineDefSummary> list;
  for (const config::Definition& d : defs) {
    zk::wire::PipelineDefSummary& row = list.emplace_back();
    row.Name = d.Name;
    row.Source = sourceOf(d.Name, stored);
    for (const config::StageDef& stage : d.Stages) row.Stages.push_back(stage.Name);
    row.ParentLands = d.ParentLands;
  }
  writeJSON(w, 200, zk::wire::PipelineDefList{std::move(list)});
}

void setPipelineConfig(Server& s, Request& r, Response& w) {
  config::Definition d;
  if (!readDefinitionBody(r, w, d)) return;
  zk::store::Store& st = *s.StoreFor(r);
  // Must be read before the write, which replaces the old exclusions the audit compares with.
  const std::string before = land::AutoLandExclusionsStored(st, r.ctx, d.Name);
  if (auto res = zk::store::SetPipelineDefinition(st, r.ctx, d, definitionDefaults(s)); !res) {
    return writeError(
        w, 400, res.error().Message() + "\nnothing was written: the set is validated and stored in one transaction");
  }
  // Reached only once the write has succeeded. Both values are passed even when equal: storing the
  // same document twice leaves one row, not two.
  land::AuditAutoLandExclusionChange(st, r.ctx, PrincipalFrom(r).Name, d.Name, before, land::AutoLandExclusionsOf(d));
  const std::string warning = compositionWarning(st, r.ctx, d);
  writeJSON(w, 200, zk::wire::PipelineStored{d.Name, true, warning.empty(), warning});
}

void validatePipelineConfig(Server& s, Request& r, Response& w) {
  config::Definition d;
  if (!readDefinitionBody(r, w, d)) return;
  zk::store::Store& st = *s.StoreFor(r);
  std::vector<std::string> errors;
  // Each refusal becomes one entry and the status stays 200, so a client has to read ok and not
  // the status.
  for (const base::Error& e : zk::store::ValidatePipelineDefinition(st, r.ctx, d, definitionDefaults(s))) {
    errors.push_back(e.Message());
  }
  const std::string warning = compositionWarning(st, r.ctx, d);
  // Taken before errors is moved into the answer, after which its contents cannot be relied on.
  const bool ok = errors.empty();
  writeJSON(w, 200, zk::wire::PipelineValidation{d.Name, ok, std::move(errors), false, warning.empty(), warning});
}

void deletePipelineConfig(Server& s, Request& r, Response& w) {
  const std::string name = r.Query("name");
  if (name.empty()) return writeError(w, 400, "name is required: DELETE /pipeline-config?name=<pipeline>");
  std::vector<std::string> stored;
  // Read before the delete, because removed is worked out from this list and the row is gone
  // afterwards.
  if (!readStoredNames(s, r, w, stored)) return;
  zk::store::Store& st = *s.StoreFor(r);
  const std::string before = land::AutoLandExclusionsStored(st, r.ctx, name);
  if (auto res = zk::store::DeletePipelineDefinition(st, r.ctx, name); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  // The new value is read back from the store, since what holds after a delete depends on the
  // name; for one with no shipped definition it is no-such-pipeline.
  land::AuditAutoLandExclusionChange(st, r.ctx, PrincipalFrom(r).Name, name, before,
                                     land::AutoLandExclusionsStored(st, r.ctx, name));
  const bool removed = std::find(stored.begin(), stored.end(), name) != stored.end();
  // The last value says a shipped definition is in force now, not that this call brought it back:
  // deleting solo with nothing stored gives removed false and shippedRestored true.
  writeJSON(w, 200, zk::wire::PipelineRemoval{name, removed, config::ForTemplate(name).has_value()});
}

}  // namespace zk::api
