/*
 * Implements the checks and defaults for model endpoints, runner enrolment and worker seats. The
 * validators return an empty success or an error that wraps a fixed sentinel, so callers can
 * recognise the kind of refusal while the message carries the offending value. Nothing here keeps
 * mutable state: the size pattern and the gated key list are built once, on first use, and then
 * only read.
 */
#include "wire/fleet.h"

#include <re2/re2.h>

#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"

namespace zk::wire {

using base::Errorf;
using base::Fail;

namespace {

// The parameter count in billions inside a model name ("qwen3:235b-a22b");
// the leftmost match counts.
const RE2& modelSizePattern() {
  static const RE2 re("(\\d+)b");
  return re;
}

}  // namespace

// ---- endpoints and their rates ----

bool Endpoint::Priced() const { return CostInPerMtok.has_value() && CostOutPerMtok.has_value(); }

// Priced comes first because reading an absent rate through * is undefined; an unpriced endpoint
// is therefore not free.
bool Endpoint::RecordedFree() const { return Priced() && *CostInPerMtok == 0 && *CostOutPerMtok == 0; }

ZK_FIXED_ERROR(ErrInvalidRate, "endpoint rate is negative or not a finite number")

Result<> ValidateRates(const Endpoint& e) {
  auto check = [](const char* key, const std::optional<double>& rate) -> Result<> {
    if (!rate) return {};
    double v = *rate;
    // Written as !(v >= 0) rather than v < 0 so that NaN, which fails every ordering comparison,
    // is refused too.
    if (!(v >= 0) || std::isinf(v)) {
      return Fail(Errorf("%w: %s = %v (omit it for an unpriced endpoint, 0 for a free one)", ErrInvalidRate(), key, v));
    }
    return {};
  };
  if (auto r = check("costInPerMtok", e.CostInPerMtok); !r) return r;
  return check("costOutPerMtok", e.CostOutPerMtok);
}

ZK_FIXED_ERROR(ErrInvalidEndpointAddress, "invalid endpoint address")

Result<> ValidateEndpointAddress(std::string_view address) {
  if (address.empty()) return {};
  auto refuse = [&](std::string_view why) {
    return Fail(
        Errorf("%w %q: %s (want scheme://host:port with an optional path)", ErrInvalidEndpointAddress(), address, why));
  };
  // Searched in the raw text, so even a bare trailing "?" or "#" is refused.
  if (address.find_first_of("?#") != std::string_view::npos) return refuse("a query or fragment");
  auto u = base::ParseURL(address);
  if (!u) return refuse(u.error().Message());
  // Having a scheme is not enough: "http:/host" lacks "://" right after it and is refused.
  if (u->Scheme.empty() || !u->Opaque.empty() || !address.substr(u->Scheme.size()).starts_with("://")) {
    return refuse("no scheme://");
  }
  if (u->User) return refuse("user information");
  if (u->Hostname().empty()) return refuse("no host");
  if (const std::string port = u->Port(); !port.empty()) {
    auto n = base::Atoi(port);
    if (!n || *n < 1 || *n > 65535) return refuse("port out of range");
  } else if (u->Host.ends_with(':')) {
    // Port() is empty both for "host" and for "host:"; the trailing colon tells them apart.
    return refuse("an empty port");
  }
  return {};
}

int64_t TierForModel(std::string_view model) {
  if (base::TrimSpace(model).empty()) return 0;
  std::string name = base::ToLower(model);
  // Family names are tried before the size, so a name holding both gets 90 whatever its parameter
  // count.
  for (const char* big : {"opus", "sonnet", "gpt-4", "gpt-5", "gemini", "grok"}) {
    if (name.find(big) != std::string::npos) return 90;
  }
  std::string digits;
  if (!RE2::PartialMatch(name, modelSizePattern(), &digits)) return 0;
  auto n = base::Atoi(digits);
  // A digit run that does not convert, such as one too large for an integer, counts as no match.
  if (!n) return 0;
  // Upper bounds are exclusive: 7b gives 20, 10b gives 45, 40b gives 60, and 235b passes every
  // bound and gives 70.
  if (*n < 10) return 20;
  if (*n < 40) return 45;
  if (*n < 80) return 60;
  return 70;
}

// ---- enrolment ----

int64_t EnrollProfile::EffectiveWorkerStaleTTLSec() const { return WorkerStaleTTLSec > 0 ? WorkerStaleTTLSec : 300; }

EnrollProfile EnrollProfile::Default() {
  EnrollProfile p;
  p.Capabilities = {"can-execute"};
  p.FrontierRefInPerMtok = 3;
  p.FrontierRefOutPerMtok = 15;
  p.PollIntervalSec = 3;
  p.HeartbeatIntervalSec = 30;
  p.WorkerStaleTTLSec = 300;
  return p;
}

// ---- worker seats ----

ZK_FIXED_ERROR(ErrWorkerNameRequired, "a worker name is required")

ZK_FIXED_ERROR(ErrWorkerNameMismatch, "worker name mismatch: this worker id does not belong to your session")

Result<> ValidateWorkerName(std::string_view name) {
  // Trimming serves the test only; a name with outer blanks passes and is not altered here.
  if (!base::TrimSpace(name).empty()) return {};
  return Fail(Errorf(
      "%w: got %q. A seat is identified by its name -- registration resolves an existing seat by exact name, "
      "messages route by it, and `zelto workers` lists by it -- so a blank one is a row nothing can address. Set "
      "`name` in the runner config, or pass --name to `zelto session register`",
      ErrWorkerNameRequired(), name));
}

const StrList& GatedMetadataKeys() {
  static const StrList keys = {"role", "kind"};
  return keys;
}

JSONMap NormalizeGatedMetadata(const JSONMap& metadata) {
  JSONMap out = metadata;
  for (const auto& key : GatedMetadataKeys()) {
    // Looked up with find because indexing could add a missing key; an absent gated key stays
    // absent.
    if (auto it = out.find(key); it != out.end()) it->second = base::TrimSpace(it->second);
  }
  return out;
}

std::string GatedMetadataRefusal::Message() const {
  return "changing " + base::JoinStrings(Fields, ", ") + " on a registered worker requires an admin token";
}

}  // namespace zk::wire
