// Spend: ledger rows, cost reports, budgets and account-wide spend pools.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire/common.h"

namespace zk::wire {

struct LedgerEntry {
  int64_t ID = 0;
  std::string TaskID;
  std::string EndpointID;
  std::string Stage;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  std::string Model;
  double Cost = 0;
  double FrontierEquivCost = 0;
  int64_t Ts = 0;
  std::optional<bool> Local;  // unset: the writer did not say
};

template <class Io>
void JSONFields(Io& io, LedgerEntry& l) {
  io.Field("id", l.ID);
  io.Field("taskId", l.TaskID);
  io.Field("endpointId", l.EndpointID);
  io.Field("stage", l.Stage);
  io.Field("tokensIn", l.TokensIn);
  io.Field("tokensOut", l.TokensOut);
  io.Field("cacheReadTokens", l.CacheReadTokens);
  io.Field("cacheWriteTokens", l.CacheWriteTokens);
  io.Field("model", l.Model);
  io.Field("cost", l.Cost);
  io.Field("frontierEquivCost", l.FrontierEquivCost);
  io.Field("ts", l.Ts);
  io.Field("local", l.Local, json::OmitEmpty);
}

// What tokens would have cost at frontier reference rates (USD per million
// tokens): 90 % of the input taken as cache reads at a tenth of the input
// rate, the rest of it and the output at full rate. The uncached share is
// the double 1 - 0.9 (0.09999999999999998), not 0.1: the figures booked so
// far were computed so.
double FrontierEquivCost(int64_t tokens_in, int64_t tokens_out, double in_rate, double out_rate);

// The most one ledger row books. A row is one stage's run; a billion tokens
// is a thousand calls at the largest context any model offers, and keeps
// any number of rows a database can hold far from overflowing a sum.
inline constexpr int64_t kMaxLedgerTokens = 1'000'000'000;
// A billion tokens at the dearest model's rate (75 USD a million) is 75,000
// USD; a million bounds every honest row and keeps sums finite.
inline constexpr double kMaxLedgerCost = 1'000'000;

// A ledger row a caller posts books spend: none of its counts and costs may
// be negative (or NaN), or a pool's spend would go down, nor beyond the
// bounds above, or it would swamp every total.
Result<> ValidateLedgerSpend(const LedgerEntry& e);
// Brings a row's counts and costs within [0, bound] (a cost that is not a
// finite number becomes the bound, NaN 0); true when anything changed. For
// usage reported by an upstream, booked as the bound, and rows read back.
bool ClampLedgerSpend(LedgerEntry& e);
// a + b for token counts, stopping at the largest count instead of wrapping.
int64_t AddTokenCounts(int64_t a, int64_t b);

struct DayCost {
  std::string Day;  // UTC date, YYYY-MM-DD
  double Avoided = 0;
  double Spent = 0;
};

template <class Io>
void JSONFields(Io& io, DayCost& d) {
  io.Field("day", d.Day);
  io.Field("avoided", d.Avoided);
  io.Field("spent", d.Spent);
}

// The coordinator's frontier setting.
struct FrontierInfo {
  std::string Mode;
};

template <class Io>
void JSONFields(Io& io, FrontierInfo& f) {
  io.Field("mode", f.Mode);
}

struct CostSummary {
  double FrontierAvoided = 0;
  double FrontierSpent = 0;
  std::optional<std::vector<DayCost>> ByDay;  // null when no day has rows
};

template <class Io>
void JSONFields(Io& io, CostSummary& c) {
  io.Field("frontierAvoided", c.FrontierAvoided);
  io.Field("frontierSpent", c.FrontierSpent);
  io.Field("byDay", c.ByDay);
}

// The filter of LedgerRuns; empty or non-positive fields do not filter.
struct RunsQueryParams {
  std::string Project;
  std::string TaskID;
  int64_t Since = 0;
};

// One ledger row with its task's project and current status.
struct RunRow {
  int64_t ID = 0;
  std::string TaskID;
  std::string Stage;
  std::string EndpointID;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double Cost = 0;
  double FrontierEquivCost = 0;
  int64_t Ts = 0;
  std::string Project;
  std::string Outcome;
};

template <class Io>
void JSONFields(Io& io, RunRow& r) {
  io.Field("id", r.ID);
  io.Field("taskId", r.TaskID);
  io.Field("stage", r.Stage);
  io.Field("endpointId", r.EndpointID);
  io.Field("tokensIn", r.TokensIn);
  io.Field("tokensOut", r.TokensOut);
  io.Field("cost", r.Cost);
  io.Field("frontierEquivCost", r.FrontierEquivCost);
  io.Field("ts", r.Ts);
  io.Field("project", r.Project);
  io.Field("outcome", r.Outcome);
}

// A project's monthly budget in one spend pool.
struct Budget {
  std::string Project;
  std::string Pool;         // "subscription" or "api_credit"
  double MonthlyLimit = 0;  // US dollars; 0 or less: no limit
  int64_t AlertPct = 0;
  bool HardStop = false;
};

template <class Io>
void JSONFields(Io& io, Budget& b) {
  io.Field("project", b.Project);
  io.Field("pool", b.Pool);
  io.Field("monthlyLimit", b.MonthlyLimit);
  io.Field("alertPct", b.AlertPct);
  io.Field("hardStop", b.HardStop);
}

// The spend of one pool in one window [From, To).
struct PoolSpendSummary {
  std::string Pool;
  std::string Project;  // "" for every project
  int64_t From = 0;
  int64_t To = 0;
  double Spent = 0;
  double Unattributed = 0;
  int64_t Rows = 0;
  int64_t UnattributedRows = 0;
};

template <class Io>
void JSONFields(Io& io, PoolSpendSummary& s) {
  io.Field("pool", s.Pool);
  io.Field("project", s.Project, json::OmitEmpty);
  io.Field("from", s.From);
  io.Field("to", s.To);
  io.Field("spent", s.Spent);
  io.Field("unattributed", s.Unattributed);
  io.Field("rows", s.Rows);
  io.Field("unattributedRows", s.UnattributedRows);
}

// An account-wide spend pool.
struct BudgetPool {
  std::string Pool;
  double Cap = 0;
  std::string Unit;        // "usd" or "proxy_usd_at_list"
  std::string WindowKind;  // "weekly" or "billing_cycle"
  int64_t Anchor = 0;      // Unix seconds; its UTC day of month phases a billing cycle
  bool HardStop = false;
  int64_t AlertPct = 0;
  std::optional<PoolSpendSummary> Spend;  // never stored; attached by the API
};

template <class Io>
void JSONFields(Io& io, BudgetPool& p) {
  io.Field("pool", p.Pool);
  io.Field("cap", p.Cap);
  io.Field("unit", p.Unit);
  io.Field("windowKind", p.WindowKind);
  io.Field("anchor", p.Anchor);
  io.Field("hardStop", p.HardStop);
  io.Field("alertPct", p.AlertPct);
  io.Field("spend", p.Spend, json::OmitEmpty);
}

// The window [start, end) of a pool that contains now: a week from Sunday
// 01:00 New York wall-clock time, or a UTC billing cycle phased by the
// anchor's day of month.
Result<std::pair<std::chrono::sys_seconds, std::chrono::sys_seconds>> PoolWindow(
    const BudgetPool& pool, std::chrono::system_clock::time_point now);

// The spend of [From, To) split by the pool each ledger row bills to. From
// and To are Unix seconds, written as RFC 3339 text at the offsets (seconds
// east of UTC) and with the fractions the caller named them in.
struct PoolAttributionReport {
  int64_t From = 0;
  int64_t To = 0;
  int32_t FromOffset = 0;
  int32_t ToOffset = 0;
  int64_t FromNanos = 0;
  int64_t ToNanos = 0;
  std::map<std::string, double> ByPool;
  std::map<std::string, int64_t> RowsByPool;
  double UnattributedUSD = 0;
  int64_t UnattributedRows = 0;
  double ResidueUSD = 0;
  int64_t ResidueRows = 0;
  std::optional<StrList> NullPoolEndpoints;  // null when every endpoint has a pool
};

void WriteJSON(json::ObjectWriter& w, const PoolAttributionReport& r);
// From and To must be RFC 3339 texts.
void ReadJSON(json::ObjectReader& r, PoolAttributionReport& out);

// Decode errors of the bodies below name each record as the side that reads
// it always has.

// The budget pools as GET /budget/pool answers them.
struct BudgetPools {
  std::vector<BudgetPool> Pools;
};

template <class Io>
void JSONFields(Io& io, BudgetPools& b) {
  io.Field("pools", b.Pools);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const BudgetPools*) { return "cli.(anonymous namespace).budgetPoolsResponse"; }

// An endpoint's budget pool: the body that sets it and the answer, whose
// pool is null once cleared.
struct EndpointPool {
  std::string EndpointID;
  std::optional<std::string> Pool;
};

template <class Io>
void JSONFields(Io& io, EndpointPool& e) {
  io.Field("endpointId", e.EndpointID);
  io.Field("pool", e.Pool);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const EndpointPool*) { return "api.(anonymous namespace).endpointPoolRequest"; }

// A model's budget pool: the body that sets it and the answer.
struct ModelPool {
  std::string Model;
  std::string Pool;
};

template <class Io>
void JSONFields(Io& io, ModelPool& m) {
  io.Field("model", m.Model);
  io.Field("pool", m.Pool);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const ModelPool*) { return "api.(anonymous namespace).modelPoolRequest"; }

}  // namespace zk::wire
