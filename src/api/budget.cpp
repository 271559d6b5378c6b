// Budgets and spend pools. The spend figures are best effort: a window or
// a spend that cannot be had is logged and left out, never guessed.
#include <chrono>
#include <optional>

#include "api/budget_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/json.h"
#include "base/log.h"
#include "store/spend/budgets.h"
#include "store/store.h"
#include "wire/spend.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::BudgetPool;
using zk::wire::PoolSpendSummary;

namespace {

// Set, get and delete all pass through here, so a request naming no project reaches the same row
// in each.
std::string budgetProject(std::string project) { return project.empty() ? "default" : project; }

std::chrono::sys_seconds sysSeconds(int64_t unix) { return std::chrono::sys_seconds(std::chrono::seconds(unix)); }

int64_t unixOf(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

// A limit of zero or less gives 0 instead of a division by zero. The result is not capped: 30 of
// 120 is 25, and 180 of 120 is 150.
double pctOf(double spent, double limit) { return limit > 0 ? spent / limit * 100 : 0; }

// The pool's spend in its current window over every project; none when the
// figure cannot be had (logged).
std::optional<PoolSpendSummary> poolSpendNow(zk::store::Store& st, const base::Context& ctx, const BudgetPool& p) {
  // Checked before the window is worked out, so a pool in another unit logs this one reason and
  // costs no store read.
  if (p.Unit != "usd") {
    base::Logf(
        "budget pool %q: unit %q is a DERIVED figure (#543 slice 7), never a ledger sum, so no spend is reported",
        p.Pool, p.Unit);
    return std::nullopt;
  }
  auto window = zk::wire::PoolWindow(p, st.Now());
  if (!window) {
    base::Logf("budget pool %q: no current window, so no spend figure (%v)", p.Pool, window.error());
    return std::nullopt;
  }
  const int64_t from = unixOf(window->first), to = unixOf(window->second);
  // The empty project asks for the spend of all projects together; getBudget passes a project name
  // to the same call.
  auto spend = zk::store::PoolSpendForWindow(st, ctx, p.Pool, "", from, to);
  // An unreadable spend is not passed on as an error, so one pool's failure does not cost the
  // caller the other pools or this one's cap.
  if (!spend) {
    base::Logf("budget pool %q: spend for [%s, %s) could not be read (%v); serving the cap with no figure", p.Pool,
               base::FormatRFC3339(from), base::FormatRFC3339(to), spend.error());
    return std::nullopt;
  }
  return *spend;
}

// Checks the shape only: 2024-13-45 passes, and the month and day are left to ParseRFC3339Zoned.
// The length test must come first, as it keeps every index below in range.
bool isDate(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

std::string boundText(const base::ZonedTime& t) { return base::FormatRFC3339Zoned(t); }

// The attribution window from the query's bounds.
base::Result<std::pair<base::ZonedTime, base::ZonedTime>> attributionWindow(zk::store::Store& st,
                                                                            const base::Context& ctx,
                                                                            std::string_view from,
                                                                            std::string_view to) {
  // With no bounds given, the window is the current one of the api_credit pool. A failed read, a
  // pool that is not set and a pool without a current window each end in an error, since there is
  // no other window to fall back on.
  if (from.empty() && to.empty()) {
    auto pool = zk::store::GetBudgetPool(st, ctx, "api_credit");
    if (!pool) return base::Fail(pool.error());
    if (!*pool) {
      return base::Fail(base::Errorf(
          "no %s pool is configured, so there is no window to report on: set one with `zelto budget pool set`, or "
          "pass an explicit --from and --to",
          "api_credit"));
    }
    auto window = zk::wire::PoolWindow(**pool, st.Now());
    if (!window) return base::Fail(window.error());
    return std::make_pair(base::ZonedTime{unixOf(window->first)}, base::ZonedTime{unixOf(window->second)});
  }
  // One bound alone is refused rather than completed from the pool's cycle.
  if (from.empty() || to.empty()) {
    return base::Fail(
        base::NewError("pass BOTH from and to, or neither (which reports the credit pool's current cycle)"));
  }
  auto f = parseWindowBound(from);
  if (!f) return base::Fail(base::Errorf("from: %w", f.error()));
  auto t = parseWindowBound(to);
  if (!t) return base::Fail(base::Errorf("to: %w", t.error()));
  // Compares instants, seconds first and nanoseconds only within the same second. The offset plays
  // no part because Unix is already absolute: from 2024-01-01T02:00:00+02:00 to 2024-01-01 is the
  // same instant twice, so the window is empty and refused.
  const bool after = t->Unix > f->Unix || (t->Unix == f->Unix && t->Nanos > f->Nanos);
  if (!after) {
    return base::Fail(base::Errorf("the window [%s, %s) is empty or inverted", boundText(*f), boundText(*t)));
  }
  return std::make_pair(*f, *t);
}

}  // namespace

// Text shaped like a date is tried only as midnight UTC, never again as an instant. Both paths
// fail into the one message below, to which attributionWindow adds "from: " or "to: ".
base::Result<base::ZonedTime> parseWindowBound(std::string_view text) {
  if (isDate(text)) {
    auto t = base::ParseRFC3339Zoned(std::string(text) + "T00:00:00Z");
    if (t) return *t;
  } else if (auto t = base::ParseRFC3339Zoned(text)) {
    return *t;
  }
  return base::Fail(base::Errorf("%q: want YYYY-MM-DD (read as 00:00 UTC) or an RFC 3339 instant", text));
}

void setBudget(Server& s, Request& r, Response& w) {
  zk::wire::Budget b;
  if (!readJSONBody(r, w, b)) return;
  // Done before the store call, so the row written and the project echoed in the answer are the
  // same.
  b.Project = budgetProject(b.Project);
  // An empty pool is let through as well, because getBudget reads it as api_credit.
  if (!b.Pool.empty() && b.Pool != "api_credit") {
    return writeError(
        w, 400,
        base::Sprintf("per-project budgets are %s-only for now (got %q): per-pool alerting is #543 slice 6 and "
                      "per-pool enforcement is slice 8, and until then the budget alerter would compare a USD "
                      "month-to-date spend against this row's limit. Set the account-wide cap with POST /budget/pool "
                      "instead.",
                      "api_credit", b.Pool));
  }
  if (auto res = zk::store::SetBudget(*s.StoreFor(r), r.ctx, b); !res) return writeFailure(w, res.error(), {}, {400});
  writeJSONObject(w, 200,
                  [&](json::ObjectWriter& o) { o.Field("project", b.Project).Field("monthlyLimit", b.MonthlyLimit); });
}

// Reports two separate figures. The calendar-month spend is required, and failing to read it fails
// the request; the pool window's spend is extra and is left out when it cannot be had.
void getBudget(Server& s, Request& r, Response& w) {
  const std::string project = budgetProject(r.Query("project"));
  zk::store::Store& st = *s.StoreFor(r);
  auto budget = zk::store::GetBudget(st, r.ctx, project);
  if (!budget) return writeFailure(w, budget.error());
  // A project without a budget is a normal answer, 200 with configured false, not a 404.
  if (!*budget) {
    return writeJSONObject(w, 200,
                           [&](json::ObjectWriter& o) { o.Field("configured", false).Field("project", project); });
  }
  const zk::wire::Budget& b = **budget;
  auto mtd = zk::store::SpendForProjectMTD(st, r.ctx, project);
  if (!mtd) return writeFailure(w, mtd.error());
  const std::string pool = b.Pool.empty() ? "api_credit" : b.Pool;

  // The pool window's spend of this project, when every part of it is there.
  std::optional<PoolSpendSummary> window;
  // Only a pool that is set and counted in usd can give a window figure. In the other cases window
  // stays empty and the answer carries the month figures alone.
  auto row = zk::store::GetBudgetPool(st, r.ctx, pool);
  if (row && *row && (*row)->Unit == "usd") {
    auto bounds = zk::wire::PoolWindow(**row, st.Now());
    if (!bounds) {
      base::Logf("budget %s: pool %q has no current window (%v)", project, pool, bounds.error());
    } else if (auto spend = zk::store::PoolSpendForWindow(st, r.ctx, pool, project, unixOf(bounds->first),
                                                          unixOf(bounds->second));
               !spend) {
      base::Logf("budget %s: window spend unreadable (%v); serving the gate figure alone", project, spend.error());
    } else {
      window = *spend;
    }
  }

  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("configured", true)
        .Field("project", project)
        .Field("monthlyLimit", b.MonthlyLimit)
        .Field("alertPct", b.AlertPct)
        .Field("hardStop", b.HardStop)
        .Field("gateSpendCalendarMonth", *mtd)
        .Field("gatePctCalendarMonth", pctOf(*mtd, b.MonthlyLimit))
        .Field("pctUsed",
               "retired in #543 slice 6: this figure asserted no window. Read windowSpend with "
               "windowFrom/windowTo, or gateSpendCalendarMonth for what the hard stop still uses.")
        .Field("pool", pool);
    // The five window fields appear together or not at all. The percentage is taken against the
    // project's own monthly limit, not the pool's cap: 50 spent under a limit of 200 gives 25,
    // however large the pool.
    if (window) {
      o.Field("windowSpend", window->Spent)
          .Field("windowUnattributed", window->Unattributed)
          .Field("windowPctUsed", pctOf(window->Spent, b.MonthlyLimit))
          .Field("windowFrom", base::FormatRFC3339(window->From))
          .Field("windowTo", base::FormatRFC3339(window->To));
    }
  });
}

