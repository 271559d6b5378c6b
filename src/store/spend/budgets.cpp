// Project budgets, account-wide spend pools, pool attribution of the ledger,
// and the claim-time budget verdict with its outage alert.
#include "store/spend/budgets.h"
#include "base/format.h"
#include "base/text.h"
#include "store/events_internal.h"
#include "store/fleet/messages.h"
#include "store/settings_internal.h"
#include "store/spend/budgets_internal.h"
#include "store/store_internal.h"
#include "wire/messages.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Budget;
using wire::BudgetPool;

namespace {

// The pool SetBudget fills in when none is given, and the one pool GetBudget looks up. A budget
// set for "subscription" is stored and listed by AllBudgets, but BudgetVerdict does not see it.
constexpr std::string_view kDefaultBudgetPool = "api_credit";
constexpr int64_t kDefaultAlertPct = 80;
constexpr std::string_view kOutageKeyPrefix = "budget-spend-outage:";

// The ledger with each row's resolved pool: its endpoint's pool, else the
// exact model mapping, else NULL (unattributed).
const std::string kResolvedLedger =
    "SELECT l.id AS id, l.task_id AS task_id, l.endpoint_id AS endpoint_id, l.model AS model, " +
    ledgerCostSQL("l.cost") +
    " AS cost, "
    "l.ts AS ts, "
    "CASE WHEN COALESCE(l.endpoint_id, '') <> '' AND COALESCE(e.pool, '') <> '' THEN e.pool "
    "WHEN COALESCE(l.model, '') <> '' AND COALESCE(mp.pool, '') <> '' THEN mp.pool "
    "ELSE NULL END AS resolved_pool "
    "FROM ledger l "
    "LEFT JOIN endpoints e ON COALESCE(l.endpoint_id, '') <> '' AND e.id = l.endpoint_id "
    "LEFT JOIN model_pool mp ON COALESCE(l.model, '') <> '' AND mp.model = l.model";

// Zero and negative values count as not set and become 80; others pass unchanged, with no upper
// bound. Both setters store the result, so readers need no default of their own.
int64_t alertPctOrDefault(int64_t pct) { return pct <= 0 ? kDefaultAlertPct : pct; }

// Each project has its own row, for example "budget-spend-outage:web", so an outage noted for one
// project does not silence the alert for another.
std::string outageKey(std::string_view project) { return std::string(kOutageKeyPrefix) + std::string(project); }

}  // namespace

// The pools that can carry a budget or a cap. "none" is left out because it marks spend that
// belongs to neither.
Result<> validPool(std::string_view pool) {
  if (pool == "subscription" || pool == "api_credit") return {};
  return Fail(Errorf("pool must be %q or %q, got %q", "subscription", "api_credit", pool));
}

// Endpoints and models may also be mapped to "none". That is an explicit answer: their ledger rows
// resolve to "none" and are not counted as unattributed.
Result<> validEndpointPool(std::string_view pool) {
  if (pool == "subscription" || pool == "api_credit" || pool == "none") return {};
  return Fail(Errorf("pool must be %q, %q or %q, got %q", "subscription", "api_credit", "none", pool));
}

// Returns the first rule broken, in the order pool, unit, window, cap. A cap of 0 is accepted, and
// the alert percentage is not checked because SetBudgetPool replaces values of 0 or less.
Result<> validateBudgetPool(const BudgetPool& p) {
  if (auto r = validPool(p.Pool); !r) return r;
  if (p.Unit != "usd" && p.Unit != "proxy_usd_at_list")
    return Fail(Errorf("unit must be %q or %q, got %q", "usd", "proxy_usd_at_list", p.Unit));
  if (p.WindowKind != "weekly" && p.WindowKind != "billing_cycle")
    return Fail(Errorf("window must be %q or %q, got %q", "weekly", "billing_cycle", p.WindowKind));
  if (p.Cap < 0) return Fail(Errorf("cap must be >= 0, got %v", p.Cap));
  return {};
}

