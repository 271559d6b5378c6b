#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "land/autoland_internal.h"
#include "store/pipelines.h"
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
  switch (v.kind) {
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
  switch (v.kind) {
    case json::Kind::Null:
      return "<nil>";
    case json::Kind::Bool:
      return v.boolean ? "true" : "false";
    case json::Kind::Number:
    case json::Kind::String:
      return v.text;
    case json::Kind::Array: {
      std::vector<std::string> items;
      for (const json::Value& item : v.items) items.push_back(autoLandWithValueText(item));
      return "[" + base::JoinStrings(items, " ") + "]";
    }
    case json::Kind::Object: {
      std::map<std::string, std::string> members;
      for (const json::Member& m : v.members) members[m.key] = autoLandWithValueText(m.value);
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
  if (v.kind != json::Kind::Array) {
    return base::Fail(
        base::Errorf("it is %s (%s), and this key must be a list of patterns", withKind(v), autoLandWithValueText(v)));
  }
  std::vector<std::string> patterns;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    const json::Value& item = v.items[i];
    if (item.kind != json::Kind::String) {
      return base::Fail(base::Errorf("entry %d is %s (%s), and a pattern must be a string", i, withKind(item),
                                     autoLandWithValueText(item)));
    }
    patterns.push_back(item.text);
  }
  if (auto ok = config::ValidateSensitivePatterns(patterns); !ok) return base::Fail(ok.error());
  return patterns;
}

base::Result<std::set<std::string>> autoLandExcludedCategories(const config::WithMap& with) {
  auto it = with.find("exclude_categories");
  if (it == with.end()) return std::set<std::string>{};
  const json::Value& v = it->second;
  if (v.kind != json::Kind::Array) {
    return base::Fail(base::Errorf("it is %s (%s), and this key must be a list of change categories [%s]", withKind(v),
                                   autoLandWithValueText(v), categoryList()));
  }
  const auto& names = autoLandCategoryNames();
  std::set<std::string> out;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    const json::Value& item = v.items[i];
    if (item.kind != json::Kind::String) {
      return base::Fail(base::Errorf("entry %d is %s (%s), and a category must be one of the strings [%s]", i,
                                     withKind(item), autoLandWithValueText(item), categoryList()));
    }
    std::string trimmed = base::TrimSpace(item.text);
    if (std::find(names.begin(), names.end(), trimmed) == names.end()) {
      return base::Fail(base::Errorf(
          "entry %d is %q, which is not a change category; the categories are [%s], and an entry this gate does not "
          "recognise would exclude nothing while reading as though it did",
          i, item.text, categoryList()));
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

autoLandDecision autoLandGateWithRules(zk::store::Store& st, const base::Context& ctx, const zk::forge::Config& cfg,
                                       const autoLandFacts& facts, const autoLandPathRules& rules) {
  auto refuse = [](std::string text) { return autoLandDecision{false, std::move(text)}; };
  const std::string& id = facts.TaskID;
  if (facts.Force) {
    return refuse(
        "no automatic land: force is a human override and an automatic land cannot use it; the change stays "
        "approved and awaiting-land for the lead");
  }
  auto p = zk::store::PipelineFor(st, ctx, id);
  if (!p) {
    base::Logf("auto-land %s: pipeline unreadable: %v", id, p.error());
    return refuse(base::Sprintf(
        "no automatic land: this change has no readable pipeline, so nothing recorded a review approving it. %s",
        kStays));
  }
  if (p->Status != "approved") {
    return refuse(base::Sprintf(
        "no automatic land: the pipeline is %q, not approved, so no review has consented to this change. %s", p->Status,
        kStays));
  }
  auto [gate, gate_err] = zk::store::AutoLandGateFor(st, ctx, id);
  const std::string& tmpl = gate.Template;
  if (gate_err) {
    if (base::Is(gate_err, config::ErrMultipleAutoLand())) {
      return refuse(base::Sprintf(
          "no automatic land: the land stage of pipeline %q declares more than one %q gate, so which bound an "
          "operator meant cannot be determined and a guess could land a change they excluded. Remove all but one "
          "gate. %s",
          tmpl, kGateKind, kStays));
    }
    base::Logf("auto-land %s: pipeline definition unreadable: %v", id, gate_err);
    return refuse(base::Sprintf(
        "no automatic land: the pipeline definition could not be read, so its land stage's gate is unknown — and "
        "not read is not permitted. %s; the underlying error is in the coordinator log",
        kStays));
  }
  if (!gate.Gate) {
    return refuse(
        base::Sprintf("no automatic land: the land stage of pipeline %q declares no %q gate, so this pipeline is not "
                      "automatically landable. Add the gate to its definition to opt in. %s",
                      tmpl, kGateKind, kStays));
  }
  const config::WithMap& with = gate.Gate->With;
  if (std::string unknown = autoLandUnknownWithKeys(with); !unknown.empty()) {
    return refuse("no automatic land: " + unknown + ". " + std::string(kStays));
  }
  auto extra = autoLandExtraSensitive(with);
  if (!extra) return refuse(unusable("extra_sensitive", extra.error().Message()));
  auto excluded = autoLandExcludedCategories(with);
  if (!excluded) return refuse(unusable("exclude_categories", excluded.error().Message()));

  if (!facts.PassedStated) {
    return refuse(base::Sprintf(
        "no automatic land: the draft's result carries no `passed=` token, so whether the automatic checks are "
        "green was never stated — absent is not green. %s",
        kStays));
  }
  if (!facts.Passed) {
    return refuse(base::Sprintf(
        "no automatic land: the draft's result says `passed=false`, so the automatic checks are not green. %s",
        kStays));
  }
  auto rule = rules.find(tmpl);
  if (rule == rules.end()) {
    std::vector<std::string> names;
    for (const auto& [name, r] : rules) names.push_back(name);
    return refuse(base::Sprintf(
        "no automatic land: pipeline %q has no automatic-land path rule — design §5 defines one for %s only, and a "
        "pipeline without a rule is not automatically landable. %s",
        tmpl, base::JoinStrings(names, ", "), kStays));
  }
  if (base::TrimSpace(facts.Branch).empty()) {
    return refuse(base::Sprintf(
        "no automatic land: no branch is known for this pipeline, so there is nothing whose size could be "
        "measured. %s",
        kStays));
  }
  if (base::TrimSpace(facts.ApprovedSHA).empty()) {
    return refuse(base::Sprintf(
        "no automatic land: no reviewed commit is recorded for this change, so there is nothing to establish that "
        "what would be measured and merged is what a reviewer approved. %s",
        kStays));
  }

  auto pr = zk::forge::OpenPRFor(ctx, cfg, facts.Branch, facts.Base);
  if (!pr) {
    base::Logf("auto-land %s: open pull request lookup failed (%s into %s): %v", id, facts.Branch, facts.Base,
               pr.error());
    return refuse(base::Sprintf(
        "no automatic land: the open pull request for branch %q into %q could not be looked up, so this change "
        "set's size was not measured. %s; the underlying error is in the coordinator log",
        facts.Branch, facts.Base, kStays));
  }
  if (!*pr) {
    return refuse(base::Sprintf(
        "no automatic land: no OPEN pull request has head %q and base %q, and slice B measures a change set's size "
        "from a pull request's file list, so its size cannot be measured. %s",
        facts.Branch, facts.Base, kStays));
  }
  const int64_t number = (*pr)->Number;
  if ((*pr)->HeadSHA != facts.ApprovedSHA) {
    return refuse(base::Sprintf(
        "no automatic land: pull request #%d has head %s, and the approved commit is %s — the branch moved after "
        "its review, so the change set that would be measured is not the one that was approved. %s",
        number, (*pr)->HeadSHA, facts.ApprovedSHA, kStays));
  }
  auto diff = zk::forge::PRFiles(ctx, cfg, number);
  if (!diff) {
    base::Logf("auto-land %s: pull request #%d file list unreadable: %v", id, number, diff.error());
    return refuse(base::Sprintf(
        "no automatic land: the file list of pull request #%d could not be read, so this change set's size was not "
        "measured. %s; the underlying error is in the coordinator log",
        number, kStays));
  }
  const config::LandSizeVerdict size = config::CheckLandSize(tmpl, *diff, sizeWith(with));
  if (!size.Within) {
    return refuse(
        base::Sprintf("no automatic land: pull request #%d is outside the size bound for pipeline %q — %s. %s", number,
                      tmpl, size.Reason, kStays));
  }
  if (rule->second.Verdict) {
    std::vector<config::ChangedPath> paths;
    for (const config::ChangedFile& f : diff->Files) paths.push_back({f.PreviousPath, f.Path});
    config::CodeAutoLandVerdict v = rule->second.Verdict(paths, *extra);
    if (!v.MayAutoLand) return refuse(pathRefusal(tmpl, number, v));
  }
  if (rule->second.ScanSource) {
    autoLandScanResult scan =
        autoLandScanSourceForDirectives(ctx, cfg, facts.ApprovedSHA, autoLandGoFiles(diff->Files));
    if (scan.Unmeasured) {
      if (scan.Unmeasured->Err) {
        base::Logf("auto-land %s: %s at %s: %v", id, scan.Unmeasured->Path, facts.ApprovedSHA, scan.Unmeasured->Err);
      }
      return refuse(unmeasuredSourceRefusal(number, *scan.Unmeasured));
    }
    if (scan.Hit) {
      return refuse(base::Sprintf(
          "no automatic land: pull request #%d leaves %s containing %s (%q), which no path classifier can see and "
          "which steps outside Go's type and memory rules. %s",
          number, scan.Hit->Path, scan.Hit->What, scan.Hit->Line, kStays));
    }
  }
  if (std::string r = excludedCategoryRefusal(tmpl, number, size.Class, *excluded); !r.empty()) return refuse(r);
  return {true, base::Sprintf("automatic land: pipeline %q, pull request #%d, %s", tmpl, number, size.Reason)};
}

}  // namespace zk::land