// With no project in the query this deletes the budget of "default".
void deleteBudget(Server& s, Request& r, Response& w) {
  if (auto res = zk::store::DeleteBudget(*s.StoreFor(r), r.ctx, budgetProject(r.Query("project"))); !res) {
    return writeFailure(w, res.error());
  }
  w.SetStatus(204);
}

void setBudgetPool(Server& s, Request& r, Response& w) {
  BudgetPool p;
  if (!readJSONBody(r, w, p)) return;
  // Spend is a figure getBudgetPool works out on reading, so one sent in the body is dropped
  // before the pool is stored.
  p.Spend.reset();
  if (auto res = zk::store::SetBudgetPool(*s.StoreFor(r), r.ctx, p); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  writeJSONObject(w, 200,
                  [&](json::ObjectWriter& o) { o.Field("pool", p.Pool).Field("cap", p.Cap).Field("unit", p.Unit); });
}

// A name that matches no pool gives 200 with an empty list, the same shape as when no pools exist.
void getBudgetPool(Server& s, Request& r, Response& w) {
  zk::store::Store& st = *s.StoreFor(r);
  std::vector<BudgetPool> pools;
  if (const std::string name = r.Query("pool"); !name.empty()) {
    auto one = zk::store::GetBudgetPool(st, r.ctx, name);
    if (!one) return writeFailure(w, one.error());
    if (*one) pools.push_back(std::move(**one));
  } else {
    auto all = zk::store::AllBudgetPools(st, r.ctx);
    if (!all) return writeFailure(w, all.error());
    pools = std::move(*all);
  }
  // Filled in after the pools are read, one window per pool, since each pool's own settings decide
  // its window. A pool whose figure cannot be had keeps an empty Spend.
  for (BudgetPool& p : pools) p.Spend = poolSpendNow(st, r.ctx, p);
  writeJSON(w, 200, zk::wire::BudgetPools{std::move(pools)});
}

void setEndpointPool(Server& s, Request& r, Response& w) {
  zk::wire::EndpointPool body;
  if (!readJSONBody(r, w, body)) return;
  // A missing or null pool becomes the empty string, which makes the dereference below valid. The
  // answer then shows an empty pool, unlike clearEndpointPool, which answers with no pool at all.
  body.Pool = body.Pool.value_or("");
  if (auto res = zk::store::SetEndpointPool(*s.StoreFor(r), r.ctx, body.EndpointID, *body.Pool); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  writeJSON(w, 200, body);
}

void clearEndpointPool(Server& s, Request& r, Response& w) {
  const std::string id = r.Query("endpointId");
  if (auto res = zk::store::ClearEndpointPool(*s.StoreFor(r), r.ctx, id); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  writeJSON(w, 200, zk::wire::EndpointPool{id, std::nullopt});
}

void setModelPool(Server& s, Request& r, Response& w) {
  zk::wire::ModelPool body;
  if (!readJSONBody(r, w, body)) return;
  if (auto res = zk::store::SetModelPool(*s.StoreFor(r), r.ctx, body.Model, body.Pool); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  writeJSON(w, 200, body);
}

// cleared is true whenever the store call succeeds; it does not tell whether the model had a
// mapping before.
void clearModelPool(Server& s, Request& r, Response& w) {
  const std::string model = r.Query("model");
  if (auto res = zk::store::ClearModelPool(*s.StoreFor(r), r.ctx, model); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("model", model).Field("cleared", true); });
}

void getPoolAttribution(Server& s, Request& r, Response& w) {
  zk::store::Store& st = *s.StoreFor(r);
  auto window = attributionWindow(st, r.ctx, r.Query("from"), r.Query("to"));
  // Every failure to settle the window, a missing credit pool included, is answered 400 with its
  // message.
  if (!window) return writeError(w, 400, window.error().Message());
  const auto& [from, to] = *window;
  // Joins seconds and nanoseconds into one instant. The offset is not added, because Unix already
  // counts from the epoch in UTC and adding it would shift the window.
  auto at = [](const base::ZonedTime& t) { return sysSeconds(t.Unix) + std::chrono::nanoseconds(t.Nanos); };
  auto report = zk::store::PoolAttribution(st, r.ctx, at(from), at(to));
  if (!report) return writeFailure(w, report.error());
  // The instants given to the store carry no offset, so the offsets and nanoseconds of the bounds
  // are copied onto the report afterwards. Without this the report would lose the zone the caller
  // wrote them in.
  report->FromOffset = from.Offset;
  report->FromNanos = from.Nanos;
  report->ToOffset = to.Offset;
  report->ToNanos = to.Nanos;
  writeJSON(w, 200, *report);
}

}  // namespace zk::api