// Columns are read by position, so the SELECT lists in GetBudget and AllBudgets must keep the
// order of these lines. A column that can't be read surfaces at Done, not at the line that reads
// it.
Result<Budget> scanBudget(const Row& row) {
  RowReader c(row);
  Budget b;
  b.Project = c.Text();
  b.Pool = c.Text();
  b.MonthlyLimit = c.Real();
  b.AlertPct = c.Int();
  b.HardStop = c.Int() != 0;
  return c.Done(std::move(b));
}

// The order follows the SELECT lists of GetBudgetPool and AllBudgetPools. Here hard_stop comes
// before alert_pct, the reverse of scanBudget.
Result<BudgetPool> scanBudgetPool(const Row& row) {
  RowReader c(row);
  BudgetPool p;
  p.Pool = c.Text();
  p.Cap = c.Real();
  p.Unit = c.Text();
  p.WindowKind = c.Text();
  p.Anchor = c.Int();
  p.HardStop = c.Int() != 0;
  p.AlertPct = c.Int();
  return c.Done(std::move(p));
}

// ---- budgets ----

Result<> SetBudget(Store& s, const base::Context&, const Budget& in) {
  if (in.Project.empty()) return Fail(base::NewError("project is required"));
  // The default is filled in before the check and the write, so the stored row names a real pool,
  // the same one GetBudget asks for.
  std::string pool = in.Pool.empty() ? std::string(kDefaultBudgetPool) : in.Pool;
  if (auto r = validPool(pool); !r) return r;
  // There is one row per project and pool; a second call replaces limit, percentage and hard stop
  // together. The limit is stored as given, and BudgetVerdict treats 0 or less as no limit.
  auto r = db(s).Exec(
      "INSERT INTO budget (project, pool, monthly_limit, alert_pct, hard_stop) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(project, pool) DO UPDATE SET monthly_limit = excluded.monthly_limit, "
      "alert_pct = excluded.alert_pct, hard_stop = excluded.hard_stop",
      {in.Project, pool, in.MonthlyLimit, alertPctOrDefault(in.AlertPct), in.HardStop ? 1 : 0});
  if (!r) return Fail(Errorf("set budget: %w", r.error()));
  return {};
}

Result<std::optional<Budget>> GetBudget(Store& s, const base::Context&, std::string_view project) {
  auto row = db(s).QueryRow(
      "SELECT project, pool, monthly_limit, alert_pct, hard_stop FROM budget WHERE project = ? AND pool = ?",
      {project, kDefaultBudgetPool});
  if (!row) {
    // A project without a budget is a normal answer, nullopt, and must stay apart from a failed
    // read, which BudgetBlocked turns into a block.
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<Budget>();
    return Fail(Errorf("get budget: %w", row.error()));
  }
  auto b = scanBudget(*row);
  if (!b) return Fail(Errorf("get budget: %w", b.error()));
  return std::optional<Budget>(std::move(*b));
}

Result<std::vector<Budget>> AllBudgets(Store& s, const base::Context&) {
  // No ORDER BY, so callers can't count on the order of the list.
  auto rows = db(s).Query("SELECT project, pool, monthly_limit, alert_pct, hard_stop FROM budget");
  if (!rows) return Fail(Errorf("list budgets: %w", rows.error()));
  std::vector<Budget> out;
  for (const auto& row : *rows) {
    auto b = scanBudget(row);
    if (!b) return Fail(Errorf("list budgets: %w", b.error()));
    out.push_back(std::move(*b));
  }
  return out;
}

Result<> DeleteBudget(Store& s, const base::Context&, std::string_view project) {
  // Removes the project's rows in all pools, not just the default one that GetBudget reads.
  // Deleting where there is no row also succeeds.
  auto r = db(s).Exec("DELETE FROM budget WHERE project = ?", {project});
  if (!r) return Fail(Errorf("delete budget: %w", r.error()));
  return {};
}

// ---- spend pools ----

Result<> SetBudgetPool(Store& s, const base::Context&, const BudgetPool& p) {
  // An empty pool fails here; unlike SetBudget, this setter fills in no default.
  if (auto r = validateBudgetPool(p); !r) return r;
  auto r = db(s).Exec(
      "INSERT INTO budget_pool (pool, cap, unit, window_kind, anchor, hard_stop, alert_pct) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(pool) DO UPDATE SET cap = excluded.cap, unit = excluded.unit, "
      "window_kind = excluded.window_kind, anchor = excluded.anchor, hard_stop = excluded.hard_stop, "
      "alert_pct = excluded.alert_pct",
      {p.Pool, p.Cap, p.Unit, p.WindowKind, p.Anchor, p.HardStop ? 1 : 0, alertPctOrDefault(p.AlertPct)});
  if (!r) return Fail(Errorf("set budget pool %q: %w", p.Pool, r.error()));
  return {};
}

