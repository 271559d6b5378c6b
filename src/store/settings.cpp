// Fleet-wide settings: the key/value table and its typed readers.
#include "store/settings.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "store/secrets_internal.h"
#include "store/settings_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::EnrollProfile;

Result<std::optional<std::string>> getSetting(Store& s, const base::Context& ctx, std::string_view key) {
  // The database calls here take no context, so a cancelled one is noticed only by this check,
  // before the query starts.
  if (Error e = ctx.Err()) return Fail(Errorf("get setting %q: %w", key, e));
  auto row = db(s).QueryRow("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) {
    // A missing row is a success holding nullopt, so callers test twice: !got for a failed read,
    // then !*got for no row. A row holding an empty string is a value, not nullopt.
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<std::string>();
    return Fail(Errorf("get setting %q: %w", key, row.error()));
  }
  RowReader c(*row);
  auto value = c.Done(c.Text());
  if (!value) return Fail(Errorf("get setting %q: %w", key, value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<> setSetting(Store& s, const base::Context& ctx, std::string_view key, std::string_view value) {
  if (Error e = ctx.Err()) return Fail(Errorf("set setting %q: %w", key, e));
  // One upsert covers both first write and change, so there is no gap between a lookup and a
  // write; it relies on key being unique in the table.
  auto r = db(s).Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!r) return Fail(Errorf("set setting %q: %w", key, r.error()));
  return {};
}

// Spaces around the number are accepted and its range is not checked: " 5 " gives 5, while "0" and
// "-1" come back as they are.
int64_t MaxHeldClaims(Store& s, const base::Context& ctx) {
  auto got = getSetting(s, ctx, "max_held_claims");
  if (!got || !*got) return 3;
  auto n = base::Atoi(base::TrimSpace(**got));
  return n ? *n : 3;
}

// The match is exact: a stored "OFF" reads as "auto" with no error, and only a failed read fills
// the error.
base::WithError<std::string> FrontierMode(Store& s, const base::Context& ctx) {
  auto got = getSetting(s, ctx, "frontier_mode");
  if (!got) return {"auto", got.error()};
  if (const auto& v = *got; v && (*v == "off" || *v == "on" || *v == "auto")) return {*v, Error()};
  return {"auto", Error()};
}

Result<> SetFrontierMode(Store& s, const base::Context& ctx, std::string_view mode) {
  // An unknown mode has to be refused on writing, because FrontierMode would later read it as
  // "auto" without a word.
  if (mode != "off" && mode != "on" && mode != "auto")
    return Fail(Errorf("invalid frontier mode %q (want off|on|auto)", mode));
  return setSetting(s, ctx, "frontier_mode", mode);
}

// The setting's own row wins, and the enrolment profile decides only when that row is absent. A
// stored "0" therefore means zero seconds, not a fallback. The text is not trimmed, so "60 " is an
// error here although MaxHeldClaims would take it.
Result<std::chrono::seconds> WorkerStaleTTL(Store& s, const base::Context& ctx) {
  auto got = getSetting(s, ctx, "worker_stale_ttl_sec");
  if (!got) return Fail(got.error());
  if (*got) {
    auto n = base::Atoi(**got);
    if (!n) return Fail(Errorf("parse worker_stale_ttl_sec: %w", n.error()));
    return std::chrono::seconds(*n);
  }
  auto p = GetEnrollProfile(s, ctx);
  if (!p) return Fail(p.error());
  return std::chrono::seconds(p->EffectiveWorkerStaleTTLSec());
}

Result<> SetWorkerStaleTTL(Store& s, const base::Context& ctx, int64_t seconds) {
  return setSetting(s, ctx, "worker_stale_ttl_sec", std::to_string(seconds));
}

Result<std::string> LandTaskCapability(Store& s, const base::Context& ctx) {
  auto got = getSetting(s, ctx, "land_task_capability");
  if (!got) return Fail(got.error());
  // A missing row and a stored empty string look the same to the caller.
  return got->value_or("");
}

Result<> SetLandTaskCapability(Store& s, const base::Context& ctx, std::string_view capability) {
  return setSetting(s, ctx, "land_task_capability", capability);
}

Result<std::string> encodeEnrollProfile(const EnrollProfile& p) { return base::json::Marshal(p); }

Result<EnrollProfile> decodeEnrollProfile(std::string_view text) {
  // Decoding does not start from EnrollProfile::Default(), so fields absent from the JSON don't
  // get those defaults: {"capabilities":["a"]} reads with PollIntervalSec 0.
  EnrollProfile p;
  if (auto r = base::json::Unmarshal(text, p); !r) return Fail(r.error());
  return p;
}

Result<EnrollProfile> GetEnrollProfile(Store& s, const base::Context& ctx) {
  auto got = getSetting(s, ctx, "enroll_profile");
  if (!got) return Fail(Errorf("get enroll profile: %w", got.error()));
  if (!*got) return EnrollProfile::Default();
  auto p = decodeEnrollProfile(**got);
  if (!p) return Fail(Errorf("unmarshal enroll profile: %w", p.error()));
  if (p->FrontierEndpoints) {
    // Keys are opened in the returned profile only; the row stays sealed. A key that can't be
    // opened stays in its sealed form and raises no error.
    for (auto& ep : *p->FrontierEndpoints) ep.APIKey = decryptSecret(s, ep.APIKey);
  }
  return p;
}

Result<> SetEnrollProfile(Store& s, const base::Context& ctx, const EnrollProfile& profile) {
  // Sealing works on a copy, so the caller's profile keeps its plain keys. A failure to seal
  // returns before the write, leaving the stored profile as it was.
  EnrollProfile p = profile;
  if (p.FrontierEndpoints) {
    for (auto& ep : *p.FrontierEndpoints) {
      auto sealed = encryptSecret(s, ep.APIKey);
      if (!sealed) return Fail(sealed.error());
      ep.APIKey = *sealed;
    }
  }
  auto text = encodeEnrollProfile(p);
  if (!text) return Fail(Errorf("marshal enroll profile: %w", text.error()));
  if (auto r = setSetting(s, ctx, "enroll_profile", *text); !r)
    return Fail(Errorf("set enroll profile: %w", r.error()));
  return {};
}

// ---- fleet networks ----

namespace {

// The comma-separated items, trimmed, empty ones skipped.
std::vector<std::string> splitItems(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that the part after the last comma gets its turn. For "a,b"
  // start goes 0, 2, 4: the second round finds no comma, takes "b" up to the end at 3, and 4 stops
  // the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item = base::TrimSpace(text.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace

Result<LocalNetworkList> LocalNetworks(Store& s, const base::Context& ctx) {
  const char* key = "local_networks";
  auto got = getSetting(s, ctx, key);
  if (!got) return Fail(Errorf("read %s: %w", key, got.error()));
  std::vector<base::IPPrefix> out;
  // No row and a blank row both mean no networks. A lone "," gets past this test but yields no
  // items, so it gives no prefixes while Text keeps the comma.
  if (!*got || base::TrimSpace(**got).empty()) return LocalNetworkList{};
  for (const std::string& item : splitItems(**got)) {
    auto p = base::ParsePrefix(item, base::PrefixForm::PrefixOnly);
    // One bad item fails the whole list, so a caller never works with part of the fleet's
    // networks.
    if (!p) return Fail(Errorf("%s: %q is not a CIDR: %w", key, item, p.error()));
    // SetLocalNetworks refuses this as well; the test is repeated because a row can also be
    // written through setSetting, which checks nothing.
    if (p->Length() == 0)
      return Fail(
          Errorf("%s: %q covers every address, which would make --local-only a no-op; name the fleet's "
                 "own networks instead",
                 key, item));
    out.push_back(*p);
  }
  return LocalNetworkList{std::move(out), **got};
}

Result<> SetLocalNetworks(Store& s, const base::Context& ctx, std::string_view text) {
  // The items are checked first and the text is written only if all pass, so a refused call leaves
  // the old list in place. Blank text has no items and is stored as "", which empties the list.
  for (const std::string& item : splitItems(text)) {
    auto p = base::ParsePrefix(item, base::PrefixForm::PrefixOnly);
    if (!p) return Fail(Errorf("%q is not a CIDR (want e.g. 192.0.2.0/24): %w", item, p.error()));
    if (p->Length() == 0)
      return Fail(
          Errorf("%q covers every address, which would make --local-only a no-op; name the fleet's own "
                 "networks, or turn the policy off with `zelto policy rm`",
                 item));
  }
  // Only the outer spaces are trimmed; those between the items stay and are skipped again on
  // reading.
  return setSetting(s, ctx, "local_networks", base::TrimSpace(text));
}

}  // namespace zk::store
