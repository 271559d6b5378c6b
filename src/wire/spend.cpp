/*
 * Computes, checks and bounds the figures of ledger rows, and converts a pool attribution report
 * to and from JSON. ValidateLedgerSpend and ClampLedgerSpend apply the same limits in two ways:
 * the first refuses a row and leaves it untouched, the second changes it in place, after which it
 * passes the first. The report functions pair up by key, with its time bounds travelling as RFC
 * 3339 text and held as Unix seconds.
 */
#include "wire/spend.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace zk::wire {

double FrontierEquivCost(int64_t tokens_in, int64_t tokens_out, double in_rate, double out_rate) {
  constexpr double kCachedShare = 0.9;
  constexpr double kCacheReadFactor = 0.1;
  const double uncached = 1 - kCachedShare;
  const double in = static_cast<double>(tokens_in);
  const double out = static_cast<double>(tokens_out);
  // A million tokens in and half a million out at rates 3 and 15 give 0.3 + 0.27 + 7.5 = 8.07.
  // Regrouping the factors can change the last bits of the result.
  return uncached * in / 1e6 * in_rate + kCacheReadFactor * (kCachedShare * in / 1e6 * in_rate) + out / 1e6 * out_rate;
}

Result<> ValidateLedgerSpend(const LedgerEntry& e) {
  // The order here decides which field is named when several are out of bounds, as the first
  // failure returns.
  const std::pair<const char*, int64_t> counts[] = {{"tokensIn", e.TokensIn},
                                                    {"tokensOut", e.TokensOut},
                                                    {"cacheReadTokens", e.CacheReadTokens},
                                                    {"cacheWriteTokens", e.CacheWriteTokens}};
  for (const auto& [key, n] : counts) {
    if (n < 0) return Fail(base::Errorf("negative %s: %d", key, n));
    if (n > kMaxLedgerTokens)
      return Fail(base::Errorf("%s %d is more than one ledger row may book (%d)", key, n, kMaxLedgerTokens));
  }
  const std::pair<const char*, double> costs[] = {{"cost", e.Cost}, {"frontierEquivCost", e.FrontierEquivCost}};
  for (const auto& [key, v] : costs) {
    // Written as a negated comparison because NaN compares false with everything: v < 0 would let
    // it through.
    if (!(v >= 0)) return Fail(base::Errorf("negative %s: %v", key, v));
    if (!(v <= kMaxLedgerCost))
      return Fail(base::Errorf("%s %v is more than one ledger row may book (%v USD)", key, v, kMaxLedgerCost));
  }
  return {};
}

bool ClampLedgerSpend(LedgerEntry& e) {
  bool changed = false;
  for (int64_t* n : {&e.TokensIn, &e.TokensOut, &e.CacheReadTokens, &e.CacheWriteTokens}) {
    const int64_t v = std::clamp<int64_t>(*n, 0, kMaxLedgerTokens);
    changed = changed || v != *n;
    *n = v;
  }
  for (double* c : {&e.Cost, &e.FrontierEquivCost}) {
    // NaN is handled first, since std::clamp would hand it back unchanged; infinities do clamp, to
    // 0 or the bound.
    const double v = std::isnan(*c) ? 0 : std::clamp(*c, 0.0, kMaxLedgerCost);
    changed = changed || !(v == *c);  // true for NaN too
    *c = v;
  }
  return changed;
}

int64_t AddTokenCounts(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can only overflow when both terms have the same sign, so the sign of b alone tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

namespace {

// A time written as RFC 3339 text, read as Unix seconds.
struct rfc3339Seconds {
  int64_t Unix = 0;
};

Result<> ReadJSONValue(const json::Value& v, rfc3339Seconds& t, json::ReadContext& ctx) {
  if (v.Kind != json::Kind::String) return Fail(ctx.Mismatch(v, "time.Time"));
  auto unix = base::ParseRFC3339(v.Text);
  if (!unix) return Fail(unix.error());
  t.Unix = *unix;
  return {};
}

}  // namespace

void WriteJSON(json::ObjectWriter& w, const PoolAttributionReport& r) {
  w.Field("from", base::FormatRFC3339Zoned({r.From, r.FromNanos, r.FromOffset}, true));
  w.Field("to", base::FormatRFC3339Zoned({r.To, r.ToNanos, r.ToOffset}, true));
  w.Field("byPool", r.ByPool);
  w.Field("rowsByPool", r.RowsByPool);
  w.Field("unattributedUsd", r.UnattributedUSD);
  w.Field("unattributedRows", r.UnattributedRows);
  w.Field("residueUsd", r.ResidueUSD);
  w.Field("residueRows", r.ResidueRows);
  w.Field("nullPoolEndpoints", r.NullPoolEndpoints);
}

void ReadJSON(json::ObjectReader& r, PoolAttributionReport& out) {
  // The holders start from the current bounds, so copying them back keeps a bound that no key has
  // replaced. The offset and nanosecond fields of out are not set here.
  rfc3339Seconds from{out.From}, to{out.To};
  r.Field("from", from);
  r.Field("to", to);
  out.From = from.Unix;
  out.To = to.Unix;
  r.Field("byPool", out.ByPool);
  r.Field("rowsByPool", out.RowsByPool);
  r.Field("unattributedUsd", out.UnattributedUSD);
  r.Field("unattributedRows", out.UnattributedRows);
  r.Field("residueUsd", out.ResidueUSD);
  r.Field("residueRows", out.ResidueRows);
  r.Field("nullPoolEndpoints", out.NullPoolEndpoints);
}

}  // namespace zk::wire
