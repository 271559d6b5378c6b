/*
 * Converts list and map columns to and from JSON text, and answers small questions about tasks,
 * endpoint rates and enroll settings. Encoding and decoding failures come back as errors that wrap
 * the JSON layer's own and name the type involved. No function here changes its arguments or the
 * record it is called on.
 */
#include "store/records.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

bool Contains(const StrList& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Result<std::string> EncodeStrList(const StrList& list) {
  if (list.empty()) return std::string("[]");
  auto r = base::json::Marshal(list);
  if (!r) return Fail(Errorf("marshal StrList: %w", r.error()));
  return r;
}

Result<std::string> EncodeJSONMap(const JSONMap& map) {
  if (map.empty()) return std::string("{}");
  auto r = base::json::Marshal(map);
  if (!r) return Fail(Errorf("marshal JSONMap: %w", r.error()));
  return r;
}

Result<StrList> DecodeStrList(std::string_view text) {
  StrList out;
  // Empty text is not valid JSON, so it must return before the parser sees it.
  if (text.empty()) return out;
  if (auto r = base::json::Unmarshal(text, out); !r) return Fail(Errorf("unmarshal StrList: %w", r.error()));
  return out;
}

Result<JSONMap> DecodeJSONMap(std::string_view text) {
  JSONMap out;
  if (text.empty()) return out;
  if (auto r = base::json::Unmarshal(text, out); !r) return Fail(Errorf("unmarshal JSONMap: %w", r.error()));
  return out;
}

bool Task::IsExecuteRow() const { return Type == "execute" || Contains(RequiredCaps, "can-execute"); }

// One rate alone does not count: input 3 with no output rate is unpriced.
bool Endpoint::Priced() const { return CostInPerMtok.has_value() && CostOutPerMtok.has_value(); }

// Priced() must come first, since it guards both dereferences.
bool Endpoint::RecordedFree() const { return Priced() && *CostInPerMtok == 0 && *CostOutPerMtok == 0; }

const Error& ErrInvalidRate() {
  static const Error e = base::NewError("endpoint rate is negative or not a finite number");
  return e;
}

Result<> validateRates(const Endpoint& e) {
  auto check = [](const char* key, const std::optional<double>& rate) -> Result<> {
    if (!rate) return {};
    double v = *rate;
    // NaN fails every comparison, so !(v >= 0) catches it along with -1, where v < 0 would let it
    // through; isinf then stops positive infinity.
    if (!(v >= 0) || std::isinf(v)) {
      return Fail(Errorf("%w: %s = %v (omit it for an unpriced endpoint, 0 for a free one)", ErrInvalidRate(), key,
                         v));
    }
    return {};
  };
  if (auto r = check("costInPerMtok", e.CostInPerMtok); !r) return r;
  return check("costOutPerMtok", e.CostOutPerMtok);
}

int64_t EnrollProfile::EffectiveWorkerStaleTTLSec() const { return WorkerStaleTTLSec > 0 ? WorkerStaleTTLSec : 300; }

EnrollProfile EnrollProfile::Default() {
  EnrollProfile p;
  p.Capabilities = {"can-execute"};
  p.FrontierRefInPerMtok = 3;
  p.FrontierRefOutPerMtok = 15;
  p.PollIntervalSec = 3;
  p.HeartbeatIntervalSec = 30;
  // Spans ten 30-second heartbeats, and matches the fallback in EffectiveWorkerStaleTTLSec.
  p.WorkerStaleTTLSec = 300;
  return p;
}

}  // namespace zk::store
