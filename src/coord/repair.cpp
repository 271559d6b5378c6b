// The gate in front of the store's stranded-ref repair: a replacement the
// reactor would refuse again, or one asserting a value no gate can read,
// never reaches the record.
#include "base/format.h"
#include "coord/reactor_internal.h"
#include "store/tasks/retry.h"
#include "wire/resultref.h"

namespace zk::coord {

using base::Errorf;

namespace {

constexpr size_t kJunkHeaderCap = 160;

}  // namespace

// Looks at the three boolean keys alone and returns the first whose value is not exactly true or
// false. A ref with a newline is judged by its header, whatever its length; a one-line ref is
// first cut to 160 bytes, so tokens beyond that are not examined.
std::optional<junkValue> firstJunkValue(std::string_view ref) {
  std::string header;
  if (ref.find('\n') == std::string_view::npos && ref.size() > kJunkHeaderCap) {
    header = std::string(ref.substr(0, kJunkHeaderCap)) + "\u2026";
  } else {
    header = std::string(wire::ResultRefHeader(ref));
  }
  for (std::string_view tok : wire::HeaderTokens(header)) {
    size_t eq = tok.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first equals sign, so passed=true=x has the value true=x and counts as
    // junk.
    std::string_view key = tok.substr(0, eq), value = tok.substr(eq + 1);
    if (key != "passed" && key != "committed" && key != "already-landed") continue;
    // The views point into the local header, so key and value are copied before it goes away.
    if (value != "true" && value != "false") return junkValue{std::string(key), std::string(value)};
  }
  return std::nullopt;
}

base::Result<> RepairStrandedRef(const base::Context& ctx, store::Store& st, std::string_view task_id,
                                 std::string_view new_ref, std::string_view by, std::string_view reason) {
  // An already-landed ref may name no branch and still pass, when errAlreadyLandedNoReview is the
  // error it gives, as already-landed=true pr=42 does.
  if (auto branch = reviewableBranch(new_ref); !branch && !base::Is(branch.error(), errAlreadyLandedNoReview())) {
    return base::Fail(
        Errorf("refusing to repair %s with a ref the reactor would also refuse: %w\n"
               "  the replacement must name a branch with committed=/passed=, or say already-landed=true\n"
               "  repairing with an unparseable ref would strand the pipeline again on the next tick",
               task_id, branch.error()));
  }
  if (auto junk = firstJunkValue(new_ref)) {
    return base::Fail(
        Errorf("refusing to repair %s: %s=%q is not a value the reactor can read\n"
               "  it would be treated exactly like an ABSENT key at every gate, so the repair\n"
               "  would assert something the record cannot support\n"
               "  use %s=true or %s=false, or leave the key out entirely",
               task_id, junk->key, junk->value, junk->key, junk->key));
  }
  // The store's error is passed on without added text, so callers can still match it with
  // base::Is.
  if (auto repaired = store::RepairStrandedResultRef(st, ctx, task_id, new_ref, by, reason); !repaired)
    return base::Fail(repaired.error());
  return {};
}

}  // namespace zk::coord
