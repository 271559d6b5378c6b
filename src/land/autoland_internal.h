// The automatic-land gate: whether a land nobody watches may merge, the
// record a refused one leaves on its task (land.h), and the description of a
// pipeline's excluded change categories that the definition endpoints audit.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/autoland.h"
#include "config/autoland_size.h"
#include "config/definition.h"
#include "forge/forge.h"

namespace zk::store {
class Store;
}

namespace zk::land {

// What the land knows when it asks the gate.
struct autoLandFacts {
  std::string TaskID;         // the pipeline's parent task
  bool PassedStated = false;  // the draft's result-ref header carries passed=
  bool Passed = false;
  std::string Branch;
  std::string Base;
  bool Force = false;
  std::string ApprovedSHA;  // the commit the land pins; empty without a review
};

struct autoLandDecision {
  bool Permitted = false;
  // The refusal, or on a permit its description.
  std::string Text;
};

// The rule a pipeline template's changed paths are held to.
struct autoLandPathRule {
  // None: the template has no path verdict.
  std::function<config::CodeAutoLandVerdict(const std::vector<config::ChangedPath>&, const std::vector<std::string>&)>
      Verdict;
  // The changed Go sources are scanned for directives no path rule sees.
  bool ScanSource = false;
};
using autoLandPathRules = std::map<std::string, autoLandPathRule, std::less<>>;

// docs (no verdict), code, code-light (scanned).
const autoLandPathRules& autoLandBuiltinPathRules();

// Reads the store and the forge, writes nothing; every failure is a refusal.
autoLandDecision autoLandGate(zk::store::Store& st, const base::Context& ctx, const zk::forge::Config& cfg,
                              const autoLandFacts& facts);
// The same under another rule table, so that a test reaches what the
// built-in rules refuse first.
autoLandDecision autoLandGateWithRules(zk::store::Store& st, const base::Context& ctx, const zk::forge::Config& cfg,
                                       const autoLandFacts& facts, const autoLandPathRules& rules);

// ---- the `with` object of the auto-land gate ----

// "" when every key is one the gate reads.
std::string autoLandUnknownWithKeys(const config::WithMap& with);
base::Result<std::vector<std::string>> autoLandExtraSensitive(const config::WithMap& with);
base::Result<std::set<std::string>> autoLandExcludedCategories(const config::WithMap& with);
// base, docs-only, tests-only.
const std::vector<std::string>& autoLandCategoryNames();
// A `with` value's default text form: a list as "[a b]", an object as
// "map[k:v]", null as "<nil>".
std::string autoLandWithValueText(const base::json::Value& v);

// ---- texts ----

// AutoLandOneLine's collapse (land.h), cut at 400 bytes with "…(cut)".
std::string autoLandAuditField(std::string_view text);

// ---- the Go source scan ----

struct autoLandDirectiveHit {
  std::string Path;
  std::string What;
  std::string Line;  // trimmed
};

struct autoLandUnmeasured {
  std::string Path;
  std::string Why;
  base::Error Err;  // none for "is not available"
};

struct autoLandScanResult {
  std::optional<autoLandDirectiveHit> Hit;
  std::optional<autoLandUnmeasured> Unmeasured;
};

// The changed files whose trimmed path ends in ".go", in order.
std::vector<std::string> autoLandGoFiles(const std::vector<config::ChangedFile>& files);
// Reads each file at commit and stops at the first that has a directive or
// could not be examined; a file the commit deletes is skipped.
autoLandScanResult autoLandScanSourceForDirectives(const base::Context& ctx, const zk::forge::Config& cfg,
                                                   std::string_view commit, const std::vector<std::string>& paths);
// A source that is not a Go file this reader can fully read is an error.
base::Result<std::optional<autoLandDirectiveHit>> autoLandSourceDeclaresDirective(std::string_view path,
                                                                                  std::string_view source);
// Line n (from 1) of text, trimmed; "" outside the text.
std::string autoLandSourceLine(std::string_view text, int64_t n);

}  // namespace zk::land
