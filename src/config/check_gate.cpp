/*
 * Turns the loose `with` block of a pre-review-checks gate into a typed CheckGate, and derives
 * check ids, time limits and a total budget from it. Parsing normalises the numbers, compares the
 * keys with the exact field names, decodes strictly and then applies the value rules. Pipeline
 * validation first settles where such a gate may stand and how many there may be, and only then
 * parses the one it finds. The value rules and the derived values share one table of kinds and the
 * same expansion count, so a change to either affects both.
 */
#include "config/check_gate.h"

#include <map>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "config/check_gate_internal.h"
#include "config/definition_internal.h"

namespace zk::config {

using base::Error;
using base::Errorf;

// The code below wraps these with %w, so a caller can recognise the cause with base::Is while the
// message carries the detail.
ZK_FIXED_ERROR(ErrCheckGateSchema, "pre-review-checks gate's with block is not its schema")
ZK_FIXED_ERROR(ErrCheckGateRunsNothing, "pre-review-checks gate runs nothing")
ZK_FIXED_ERROR(ErrCheckGateDuplicateID, "pre-review-checks gate derives the same check id twice")
ZK_FIXED_ERROR(ErrCheckGateMisplaced, "a pre-review-checks gate is legal only in the review stage's gates")
ZK_FIXED_ERROR(ErrCheckGateMultiple, "review stage declares more than one pre-review-checks gate")
ZK_FIXED_ERROR(ErrGateRepeatsKey, "a gate repeats a JSON key")

namespace {

constexpr std::string_view kCheckGateKind = "pre-review-checks";

// Each valid kind with its default time limit in seconds.
const std::map<std::string, int64_t, std::less<>>& kindDefaults() {
  // clang-format off
  static const std::map<std::string, int64_t, std::less<>> m = {
      {"fmt", 60},   {"files", 120}, {"secrets", 120},   {"vet", 300},     {"build", 600},
      {"test", 1800}, {"make", 600},  {"red-green", 900}, {"mutants", 2700},
  };
  // clang-format on
  return m;
}

// These kinds must carry a command; the others must leave it empty, make included, which takes a
// target instead.
bool commandKind(std::string_view k) { return k == "fmt" || k == "vet" || k == "build" || k == "test"; }

bool perToolchain(std::string_view k) { return k == "build" || k == "test"; }

// With toolchains go and rust a build item counts twice and a vet item once. An empty toolchain
// list gives a build or test item zero runs, which validation refuses.
int64_t expansions(const CheckItem& item, size_t toolchains) {
  return perToolchain(item.Kind) ? static_cast<int64_t>(toolchains) : 1;
}

// Zero stands for "not set" and selects the kind's default, so an item cannot ask for a limit of
// zero.
int64_t timeoutSeconds(const CheckItem& item) {
  if (item.TimeoutS > 0) return item.TimeoutS;
  auto it = kindDefaults().find(item.Kind);
  return it == kindDefaults().end() ? 0 : it->second;
}

}  // namespace

bool blank(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // An invalid byte reads as U+FFFD, which is neither space nor format.
    if (!base::IsSpace(r.Rune) && !base::IsFormatChar(r.Rune)) return false;
    s.remove_prefix(r.Size);
  }
  return true;
}

// An item that leaves `required` out counts as required; only an explicit false makes it optional.
bool IsRequired(const CheckItem& item) { return item.Required.value_or(true); }

std::chrono::seconds Timeout(const CheckItem& item) { return std::chrono::seconds(timeoutSeconds(item)); }

std::chrono::seconds CheckWait(const CheckGate& gate) {
  return gate.CheckWaitS > 0 ? std::chrono::seconds(gate.CheckWaitS) : kDefaultCheckWait;
}

std::chrono::seconds Budget(const CheckGate& gate) {
  if (gate.BudgetS > 0) return std::chrono::seconds(gate.BudgetS);
  int64_t sum = 0;
  // A fmt item at its default and a build item limited to 100 s on two toolchains give 60 + 2 *
  // 100 = 260 s.
  for (const CheckItem& item : gate.Items) sum += timeoutSeconds(item) * expansions(item, gate.Toolchains.size());
  return std::chrono::seconds(sum);
}

// Only make puts its target in the id, so two make items with different targets can stand side by
// side, while two fmt items collide.
std::vector<std::string> CheckIDs(const CheckGate& gate) {
  std::vector<std::string> ids;
  for (const CheckItem& item : gate.Items) {
    if (perToolchain(item.Kind)) {
      for (const auto& tc : gate.Toolchains) ids.push_back(item.Kind + "@" + tc);
    } else if (item.Kind == "make") {
      ids.push_back("make:" + item.Target);
    } else {
      ids.push_back(item.Kind);
    }
  }
  return ids;
}

std::vector<GateDef> CheckGatesOnReview(const std::vector<StageDef>& stages) {
  std::vector<GateDef> out;
  for (const StageDef& s : stages) {
    if (s.Name != "review") continue;
    for (const GateDef& g : s.Gates) {
      if (g.Kind == kCheckGateKind) out.push_back(g);
    }
  }
  return out;
}

