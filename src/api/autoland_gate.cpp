/*
 * Answers questions about automatic landing with fixed values that do not depend on the arguments.
 * Both gate functions end in the same refusal, and the lookups for settings, exclusions and source
 * directives report nothing found. The two tables, path rules and category names, are built on
 * first use and handed out by reference, so callers share one copy.
 */
#include "api/autoland_gate_internal.h"

namespace zk::api {

// Each entry pairs a function with a flag. "docs" holds a null function, so code that calls
// through an entry has to test it first.
const autoLandPathRules& autoLandBuiltinPathRules() {
  static const autoLandPathRules rules = {
      {"code", {config::MayAutoLandUnderCode, false}},
      {"code-light", {config::MayAutoLandUnderCodeLight, true}},
      {"docs", {nullptr, false}},
  };
  return rules;
}

autoLandDecision autoLandGate(zk::store::Store& st, const base::Context& ctx, const zk::forge::Config& cfg,
                              const autoLandFacts& facts) {
  return autoLandGateWithRules(st, ctx, cfg, facts, autoLandBuiltinPathRules());
}

// The parameters are unnamed because the decision reads none of them: passing other rules changes
// nothing, and the reason text is the same for each change.
autoLandDecision autoLandGateWithRules(zk::store::Store&, const base::Context&, const zk::forge::Config&,
                                       const autoLandFacts&, const autoLandPathRules&) {
  return {false, "no automatic land: not built yet. The change stays approved and awaiting-land"};
}

void setAutoLandRefusal(zk::store::Store&, std::string_view, std::string_view) {}

autoLandRecorder::autoLandRecorder(std::shared_ptr<zk::store::Store> st, std::string task_id, const Response& w)
    : store_(std::move(st)), task_id_(std::move(task_id)), w_(w) {}

autoLandRecorder::~autoLandRecorder() = default;

std::string autoLandRecorder::refusal() const { return ""; }

std::string autoLandUnknownWithKeys(const config::WithMap&) { return ""; }
base::Result<std::vector<std::string>> autoLandExtraSensitive(const config::WithMap&) {
  return std::vector<std::string>{};
}
// An empty set here is a success, not an error, so a caller testing the Result goes on with no
// category excluded.
base::Result<std::set<std::string>> autoLandExcludedCategories(const config::WithMap&) {
  return std::set<std::string>{};
}
const std::vector<std::string>& autoLandCategoryNames() {
  static const std::vector<std::string> names = {"base", "docs-only", "tests-only"};
  return names;
}

std::string autoLandOneLine(std::string_view text, int) { return std::string(text); }
std::string autoLandAuditField(std::string_view text) { return std::string(text); }

std::string autoLandExclusionsOf(const config::Definition&) { return "none"; }
std::string autoLandExclusionsStored(zk::store::Store&, const base::Context&, std::string_view) { return "unknown"; }
void auditAutoLandExclusionChange(zk::store::Store&, const Request&, std::string_view, std::string_view,
                                  std::string_view) {}

std::vector<std::string> autoLandGoFiles(const std::vector<config::ChangedFile>&) { return {}; }
autoLandScanResult autoLandScanSourceForDirectives(const base::Context&, const zk::forge::Config&, std::string_view,
                                                   const std::vector<std::string>&) {
  return {};
}
// Success holding an empty optional means no directive was found; a caller has to test both the
// Result and the optional before reading a hit.
base::Result<std::optional<autoLandDirectiveHit>> autoLandSourceDeclaresDirective(std::string_view, std::string_view) {
  return std::optional<autoLandDirectiveHit>{};
}
std::string autoLandSourceLine(std::string_view, int64_t) { return ""; }

}  // namespace zk::api
