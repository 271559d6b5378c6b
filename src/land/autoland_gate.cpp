#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "land/autoland_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/store.h"

namespace zk::land {

namespace json = base::json;

namespace {

constexpr std::string_view kGateKind = "auto-land";
constexpr std::string_view kStays = "The change stays approved and awaiting-land";

// The order every text lists them in.
const std::vector<std::string>& knownWithKeys() {
  static const std::vector<std::string> keys = {"max_lines",       "max_files",         "docs_max_lines",
                                                "docs_max_files",  "tests_max_lines",   "tests_max_files",
                                                "extra_sensitive", "exclude_categories"};
  return keys;
}

// What a `with` value is, in the words an operator reads.
std::string withKind(const json::Value& v) {
  switch (v.Kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "boolean";
    case json::Kind::Number:
      return "number";
    case json::Kind::String:
      return "text";
    case json::Kind::Array:
      return "list";
    case json::Kind::Object:
      return "object";
  }
  return "null";
}

// A value's default text form: a list as its elements between brackets, an
// object as its members sorted by key.
}  // namespace

std::string autoLandWithValueText(const json::Value& v) {
  switch (v.Kind) {
    case json::Kind::Null:
      return "<nil>";
    case json::Kind::Bool:
      return v.Boolean ? "true" : "false";
    case json::Kind::Number:
    case json::Kind::String:
      return v.Text;
    case json::Kind::Array: {
      std::vector<std::string> items;
      for (const json::Value& item : v.Items) items.push_back(autoLandWithValueText(item));
      return "[" + base::JoinStrings(items, " ") + "]";
    }
    case json::Kind::Object: {
      std::map<std::string, std::string> members;
      for (const json::Member& m : v.Members) members[m.Key] = autoLandWithValueText(m.Value);
      std::vector<std::string> items;
      for (const auto& [k, text] : members) items.push_back(k + ":" + text);
      return "map[" + base::JoinStrings(items, " ") + "]";
    }
  }
  return "";
}

namespace {

std::string categoryList() { return base::JoinStrings(autoLandCategoryNames(), ", "); }

std::string joinSet(const std::set<std::string>& s, std::string_view sep) {
  return base::JoinStrings(std::vector<std::string>(s.begin(), s.end()), sep);
}

config::LandSizeWith sizeWith(const config::WithMap& with) {
  config::LandSizeWith out;
  for (const auto& [k, v] : with) {
    auto text = json::Marshal(v);
    out[k] = json::RawMessage{text ? *text : std::string()};
  }
  return out;
}

std::string excludedCategoryRefusal(std::string_view tmpl, int64_t number, const std::string& category,
                                    const std::set<std::string>& excluded) {
  if (excluded.empty()) return "";
  const std::string set = joinSet(excluded, ", ");
  const auto& names = autoLandCategoryNames();
  if (std::find(names.begin(), names.end(), category) == names.end()) {
    return base::Sprintf(
        "no automatic land: pull request #%d was measured as a %q change, which pipeline %q's %q list [%s] cannot be "
        "compared against — the gate's categories are [%s], so it cannot tell whether an operator meant to hold "
        "this change back. %s",
        number, category, tmpl, "exclude_categories", set, categoryList(), kStays);
  }
  if (excluded.contains(category)) {
    return base::Sprintf(
        "no automatic land: pull request #%d is a %q change and pipeline %q's land stage excludes [%s] from "
        "automatic landing, so an operator has asked for this category to be landed by hand. %s",
        number, category, tmpl, set, kStays);
  }
  return "";
}

std::string pathRefusal(std::string_view tmpl, int64_t number, const config::CodeAutoLandVerdict& v) {
  const std::string offending = base::TrimSpace(v.Offending).empty() ? "" : " (" + v.Offending + ")";
  return base::Sprintf("no automatic land: pull request #%d is not automatically landable under pipeline %q — %s%s. %s",
                       number, tmpl, v.Reason, offending, kStays);
}

std::string unmeasuredSourceRefusal(int64_t number, const autoLandUnmeasured& u) {
  return base::Sprintf(
      "no automatic land: %s in pull request #%d %s, so this change set was not scanned for the directives a path "
      "classifier cannot see (%s, an %s and a %s). %s%s",
      u.Path, number, u.Why, "//go:linkname", "import of the unsafe package",
      "cgo import of \"C\", whose C code the source scan cannot read", kStays,
      u.Err ? "; the underlying error is in the coordinator log" : "");
}

std::string unusable(std::string_view key, std::string_view reason) {
  return base::Sprintf("no automatic land: the %q gate's %q list is not usable: %s. %s", kGateKind, key, reason,
                       kStays);
}

}  // namespace

const std::vector<std::string>& autoLandCategoryNames() {
  static const std::vector<std::string> names = {"base", "docs-only", "tests-only"};
  return names;
}

std::string autoLandUnknownWithKeys(const config::WithMap& with) {
  if (with.empty()) return "";
  const auto& known = knownWithKeys();
  std::vector<std::string> unknown;
  for (const auto& [k, v] : with) {
    if (std::find(known.begin(), known.end(), k) == known.end()) unknown.push_back(k);
  }
  if (unknown.empty()) return "";
  std::sort(unknown.begin(), unknown.end());
  return base::Sprintf(
      "the %q gate carries %d unrecognised `with` key(s) [%s]; the keys it reads are [%s]. A key this gate does not "
      "read would be silently ignored, which would leave the compiled bound running while the operator believed "
      "theirs was",
      kGateKind, unknown.size(), base::JoinStrings(unknown, ", "), base::JoinStrings(known, ", "));
}

base::Result<std::vector<std::string>> autoLandExtraSensitive(const config::WithMap& with) {
  auto it = with.find("extra_sensitive");
  if (it == with.end()) return std::vector<std::string>{};
  const json::Value& v = it->second;
  if (v.Kind != json::Kind::Array) {
    return base::Fail(
        base::Errorf("it is %s (%s), and this key must be a list of patterns", withKind(v), autoLandWithValueText(v)));
  }
  std::vector<std::string> patterns;
  for (std::size_t i = 0; i < v.Items.size(); ++i) {
    const json::Value& item = v.Items[i];
    if (item.Kind != json::Kind::String) {
      return base::Fail(base::Errorf("entry %d is %s (%s), and a pattern must be a string", i, withKind(item),
                                     autoLandWithValueText(item)));
    }
    patterns.push_back(item.Text);
  }
  if (auto ok = config::ValidateSensitivePatterns(patterns); !ok) return base::Fail(ok.error());
  return patterns;
}

base::Result<std::set<std::string>> autoLandExcludedCategories(const config::WithMap& with) {
  auto it = with.find("exclude_categories");
  if (it == with.end()) return std::set<std::string>{};
  const json::Value& v = it->second;
  if (v.Kind != json::Kind::Array) {
    return base::Fail(base::Errorf("it is %s (%s), and this key must be a list of change categories [%s]", withKind(v),
                                   autoLandWithValueText(v), categoryList()));
  }
  const auto& names = autoLandCategoryNames();
  std::set<std::string> out;
  for (std::size_t i = 0; i < v.Items.size(); ++i) {
    const json::Value& item = v.Items[i];
    if (item.Kind != json::Kind::String) {
      return base::Fail(base::Errorf("entry %d is %s (%s), and a category must be one of the strings [%s]", i,
                                     withKind(item), autoLandWithValueText(item), categoryList()));
    }
    std::string trimmed = base::TrimSpace(item.Text);
    if (std::find(names.begin(), names.end(), trimmed) == names.end()) {
      return base::Fail(base::Errorf(
          "entry %d is %q, which is not a change category; the categories are [%s], and an entry this gate does not "
          "recognise would exclude nothing while reading as though it did",
          i, item.Text, categoryList()));
    }
    out.insert(std::move(trimmed));
  }
  return out;
}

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

namespace {

// What the gate has read, step by step, of the change it decides on.
struct gateReading {
  zk::store::AutoLandGate gate;
  std::vector<std::string> extra;
  std::set<std::string> excluded;
  autoLandPathRules::const_iterator rule;
  int64_t number = 0;
  config::MeasuredDiff diff;
  config::LandSizeVerdict size;
};

// Checks 1 to 3: no human override, and a pipeline whose review consented.
// Each check returns its refusal, or "" to go on.
std::string consentRefusal(zk::store::Store& st, const base::Context& ctx, const autoLandFacts& facts) {
  const std::string& id = facts.TaskID;
  if (facts.Force) {
    return "no automatic land: force is a human override and an automatic land cannot use it; the change stays "
           "approved and awaiting-land for the lead";
  }
  auto p = zk::store::PipelineFor(st, ctx, id);
  if (!p) {
    base::Logf("auto-land %s: pipeline unreadable: %v", id, p.error());
    return base::Sprintf(
        "no automatic land: this change has no readable pipeline, so nothing recorded a review approving it. %s",
        kStays);
  }
  if (p->Status != "approved") {
    return base::Sprintf(
        "no automatic land: the pipeline is %q, not approved, so no review has consented to this change. %s", p->Status,
        kStays);
  }
  return "";
}

// Checks 4 to 8: the pipeline opted in with one gate whose `with` object is
// read whole before anything of the change is looked at.
std::string gateRefusal(zk::store::Store& st, const base::Context& ctx, const std::string& id, gateReading& g) {
  auto [gate, gate_err] = zk::store::AutoLandGateFor(st, ctx, id);
  g.gate = std::move(gate);
  const std::string& tmpl = g.gate.Template;
  if (gate_err) {
    if (base::Is(gate_err, config::ErrMultipleAutoLand())) {
      return base::Sprintf(
          "no automatic land: the land stage of pipeline %q declares more than one %q gate, so which bound an "
          "operator meant cannot be determined and a guess could land a change they excluded. Remove all but one "
          "gate. %s",
          tmpl, kGateKind, kStays);
    }
    base::Logf("auto-land %s: pipeline definition unreadable: %v", id, gate_err);
    return base::Sprintf(
        "no automatic land: the pipeline definition could not be read, so its land stage's gate is unknown — and "
        "not read is not permitted. %s; the underlying error is in the coordinator log",
        kStays);
  }
  if (!g.gate.Gate) {
    return base::Sprintf(
        "no automatic land: the land stage of pipeline %q declares no %q gate, so this pipeline is not "
        "automatically landable. Add the gate to its definition to opt in. %s",
        tmpl, kGateKind, kStays);
  }
  const config::WithMap& with = g.gate.Gate->With;
  if (std::string unknown = autoLandUnknownWithKeys(with); !unknown.empty()) {
    return "no automatic land: " + unknown + ". " + std::string(kStays);
  }
  auto extra = autoLandExtraSensitive(with);
  if (!extra) return unusable("extra_sensitive", extra.error().Message());
  g.extra = std::move(*extra);
  auto excluded = autoLandExcludedCategories(with);
  if (!excluded) return unusable("exclude_categories", excluded.error().Message());
  g.excluded = std::move(*excluded);
  return "";
}

// Checks 9 to 13: a draft stated green, a path rule for the template, and a
// branch and reviewed commit to measure.
std::string draftRefusal(const autoLandFacts& facts, const autoLandPathRules& rules, gateReading& g) {
  const std::string& tmpl = g.gate.Template;
  if (!facts.PassedStated) {
    return base::Sprintf(
        "no automatic land: the draft's result carries no `passed=` token, so whether the automatic checks are "
        "green was never stated — absent is not green. %s",
        kStays);
  }
  if (!facts.Passed) {
    return base::Sprintf(
        "no automatic land: the draft's result says `passed=false`, so the automatic checks are not green. %s", kStays);
  }
  g.rule = rules.find(tmpl);
  if (g.rule == rules.end()) {
    std::vector<std::string> names;
    for (const auto& [name, r] : rules) names.push_back(name);
    return base::Sprintf(
        "no automatic land: pipeline %q has no automatic-land path rule — design §5 defines one for %s only, and a "
        "pipeline without a rule is not automatically landable. %s",
        tmpl, base::JoinStrings(names, ", "), kStays);
  }
  if (base::TrimSpace(facts.Branch).empty()) {
    return base::Sprintf(
        "no automatic land: no branch is known for this pipeline, so there is nothing whose size could be "
        "measured. %s",
        kStays);
  }
  if (base::TrimSpace(facts.ApprovedSHA).empty()) {
    return base::Sprintf(
        "no automatic land: no reviewed commit is recorded for this change, so there is nothing to establish that "
        "what would be measured and merged is what a reviewer approved. %s",
        kStays);
  }
  return "";
}

// Checks 14 to 18: the open pull request carries the approved commit, and
// its file list is within the template's size bound.
std::string sizeRefusal(const base::Context& ctx, const zk::forge::Config& cfg, const autoLandFacts& facts,
                        gateReading& g) {
  const std::string& id = facts.TaskID;
  const std::string& tmpl = g.gate.Template;
  auto pr = zk::forge::OpenPRFor(ctx, cfg, facts.Branch, facts.Base);
  if (!pr) {
    base::Logf("auto-land %s: open pull request lookup failed (%s into %s): %v", id, facts.Branch, facts.Base,
               pr.error());
    return base::Sprintf(
        "no automatic land: the open pull request for branch %q into %q could not be looked up, so this change "
        "set's size was not measured. %s; the underlying error is in the coordinator log",
        facts.Branch, facts.Base, kStays);
  }
  if (!*pr) {
    return base::Sprintf(
        "no automatic land: no OPEN pull request has head %q and base %q, and slice B measures a change set's size "
        "from a pull request's file list, so its size cannot be measured. %s",
        facts.Branch, facts.Base, kStays);
  }
  g.number = (*pr)->Number;
  const int64_t number = g.number;
  if ((*pr)->HeadSHA != facts.ApprovedSHA) {
    return base::Sprintf(
        "no automatic land: pull request #%d has head %s, and the approved commit is %s — the branch moved after "
        "its review, so the change set that would be measured is not the one that was approved. %s",
        number, (*pr)->HeadSHA, facts.ApprovedSHA, kStays);
  }
  auto diff = zk::forge::PRFiles(ctx, cfg, number);
  if (!diff) {
    base::Logf("auto-land %s: pull request #%d file list unreadable: %v", id, number, diff.error());
    return base::Sprintf(
        "no automatic land: the file list of pull request #%d could not be read, so this change set's size was not "
        "measured. %s; the underlying error is in the coordinator log",
        number, kStays);
  }
  g.diff = std::move(*diff);
  g.size = config::CheckLandSize(tmpl, g.diff, sizeWith(g.gate.Gate->With));
  if (!g.size.Within) {
    return base::Sprintf("no automatic land: pull request #%d is outside the size bound for pipeline %q — %s. %s",
                         number, tmpl, g.size.Reason, kStays);
  }
  return "";
}

// Checks 19 to 22: the paths pass the template's rule, no changed source
// holds a directive a path rule cannot see, and the category is not excluded.
std::string contentRefusal(const base::Context& ctx, const zk::forge::Config& cfg, const autoLandFacts& facts,
                           const gateReading& g) {
  const std::string& tmpl = g.gate.Template;
  const int64_t number = g.number;
  const autoLandPathRule& rule = g.rule->second;
  if (rule.Verdict) {
    std::vector<config::ChangedPath> paths;
    for (const config::ChangedFile& f : g.diff.Files) paths.push_back({f.PreviousPath, f.Path});
    config::CodeAutoLandVerdict v = rule.Verdict(paths, g.extra);
    if (!v.MayAutoLand) return pathRefusal(tmpl, number, v);
  }
  if (rule.ScanSource) {
    autoLandScanResult scan =
        autoLandScanSourceForDirectives(ctx, cfg, facts.ApprovedSHA, autoLandGoFiles(g.diff.Files));
    if (scan.Unmeasured) {
      if (scan.Unmeasured->Err) {
        base::Logf("auto-land %s: %s at %s: %v", facts.TaskID, scan.Unmeasured->Path, facts.ApprovedSHA,
                   scan.Unmeasured->Err);
      }
      return unmeasuredSourceRefusal(number, *scan.Unmeasured);
    }
    if (scan.Hit) {
      return base::Sprintf(
          "no automatic land: pull request #%d leaves %s containing %s (%q), which no path classifier can see and "
          "which steps outside Go's type and memory rules. %s",
          number, scan.Hit->Path, scan.Hit->What, scan.Hit->Line, kStays);
    }
  }
  return excludedCategoryRefusal(tmpl, number, g.size.Class, g.excluded);
}

}  // namespace

autoLandDecision autoLandGateWithRules(zk::store::Store& st, const base::Context& ctx, const zk::forge::Config& cfg,
                                       const autoLandFacts& facts, const autoLandPathRules& rules) {
  auto refuse = [](std::string text) { return autoLandDecision{false, std::move(text)}; };
  gateReading g;
  if (std::string r = consentRefusal(st, ctx, facts); !r.empty()) return refuse(std::move(r));
  if (std::string r = gateRefusal(st, ctx, facts.TaskID, g); !r.empty()) return refuse(std::move(r));
  if (std::string r = draftRefusal(facts, rules, g); !r.empty()) return refuse(std::move(r));
  if (std::string r = sizeRefusal(ctx, cfg, facts, g); !r.empty()) return refuse(std::move(r));
  if (std::string r = contentRefusal(ctx, cfg, facts, g); !r.empty()) return refuse(std::move(r));
  return {true,
          base::Sprintf("automatic land: pipeline %q, pull request #%d, %s", g.gate.Template, g.number, g.size.Reason)};
}

}  // namespace zk::land