namespace {

template <class T>
std::set<std::string> jsonKeys() {
  std::vector<std::string> names = base::json::FieldNames<T>();
  return {names.begin(), names.end()};
}

// The set is built once, from the type's own JSON field names, so no second list has to be kept in
// step.
const std::set<std::string>& gateKeys() {
  static const std::set<std::string> keys = jsonKeys<CheckGate>();
  return keys;
}

const std::set<std::string>& itemKeys() {
  static const std::set<std::string> keys = jsonKeys<CheckItem>();
  return keys;
}

// The first key of the object, in byte order, that is not exactly a field.
Error exactKeys(const base::json::Value& object, const std::set<std::string>& allowed, std::string_view label) {
  // Sorting the keys first makes the reported one independent of the order in which the object
  // lists them.
  std::set<std::string> keys;
  for (const auto& m : object.Members) keys.insert(m.Key);
  for (const auto& k : keys) {
    if (!allowed.contains(k)) {
      return Errorf("%w: %s has key %q, which is not a field (keys are case-sensitive)", ErrCheckGateSchema(), label,
                    k);
    }
  }
  return Error();
}

// Keys must match the fields exactly; the typed reader alone would fold case.
Error canonicalCheckKeys(const WithMap& with) {
  base::json::Value object = base::json::Value::Object();
  for (const auto& [k, v] : with) object.Set(k, v);
  if (Error e = exactKeys(object, gateKeys(), "the gate")) return e;
  auto items = with.find("items");
  // A missing or wrongly typed `items` passes here, because the typed reader reports it in its own
  // words.
  if (items == with.end() || items->second.Kind != base::json::Kind::Array) return Error();
  // One item that is neither an object nor null skips the key check for all of them, again leaving
  // the type error to the reader. This pass must finish before the next loop, or a bad key in an
  // earlier item would be reported first.
  for (const auto& item : items->second.Items) {
    if (item.Kind != base::json::Kind::Object && !item.IsNull()) return Error();
  }
  for (size_t n = 0; n < items->second.Items.size(); ++n) {
    if (Error e = exactKeys(items->second.Items[n], itemKeys(), base::Sprintf("item %d", n))) return e;
  }
  return Error();
}

// Numbers of a definition document are floating-point values, so a whole
// number written as 1.0 or 1e3 reads as the integer it is; a fraction stays
// as written for the typed reader to refuse, and so does a number too large
// for a double.
void floatNumbers(base::json::Value& v) {
  if (v.Kind == base::json::Kind::Number) {
    double d = 0;
    // "1e3" becomes "1000" here. A text that does not fit a double, such as 1e400, fails to read
    // and stays untouched.
    if (base::json::Unmarshal(v.Text, d)) v.Text = base::json::FormatNumber(d);
    return;
  }
  for (auto& item : v.Items) floatNumbers(item);
  for (auto& m : v.Members) floatNumbers(m.Value);
}

}  // namespace

base::Result<CheckGate> ParseCheckGate(const GateDef& gate) {
  // The numbers are rewritten in a copy, so the caller's gate keeps its `with` block as written.
  WithMap with = gate.With;
  for (auto& [key, value] : with) floatNumbers(value);
  // An absent block reads as null, like an empty one it configures nothing.
  base::Result<std::string> encoded = with.empty() ? base::Result<std::string>("null") : base::json::Marshal(with);
  if (!encoded) return base::Fail(Errorf("%w: %v", ErrCheckGateSchema(), encoded.error()));
  // Keys are checked before decoding, since the reader would take "Caps" for "caps". The original
  // block serves as well as the copy, as rewriting numbers leaves the keys alone.
  if (Error e = canonicalCheckKeys(gate.With)) return base::Fail(e);
  CheckGate g;
  if (auto r = base::json::Unmarshal(*encoded, g, base::json::ReadOptions::Strict()); !r) {
    return base::Fail(Errorf("%w: %v", ErrCheckGateSchema(), r.error()));
  }
  if (Error e = validateDecodedCheckGate(g)) return base::Fail(e);
  return g;
}