Result<std::optional<BudgetPool>> GetBudgetPool(Store& s, const base::Context&, std::string_view pool) {
  auto row = db(s).QueryRow(
      "SELECT pool, cap, unit, window_kind, anchor, hard_stop, alert_pct FROM budget_pool WHERE pool = ?", {pool});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<BudgetPool>();
    return Fail(Errorf("get budget pool %q: %w", pool, row.error()));
  }
  auto p = scanBudgetPool(*row);
  if (!p) return Fail(Errorf("get budget pool %q: %w", pool, p.error()));
  return std::optional<BudgetPool>(std::move(*p));
}

Result<std::vector<BudgetPool>> AllBudgetPools(Store& s, const base::Context&) {
  auto rows =
      db(s).Query("SELECT pool, cap, unit, window_kind, anchor, hard_stop, alert_pct FROM budget_pool ORDER BY pool");
  if (!rows) return Fail(Errorf("list budget pools: %w", rows.error()));
  std::vector<BudgetPool> out;
  // One unreadable row fails the whole list, so a caller never mistakes a partial list for all the
  // pools.
  for (const auto& row : *rows) {
    auto p = scanBudgetPool(row);
    if (!p) return Fail(Errorf("list budget pools: %w", p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

// ---- pool attribution ----

Result<> SetEndpointPool(Store& s, const base::Context&, std::string_view endpoint_id, std::string_view pool) {
  if (endpoint_id.empty()) return Fail(base::NewError("endpoint id is required"));
  if (auto r = validEndpointPool(pool); !r) return r;
  // An UPDATE, not an upsert: mapping a pool must not create an endpoint.
  auto r = db(s).Exec("UPDATE endpoints SET pool = ? WHERE id = ?", {pool, endpoint_id});
  if (!r) return Fail(Errorf("set endpoint pool: %w", r.error()));
  // SQLite counts the rows matched, even if the pool was already the same, so 0 means that the id
  // does not exist.
  if (r->RowsAffected == 0)
    return Fail(Errorf("no endpoint %q (nothing was mapped; `zelto endpoints` lists the ids)", endpoint_id));
  return {};
}

Result<> ClearEndpointPool(Store& s, const base::Context&, std::string_view endpoint_id) {
  if (endpoint_id.empty()) return Fail(base::NewError("endpoint id is required"));
  // NULL takes the endpoint out of the decision, and its ledger rows fall back to the mapping of
  // their model, if there is one. Setting "none" instead would stop that fallback.
  auto r = db(s).Exec("UPDATE endpoints SET pool = NULL WHERE id = ?", {endpoint_id});
  if (!r) return Fail(Errorf("clear endpoint pool: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(Errorf("no endpoint %q (nothing was cleared)", endpoint_id));
  return {};
}

Result<> SetModelPool(Store& s, const base::Context&, std::string_view model, std::string_view pool) {
  // Trimming serves only to detect a blank name. The model is stored as given because the ledger
  // join compares exact strings, so " m1" and "m1" are two mappings.
  if (base::TrimSpace(model).empty()) return Fail(base::NewError("model is required"));
  if (auto r = validEndpointPool(pool); !r) return r;
  auto r = db(s).Exec(
      "INSERT INTO model_pool (model, pool) VALUES (?, ?) ON CONFLICT(model) DO UPDATE SET pool = excluded.pool",
      {model, pool});
  if (!r) return Fail(Errorf("set model pool: %w", r.error()));
  return {};
}

Result<> ClearModelPool(Store& s, const base::Context&, std::string_view model) {
  if (base::TrimSpace(model).empty()) return Fail(base::NewError("model is required"));
  auto r = db(s).Exec("DELETE FROM model_pool WHERE model = ?", {model});
  if (!r) return Fail(Errorf("clear model pool: %w", r.error()));
  // The count tells a mistyped name from a real removal, which the DELETE alone would report as
  // the same success.
  if (r->RowsAffected == 0)
    return Fail(Errorf("no mapping for model %q (nothing was cleared; the match is the EXACT model string)", model));
  return {};
}

Result<std::map<std::string, std::string>> ModelPools(Store& s, const base::Context&) {
  auto rows = db(s).Query("SELECT model, pool FROM model_pool");
  if (!rows) return Fail(Errorf("list model pools: %w", rows.error()));
  std::map<std::string, std::string> out;
  for (const auto& row : *rows) {
    RowReader c(row);
    std::string model = c.Text();
    std::string pool = c.Text();
    // Checked before the pair enters the map, so a row that could not be read never shows up as an
    // empty model or pool.
    if (auto r = c.Done(); !r) return Fail(Errorf("list model pools: %w", r.error()));
    out[std::move(model)] = std::move(pool);
  }
  return out;
}

Result<ResolvedPool> ResolvePool(Store& s, const base::Context&, int64_t ledger_id) {
  // Uses the same resolved ledger as the reports, so a single row and the totals agree. For
  // example, a row whose endpoint has no pool but whose model maps to "subscription" resolves to
  // "subscription"; had the endpoint a pool, that would win.
  auto row =
      db(s).QueryRow(std::string("SELECT resolved_pool FROM (") + kResolvedLedger + ") WHERE id = ?", {ledger_id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Fail(Errorf("no ledger row %d", ledger_id));
    return Fail(Errorf("resolve pool for ledger row %d: %w", ledger_id, row.error()));
  }
  RowReader c(*row);
  // Taken as a raw value because NULL, meaning no mapping applied, has to be told apart from text.
  const Value pool = c.Next();
  if (auto r = c.Done(); !r) return Fail(Errorf("resolve pool for ledger row %d: %w", ledger_id, r.error()));
  if (pool.IsNull()) return ResolvedPool{"unattributed", false};
  // "none" also comes back with true: the row was attributed, just not to a budget pool.
  return ResolvedPool{pool.Text(), true};
}

Result<std::vector<std::string>> endpointsWithNoPool(Store& s, const base::Context&) {
  // NULL and '' both count as no pool, as they do in the resolved ledger. An endpoint set to
  // "none" has been decided and is not listed.
  auto rows = db(s).Query("SELECT id FROM endpoints WHERE pool IS NULL OR pool = '' ORDER BY id");
  if (!rows) return Fail(Errorf("endpoints with no pool: %w", rows.error()));
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    RowReader c(row);
    out.push_back(c.Text());
    if (auto r = c.Done(); !r) return Fail(Errorf("endpoints with no pool: %w", r.error()));
  }
  return out;
}

Result<wire::PoolAttributionReport> PoolAttribution(Store& s, const base::Context& ctx,
                                                    std::chrono::system_clock::time_point from,
                                                    std::chrono::system_clock::time_point to) {
  using std::chrono::floor;
  using std::chrono::seconds;
  wire::PoolAttributionReport rep;
  // Both ends are rounded down to whole seconds and the window includes From but not To, so
  // adjoining windows count a row once. With from at 10.9 s, a row stamped 10 is included.
  rep.From = floor<seconds>(from).time_since_epoch().count();
  rep.To = floor<seconds>(to).time_since_epoch().count();
  // Seeded with zeros so that a pool without rows in the window still appears in the report; the
  // query returns no group for it.
  for (const char* p : {"subscription", "api_credit", "none"}) {
    rep.ByPool[p] = 0;
    rep.RowsByPool[p] = 0;
  }
  auto groups = db(s).Query(std::string("SELECT resolved_pool, COUNT(*), COALESCE(SUM(cost), 0) FROM (") +
                                kResolvedLedger + ") WHERE ts >= ? AND ts < ? GROUP BY resolved_pool",
                            {rep.From, rep.To});
  if (!groups) return Fail(Errorf("pool attribution: %w", groups.error()));
  for (const auto& row : *groups) {
    RowReader c(row);
    const Value pool = c.Next();
    const int64_t rows = c.Int();
    const double usd = c.Real();
    if (auto r = c.Done(); !r) return Fail(Errorf("pool attribution: %w", r.error()));
    // Rows without a pool form one NULL group, kept out of ByPool so that unmapped spend is not
    // taken for "none".
    if (pool.IsNull()) {
      rep.UnattributedRows += rows;
      rep.UnattributedUSD += usd;
      continue;
    }
    rep.RowsByPool[pool.Text()] += rows;
    rep.ByPool[pool.Text()] += usd;
  }
  // The residue is the part of the unattributed rows with neither endpoint nor model, which no
  // mapping could ever attribute. It is already contained in UnattributedRows and UnattributedUSD,
  // so adding the two would count it twice.
  auto residue = db(s).QueryRow("SELECT COUNT(*), COALESCE(SUM(" + ledgerCostSQL("cost") +
                                    "), 0) FROM ledger WHERE ts >= ? AND ts < ? "
                                    "AND COALESCE(endpoint_id, '') = '' AND COALESCE(model, '') = ''",
                                {rep.From, rep.To});
  if (!residue) return Fail(Errorf("pool attribution residue: %w", residue.error()));
  RowReader c(*residue);
  rep.ResidueRows = c.Int();
  rep.ResidueUSD = c.Real();
  if (auto r = c.Done(); !r) return Fail(Errorf("pool attribution residue: %w", r.error()));
  auto nopool = endpointsWithNoPool(s, ctx);
  if (!nopool) return Fail(nopool.error());
  // Set only when there is something to list, which leaves the field at its initial state
  // otherwise.
  if (!nopool->empty()) rep.NullPoolEndpoints = std::move(*nopool);
  return rep;
}

// ---- spend and verdicts ----

Result<double> SpendForProjectMTD(Store& s, const base::Context&, std::string_view project) {
  // The unary + keeps the planner on the month's ledger rows: the project's
  // tasks of every month would be the longer walk.
  auto row =
      db(s).QueryRow("SELECT COALESCE(SUM(" + ledgerCostSQL("l.cost") +
                         "), 0) FROM ledger l JOIN tasks t ON t.id = l.task_id "
                         "WHERE +t.project = ? AND l.ts >= CAST(strftime('%s', 'now', 'start of month') AS INTEGER)",
                     {project});
  // No matching rows is not an error: COALESCE turns the empty sum into 0. The sum takes in all
  // pools, and the month starts at midnight UTC because SQLite's 'now' is in UTC.
  if (!row) return Fail(Errorf("spend mtd for %q: %w", project, row.error()));
  RowReader c(*row);
  return c.Done(c.Real());
}

Result<wire::PoolSpendSummary> PoolSpendForWindow(Store& s, const base::Context&, std::string_view pool,
                                                  std::string_view project, int64_t from, int64_t to) {
  if (pool.empty()) return Fail(Errorf("pool spend: a pool is required (want %q or %q)", "subscription", "api_credit"));
  // One pass gathers both the pool's spend and the spend with no pool, so the two figures describe
  // the same rows. The unattributed part does not depend on the pool asked for: asking for each
  // pool in turn returns it each time, and it must not be summed.
  std::string sql = std::string(
                        "SELECT COALESCE(SUM(CASE WHEN resolved_pool = ? THEN cost END), 0), "
                        "COALESCE(SUM(CASE WHEN resolved_pool = ? THEN 1 ELSE 0 END), 0), "
                        "COALESCE(SUM(CASE WHEN resolved_pool IS NULL THEN cost END), 0), "
                        "COALESCE(SUM(CASE WHEN resolved_pool IS NULL THEN 1 ELSE 0 END), 0) FROM (") +
                    kResolvedLedger + ") r WHERE r.ts >= ? AND r.ts < ?";
  // The values follow the order of the placeholders: the pool twice, for the sum and the count,
  // then the window. The project's placeholder is appended last, so its value must be too.
  Params params{pool, pool, from, to};
  // An empty project means the whole fleet. EXISTS filters without joining, so it can't multiply
  // ledger rows; the filter applies to the unattributed figures as well.
  if (!project.empty()) {
    sql += " AND EXISTS (SELECT 1 FROM tasks t WHERE t.id = r.task_id AND t.project = ?)";
    params.emplace_back(project);
  }
  auto row = db(s).QueryRow(sql, params);
  if (!row) return Fail(Errorf("pool spend for %q in [%d, %d): %w", pool, from, to, row.error()));
  RowReader c(*row);
  wire::PoolSpendSummary sum;
  sum.Pool = std::string(pool);
  sum.Project = std::string(project);
  sum.From = from;
  sum.To = to;
  // Read in the order of the SELECT: spent, rows, unattributed spend, unattributed rows.
  sum.Spent = c.Real();
  sum.Rows = c.Int();
  sum.Unattributed = c.Real();
  sum.UnattributedRows = c.Int();
  if (auto r = c.Done(); !r) return Fail(Errorf("pool spend for %q in [%d, %d): %w", pool, from, to, r.error()));
  return sum;
}

Result<double> SpendForPoolWindow(Store& s, const base::Context& ctx, std::string_view pool, std::string_view project,
                                  int64_t from, int64_t to) {
  auto sum = PoolSpendForWindow(s, ctx, pool, project, from, to);
  if (!sum) return Fail(sum.error());
  // Unattributed spend is dropped here; a caller that has to show it needs PoolSpendForWindow.
  return sum->Spent;
}

// True means the hard stop is reached, and an error means that it could not be decided. The limit
// is compared with the month's spend across all pools, although the budget row itself belongs to
// the default pool.
Result<bool> BudgetVerdict(Store& s, const base::Context& ctx, std::string_view project) {
  auto got = GetBudget(s, ctx, project);
  if (!got) return Fail(got.error());
  const std::optional<Budget>& b = *got;
  // Decided before the ledger is read, so a failing spend query can't affect a project with no
  // budget, no hard stop or a limit of 0 or less.
  if (!b || !b->HardStop || b->MonthlyLimit <= 0) return false;
  auto spent = SpendForProjectMTD(s, ctx, project);
  if (!spent) return Fail(spent.error());
  // Reaching the limit counts as over: with a limit of 50, a spend of 50 blocks and 49.99 does
  // not.
  return *spent >= b->MonthlyLimit;
}

bool BudgetBlocked(Store& s, const base::Context& ctx, std::string_view project) {
  auto v = BudgetVerdict(s, ctx, project);
  // Fails closed: a verdict that can't be read blocks just like a spent budget. The error is lost
  // here, so a caller that needs the cause has to use BudgetVerdict.
  return !v || *v;
}

// Sends one alert per outage and project. The mark in the settings table remembers that it went
// out, so repeated calls stay silent until ClearBudgetSpendOutage resets it.
void NoteBudgetSpendOutage(Store& s, const base::Context& ctx, std::string_view project, const Error& cause) {
  auto mark = getSetting(s, ctx, outageKey(project));
  // If the mark can't be read, nothing is sent: without it, each call during a database failure
  // could send another alert.
  if (!mark) return;
  // A missing row is nullopt, which is unequal to "1", so a first outage goes on to the alert.
  if (*mark == "1") return;
  wire::Message msg;
  msg.Project = std::string(project);
  msg.Sender = wire::kSenderBudgetGuard;
  msg.Recipient = wire::kAddressBudgetAlert;
  msg.Kind = "msg";
  msg.Body = base::Sprintf(
      "BUDGET SPEND UNREADABLE for project %q, so PAID dispatch is refused until it can be read (forge #617 "
      "fail-closed). Local zero-cost dispatch is unaffected. Error: %v",
      project, cause);
  // The alert goes out before the mark is written. The other way round, a failed send would leave
  // the outage marked as reported with nobody told.
  auto [id, err] = SendMessage(s, ctx, msg);
  // Only a delivered alert ends the episode's retries.
  if (id.empty() || base::Is(err, ErrNotDelivered())) return;
  (void)setSetting(s, ctx, outageKey(project), "1");
}

void ClearBudgetSpendOutage(Store& s, const base::Context& ctx, std::string_view project) {
  auto mark = getSetting(s, ctx, outageKey(project));
  // Only a mark of "1" leads to a write, so calling this on each good read costs one lookup. The
  // mark is then emptied rather than deleted; "" is not "1", so the next outage alerts again.
  if (!mark || *mark != "1") return;
  (void)setSetting(s, ctx, outageKey(project), "");
}

}  // namespace zk::store
