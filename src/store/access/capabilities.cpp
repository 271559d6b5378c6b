// The capability vocabulary, the grant check at registration, the role ranks,
// the caller slot of a request, and the measured model capability scores.
#include "store/access/capabilities.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "store/access/capabilities_internal.h"
#include "store/store_internal.h"
#include "store/vocab_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Contains;
using wire::ModelCapability;
using wire::Principal;
using wire::StrList;

namespace {
// A bare "image-model:" with no name after it matches too, because only the prefix is ever tested.
constexpr std::string_view kImageModelPrefix = "image-model:";
}  // namespace

ZK_FIXED_ERROR(ErrUnknownCapability, "unknown capability")

Result<> ValidateCapabilities(const StrList& caps) {
  const auto& known = knownCapabilities();
  const auto& retired = retiredCapabilities();
  for (const auto& raw : caps) {
    std::string c = base::TrimSpace(raw);
    if (c.empty() || c.starts_with(kImageModelPrefix)) continue;
    // Looked up before the vocabulary so that a retired name gets an error naming its replacement.
    // That error does not wrap ErrUnknownCapability, so base::Is tells the two refusals apart. The
    // first bad entry in list order decides: {"can-fly", "can-code"} reports can-fly.
    if (auto it = retired.find(c); it != retired.end()) {
      return Fail(Errorf("capability %q was retired; use %q instead", c, it->second));
    }
    if (!Contains(known, c)) {
      return Fail(Errorf("%w: %q", ErrUnknownCapability(), c));
    }
  }
  return {};
}

bool IsPrivilegedCapability(std::string_view cap) {
  std::string c = base::TrimSpace(cap);
  if (c.starts_with(kImageModelPrefix)) return false;
  return Contains(privilegedCapabilities(), c);
}

// Caps is joined with ", " for the sentence but with "," in the suggested command, where a blank
// would split the list into several shell arguments.
std::string CapabilityGrantRefusal::Message() const {
  bool one = Caps.size() == 1;
  return base::Sprintf(
      "refusing to register privileged capabilit%s %s: %s granted to a TOKEN by an admin and never requested at "
      "registration (caller %q, role %q). An admin can grant %s with: zelto token create --role %s --caps %s",
      one ? "y" : "ies", base::JoinStrings(Caps, ", "), one ? "it is" : "they are", Caller, Role, one ? "it" : "them",
      Role, base::JoinStrings(Caps, ","));
}

// Only privileged names are looked at here. Any other name passes, even one outside the
// vocabulary.
Result<> CheckCapabilityGrant(const base::Context& ctx, const StrList& requested) {
  const Principal* p = PrincipalOf(ctx);
  if (p == nullptr || wire::RoleAtLeast(p->Role, "admin")) return {};
  StrList granted;
  // Grants are stored as they were typed, so they are trimmed before comparing: a token holding "
  // can-review " covers a request for "can-review".
  for (const auto& c : p->Caps) granted.push_back(base::TrimSpace(c));
  StrList refused;
  for (const auto& raw : requested) {
    if (!IsPrivilegedCapability(raw)) continue;
    std::string c = base::TrimSpace(raw);
    if (Contains(granted, c) || Contains(refused, c)) continue;
    refused.push_back(c);
  }
  if (refused.empty()) return {};
  // Sorted so that the message does not depend on the order of the request: {"is-lead",
  // "can-land", "can-land "} is refused as can-land, is-lead.
  std::sort(refused.begin(), refused.end());
  return Fail(base::MakeError<CapabilityGrantRefusal>(std::move(refused), p->Name, p->Role));
}

std::string SessionKindRefusal::Message() const {
  return base::Sprintf(
      "refusing to create worker %q as a session seat: token %s (%q, role %q) is not marked session-capable. A "
      "session seat is recorded once, at its first registration, and only under a token an admin marked: zelto "
      "token set-session %s on",
      Worker, TokenID, Caller, Role, TokenID);
}

Result<> CheckSessionKindGrant(const base::Context& ctx, std::string_view worker_name) {
  const Principal* p = PrincipalOf(ctx);
  // Three callers pass: none at all, an administrator, and a token whose session mark is set,
  // which SetTokenSession can change later.
  if (p == nullptr || wire::RoleAtLeast(p->Role, "admin") || p->Session) return {};
  return Fail(base::MakeError<SessionKindRefusal>(std::string(worker_name), p->ID, p->Name, p->Role));
}

Result<> checkRole(std::string_view role) {
  // RoleRank gives 0 for a role it does not know, so valid roles rank from 1 up.
  if (wire::RoleRank(role) == 0) return Fail(Errorf("invalid role %q (want user|runner|admin)", role));
  return {};
}

base::Context WithPrincipal(const base::Context& ctx, const Principal& p) { return base::WithValue(ctx, p); }

const Principal* PrincipalOf(const base::Context& ctx) { return ctx.Value<Principal>(); }

// ---- model capability scores ----

Result<> SetModelCapability(Store& s, const base::Context&, std::string_view model, double score) {
  if (model.empty()) return Fail(base::NewError("model is required"));
  // One row per model: a second score replaces the first together with its time. The score is
  // stored without a range check, so 1.7 is accepted.
  auto r = db(s).Exec(
      "INSERT INTO model_capability (model, score, updated) VALUES (?, ?, ?) "
      "ON CONFLICT(model) DO UPDATE SET score = excluded.score, updated = excluded.updated",
      {model, score, unixNow(s)});
  if (!r) return Fail(Errorf("set model capability: %w", r.error()));
  return {};
}

// A stored score of 0, a missing model and a failed read look the same to the caller. Use
// ListModelCapability where the difference matters.
double ModelCapabilityScore(Store& s, const base::Context&, std::string_view model) {
  auto row = db(s).QueryRow("SELECT score FROM model_capability WHERE model = ?", {model});
  if (!row) return 0;
  RowReader c(*row);
  auto score = c.Done(c.Real());
  return score ? *score : 0;
}

Result<std::vector<ModelCapability>> ListModelCapability(Store& s, const base::Context&) {
  auto rows = db(s).Query("SELECT model, score, updated FROM model_capability ORDER BY score DESC");
  if (!rows) return Fail(Errorf("list model capability: %w", rows.error()));
  std::vector<ModelCapability> out;
  for (const auto& row : *rows) {
    RowReader c(row);
    ModelCapability m{c.Text(), c.Real(), c.Int()};
    // One unreadable row fails the whole listing, so a caller never takes a partial list for a
    // full one.
    if (auto r = c.Done(); !r) return Fail(Errorf("list model capability: %w", r.error()));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zk::store