// The order of the rules decides which error a gate with several faults reports: a blank toolchain
// is named before an empty caps list. Broken values give the schema error, while a gate that could
// not run a check gives the runs-nothing error.
Error validateDecodedCheckGate(const CheckGate& g) {
  const Error& schema = ErrCheckGateSchema();
  const Error& nothing = ErrCheckGateRunsNothing();
  if (g.CheckWaitS < 0 || g.BudgetS < 0) return Errorf("%w: check_wait_s and budget_s may not be negative", schema);
  if (g.CheckWaitS > kMaxCheckSeconds || g.BudgetS > kMaxCheckSeconds) {
    return Errorf("%w: check_wait_s and budget_s may not exceed %d", schema, kMaxCheckSeconds);
  }
  std::set<std::string> caps;
  for (const auto& c : g.Caps) {
    if (blank(c)) return Errorf("%w: caps has a blank entry", schema);
  }
  // This is a loop of its own so that a blank entry anywhere is reported before a repeated one.
  for (const auto& c : g.Caps) {
    if (!caps.insert(c).second) return Errorf("%w: caps lists %q twice", schema, c);
  }
  for (const auto& t : g.Toolchains) {
    if (blank(t)) return Errorf("%w: toolchains has a blank entry", schema);
  }
  if (g.Caps.empty()) return Errorf("%w: no caps, so any worker could claim the check task", nothing);
  if (g.Items.empty()) return Errorf("%w: no items", nothing);
  for (size_t n = 0; n < g.Items.size(); ++n) {
    const CheckItem& it = g.Items[n];
    const std::string& k = it.Kind;
    if (!kindDefaults().contains(k)) return Errorf("%w: item %d has unknown kind %q", nothing, n, k);
    if (it.TimeoutS < 0 || it.TimeoutS > kMaxCheckSeconds) {
      return Errorf("%w: item %d (%s) has timeout_s %d, outside 0..%d", schema, n, k, it.TimeoutS, kMaxCheckSeconds);
    }
    if (commandKind(k)) {
      if (blank(it.Command)) return Errorf("%w: item %d (%s) has no command", nothing, n, k);
    } else if (!it.Command.empty()) {
      return Errorf("%w: item %d (%s) sets a command, which a %s item never runs", schema, n, k, k);
    }
    if (k == "make") {
      if (blank(it.Target)) return Errorf("%w: item %d (make) has no target", nothing, n);
    } else if (!it.Target.empty()) {
      return Errorf("%w: item %d (%s) sets a target, which only a make item reads", schema, n, k);
    }
    if (perToolchain(k) && g.Toolchains.empty()) {
      return Errorf("%w: item %d (%s) runs once per toolchain and the gate names none", nothing, n, k);
    }
  }
  // The derived sum matters only without an explicit budget_s. One test item at 1800 s on 336
  // toolchains gives exactly 604800 s and passes; a 337th makes it 606600 and fails.
  if (g.BudgetS == 0) {
    int64_t sum = 0;
    for (const CheckItem& it : g.Items) {
      sum += timeoutSeconds(it) * expansions(it, g.Toolchains.size());
      if (sum > kMaxCheckSeconds) break;
    }
    if (sum > kMaxCheckSeconds) {
      return Errorf("%w: the derived budget exceeds %d s; set budget_s or lower the items' bounds", schema,
                    kMaxCheckSeconds);
    }
  }
  // Toolchains are not compared with each other above, so a list of go twice shows up here, as
  // "build@go" derived twice.
  std::set<std::string> ids;
  for (const auto& id : CheckIDs(g)) {
    if (!ids.insert(id).second) return Errorf("%w: %q", ErrCheckGateDuplicateID(), id);
  }
  return Error();
}

Error validateCheckGates(std::string_view name, const std::vector<StageDef>& stages) {
  for (const StageDef& s : stages) {
    // Under `checks` this kind is refused in every stage, review included; the gates loop further
    // down exempts review.
    for (size_t c = 0; c < s.Checks.size(); ++c) {
      if (s.Checks[c].Kind == kCheckGateKind) {
        return Errorf("pipeline %q stage %q check %d: %w; it is a gate, so it goes in the review stage's gates", name,
                      s.Name, c, ErrCheckGateMisplaced());
      }
    }
    if (s.Name == "review") continue;
    for (size_t g = 0; g < s.Gates.size(); ++g) {
      if (s.Gates[g].Kind == kCheckGateKind) {
        return Errorf("pipeline %q stage %q gate %d: %w", name, s.Name, g, ErrCheckGateMisplaced());
      }
    }
  }
  // The count runs over all stages named review together, so two such stages with one gate each
  // are refused as well.
  std::vector<GateDef> gates = CheckGatesOnReview(stages);
  if (gates.size() > 1) return Errorf("pipeline %q: %w (%d)", name, ErrCheckGateMultiple(), gates.size());
  if (gates.size() == 1) {
    if (auto parsed = ParseCheckGate(gates[0]); !parsed) {
      return Errorf("pipeline %q stage %q: %w", name, "review", parsed.error());
    }
  }
  return Error();
}

// Keys that differ only in case give the same string: "kind" and "KIND" both become "KIND", since
// capitals have the smaller code points.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  while (!key.empty()) {
    base::DecodedRune r = base::DecodeRune(key);
    char32_t least = r.Rune;
    // SimpleFold steps round the orbit until it is back at the start: k, the Kelvin sign, K, then
    // k again, so K is kept. A character without case variants folds to itself and the loop body
    // does not run.
    for (char32_t c = base::SimpleFold(r.Rune); c != r.Rune; c = base::SimpleFold(c)) least = std::min(least, c);
    base::AppendRune(out, least);
    key.remove_prefix(r.Size);
  }
  return out;
}

}  // namespace zk::config
