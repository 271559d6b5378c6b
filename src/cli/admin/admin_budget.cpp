// budget: per-project monthly budgets, the account-wide spend pools and
// the attribution of ledger spend to pools. The coordinator computes every
// figure; this prints them with what each one means.
#include <cmath>
#include <ostream>

#include "base/clock.h"
#include "base/flag.h"
#include "base/format.h"
#include "cli/admin/admin.h"
#include "cli/admin/admin_internal.h"
#include "cli/config.h"
#include "cli/frame_internal.h"
#include "cli/routes_budget.h"

namespace zk::cli {

namespace {

// These spellings are used in the messages and as the lookup keys of the attribution report, so
// they must match the coordinator's pool names exactly. None is a real answer, that the spend
// bills to no pool, and differs from having no mapping.
constexpr std::string_view kPoolSubscription = "subscription";
constexpr std::string_view kPoolCredit = "api_credit";
constexpr std::string_view kPoolNone = "none";

constexpr std::string_view kPoolHelp =
    R"(zelto budget pool — the ACCOUNT-WIDE spend caps (#543 §1)

  zelto budget pool [show] [--pool subscription|api_credit]
  zelto budget pool set --pool <subscription|api_credit> --cap <n> --unit <usd|proxy_usd_at_list>
                        --window <weekly|billing_cycle> --anchor YYYY-MM-DD
                        [--alert-pct 80] [--hard-stop=false]

  --cap is in the pool's own unit and must be >= 0 (0 is a cap of zero).
  --anchor is a date, read as 00:00 UTC; its day of month phases a billing cycle.
  --hard-stop is ON by default for a pool: pass --hard-stop=false for alert-only.

The per-project cap is a different thing and sits UNDER a pool: see zelto budget set.
)";

constexpr std::string_view kAttribHelp =
    R"(zelto budget endpoint-pool | model-pool | attribution — #543 §3 pool attribution

  zelto budget endpoint-pool set <endpoint-id> <subscription|api_credit|none>
  zelto budget endpoint-pool clear <endpoint-id>
      records which pool an endpoint's spend bills to. Nothing is pre-mapped: one
      provider can serve both pools. "clear" is not "none": none says the endpoint
      bills to nothing, unset says nobody has decided yet.
  zelto budget model-pool set <model> <subscription|api_credit|none>
  zelto budget model-pool clear <model>
      the fallback for ledger rows that carry no endpoint; takes the EXACT model string.
  zelto budget attribution [--from YYYY-MM-DD] [--to YYYY-MM-DD]
      ledger spend per pool over [from, to), with the unattributed figure, the residue
      (rows with neither an endpoint nor a model) and the endpoint ids with no pool.
      Defaults to the credit pool's current billing cycle.
)";

// "?" for a bound too short to hold a date.
std::string dayOf(const std::string& rfc3339) { return rfc3339.size() < 10 ? "?" : rfc3339.substr(0, 10); }

// An absent percentage gives an empty string, so callers can paste the result straight after an
// amount. A value of 42.4 gives "(42% used)" with two leading spaces.
std::string pctText(const std::optional<double>& pct) {
  return pct ? base::Sprintf("  (%.0f%% used)", *pct) : std::string();
}

// Takes the first ten characters of the RFC 3339 text, which are its date. Besides printing,
// parseDayUTC relies on this to turn a timestamp back into the text it came from.
std::string utcDay(int64_t unix) { return base::FormatRFC3339(unix).substr(0, 10); }

// The project defaults to the one in the loaded config, so --project is needed just to look at
// another. A project without a budget is a normal answer here: it prints how to set one and
// succeeds.
Result<> budgetShow(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                    const Streams& io) {
  base::FlagSet fs("budget show");
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = GetBudget(c, ctx, *project);
  if (!got) return base::Fail(got.error());
  if (!got->Configured) {
    io.Out << base::Sprintf("budget: none set for project %q", *project) << "\n"
           << "        set one: zelto budget set --limit <usd> [--alert-pct 80] [--hard-stop]\n";
    return {};
  }
  renderBudgetShow(io.Out, *got);
  return {};
}

// Checks the limit locally, then sends all four fields together. A flag left out is sent as its
// default, so setting just a new limit also puts the alert back to 80 and the hard stop back to
// off.
Result<> budgetSet(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                   const Streams& io) {
  base::FlagSet fs("budget set");
  auto* project = fs.String("project", cfg.Project, "project");
  auto* limit = fs.Float64("limit", 0, "monthly spend limit in USD (required)");
  auto* alert = fs.Int("alert-pct", 80, "alert when spend crosses this % of the limit");
  auto* hard = fs.Bool("hard-stop", false, "block new frontier-cost work once the limit is hit");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  // This has to come before the comparison below: NaN <= 0 is false, so NaN would otherwise pass
  // as a valid limit. An omitted --limit keeps its default of 0 and is refused by that comparison.
  if (auto ok = requireFinite("--limit", *limit); !ok) return base::Fail(ok.error());
  if (*limit <= 0) return base::Fail(base::NewError("--limit must be > 0"));
  wire::Budget b;
  b.Project = *project;
  b.MonthlyLimit = *limit;
  b.AlertPct = *alert;
  b.HardStop = *hard;
  if (auto r = SetBudget(c, ctx, b); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("budget set: project %q → $%.2f/mo (alert %d%%, hard-stop=%v)", *project, *limit, *alert,
                          *hard)
         << "\n";
  return {};
}

// The project falls back to the configured one here as well, so a bare rm removes the budget of
// the current project without asking.
Result<> budgetRm(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                  const Streams& io) {
  base::FlagSet fs("budget rm");
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (auto r = DeleteBudget(c, ctx, *project); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("budget removed for project %q", *project) << "\n";
  return {};
}

// Five flags have no usable default and are refused one at a time, in the order pool, cap, unit,
// window, anchor. Pool, unit and window are tested here for being present, not for their spelling;
// the text goes to the coordinator as typed. Unlike a project budget, the hard stop is on unless
// it is switched off.
Result<> budgetPoolSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("budget pool set");
  auto* pool = fs.String("pool", "", "pool to cap (subscription|api_credit)");
  // -1 stands for "not given": 0 is a real cap.
  auto* cap = fs.Float64("cap", -1, "cap in the pool's own unit (required, >= 0)");
  auto* unit = fs.String("unit", "", "unit of the cap (usd|proxy_usd_at_list)");
  auto* window = fs.String("window", "", "reset window (weekly|billing_cycle)");
  auto* anchor = fs.String("anchor", "", "window anchor date, YYYY-MM-DD, read as 00:00 UTC");
  auto* alert = fs.Int("alert-pct", 80, "alert when utilisation crosses this % of the cap");
  auto* hard =
      fs.Bool("hard-stop", true,
              "block new work once the cap is hit; ON by default for a pool, so pass --hard-stop=false for alert-only");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (pool->empty()) return base::Fail(base::Errorf("--pool is required (%s|%s)", kPoolSubscription, kPoolCredit));
  if (auto ok = requireFinite("--cap", *cap); !ok) return base::Fail(ok.error());
  // With the default of -1, one test covers both a missing and a negative cap, while --cap 0
  // passes.
  if (*cap < 0) return base::Fail(base::NewError("--cap is required and must be >= 0"));
  if (unit->empty()) return base::Fail(base::Errorf("--unit is required (%s|%s)", "usd", "proxy_usd_at_list"));
  if (window->empty()) return base::Fail(base::Errorf("--window is required (%s|%s)", "weekly", "billing_cycle"));
  if (anchor->empty()) return base::Fail(base::NewError("--anchor is required (YYYY-MM-DD, read as 00:00 UTC)"));
  // The date becomes Unix seconds at midnight UTC, so 2024-01-15 is sent as 1705276800. The
  // success line prints the parsed value, not the typed one, which shows the user how the date was
  // read.
  auto at = parseDayUTC(*anchor);
  if (!at) return base::Fail(base::Errorf("--anchor %q: want YYYY-MM-DD: %w", *anchor, at.error()));
  wire::BudgetPool p;
  p.Pool = *pool;
  p.Cap = *cap;
  p.Unit = *unit;
  p.WindowKind = *window;
  p.Anchor = *at;
  p.HardStop = *hard;
  p.AlertPct = *alert;
  if (auto r = SetBudgetPool(c, ctx, p); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("budget pool set: %s → cap %.2f %s, %s window anchored %s (alert %d%%, hard-stop=%v)", *pool,
                          *cap, *unit, *window, base::FormatRFC3339(*at), *alert, *hard)
         << "\n";
  return {};
}

// An empty --pool asks for every pool. The time is read once after the answer arrives and handed
// to the renderer, so all pools in one listing are judged against the same moment.
Result<> budgetPoolShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("budget pool show");
  auto* pool = fs.String("pool", "", "pool to show (subscription|api_credit); empty = all");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto pools = GetBudgetPools(c, ctx, *pool);
  if (!pools) return base::Fail(pools.error());
  if (pools->empty()) {
    // The empty answer has two meanings, no caps at all or none for the named pool, and the
    // message has to say which.
    const std::string which = pool->empty() ? std::string("any pool") : base::Sprintf("pool %q", *pool);
    io.Out << base::Sprintf("budget pool: no cap set for %s", which) << "\n"
           << "             set one: zelto budget pool set --pool api_credit --cap <n> --unit usd --window "
              "billing_cycle --anchor YYYY-MM-DD\n";
    return {};
  }
  renderBudgetPools(io.Out, *pools, base::SystemClock().Now());
  return {};
}

// Help is recognised just as the first argument here, before the subcommand is chosen. Help given
// after set or show is left to the flag parser of that form.
Result<> cmdBudgetPool(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (!args.empty() && IsHelpFlagArg(args[0])) {
    io.Out << kPoolHelp;
    return {};
  }
  const std::string sub = args.empty() ? "show" : args[0];
  // An empty vector has no begin() + 1, so end() is used as the start and rest comes out empty.
  // With "set --cap 5" the subcommand is set and rest holds the other two words.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (sub == "set") return budgetPoolSet(ctx, c, rest, io);
  if (sub == "show") return budgetPoolShow(ctx, c, rest, io);
  return base::Fail(base::Errorf("unknown budget pool subcommand %q (want show|set)", sub));
}

// endpoint-pool and model-pool: the same three forms over another key.
Result<> cmdBudgetKeyPool(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                          bool endpoint) {
  // Both commands print the same text, since it explains the endpoint and the model mapping
  // together.
  if (!args.empty() && IsHelpFlagArg(args[0])) {
    io.Out << kAttribHelp;
    return {};
  }
  // The argument count is part of the match, so "clear" without a key, or with an extra word,
  // falls through to the usage error and sends nothing. A model name with spaces has to be quoted
  // in the shell to arrive as one argument.
  if (args.size() == 2 && args[0] == "clear") {
    if (endpoint) {
      if (auto r = ClearEndpointPool(c, ctx, args[1]); !r) return base::Fail(r.error());
      io.Out << base::Sprintf("endpoint %s → pool UNSET (its rows are unattributed again)", args[1]) << "\n";
    } else {
      if (auto r = ClearModelPool(c, ctx, args[1]); !r) return base::Fail(r.error());
      io.Out << base::Sprintf("model %q → mapping REMOVED (its rows are unattributed again)", args[1]) << "\n";
    }
    return {};
  }
  // The pool name in args[2] goes to the coordinator unchecked by this function, and a refusal
  // comes back as the error of the call.
  if (args.size() == 3 && args[0] == "set") {
    if (endpoint) {
      if (auto r = SetEndpointPool(c, ctx, args[1], args[2]); !r) return base::Fail(r.error());
      io.Out << base::Sprintf("endpoint %s → pool %s", args[1], args[2]) << "\n";
    } else {
      if (auto r = SetModelPool(c, ctx, args[1], args[2]); !r) return base::Fail(r.error());
      io.Out << base::Sprintf("model %q → pool %s", args[1], args[2]) << "\n";
    }
    return {};
  }
  // Reached by whatever matched neither form, including no arguments at all. The two usage texts
  // differ because a model has to be given as its exact string.
  if (endpoint) {
    return base::Fail(base::Errorf(
        "usage: zelto budget endpoint-pool set <endpoint-id> <%s|%s|%s>\n   or: zelto budget endpoint-pool clear "
        "<endpoint-id>",
        kPoolSubscription, kPoolCredit, kPoolNone));
  }
  return base::Fail(
      base::Errorf("usage: zelto budget model-pool set <model> <%s|%s|%s> (the EXACT model string; no prefixes)\n   "
                   "or: zelto budget model-pool clear <model>",
                   kPoolSubscription, kPoolCredit, kPoolNone));
}

// Both bounds go to the coordinator as typed and may be empty; they are not run through
// parseDayUTC. The end is exclusive, so --from 2024-01-01 --to 2024-02-01 covers January and none
// of February.
Result<> cmdBudgetAttribution(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io) {
  base::FlagSet fs("budget attribution");
  auto* from = fs.String("from", "", "window start, YYYY-MM-DD (00:00 UTC); default: the credit pool's current cycle");
  auto* to = fs.String("to", "", "window end, YYYY-MM-DD (00:00 UTC), EXCLUSIVE");
  // The closure holds fs by reference, which is fine because it is used by the parse in this same
  // scope. The flags have to be registered before the help is printed, as the text ends with their
  // defaults.
  fs.SetUsage([&fs] { printBudgetAttribHelp(fs, fs.Output()); });
  // A leading help flag is answered on the normal output with success. Usage that the parser
  // prints itself goes to the flag set's own output instead.
  if (!args.empty() && IsHelpFlagArg(args[0])) {
    printBudgetAttribHelp(fs, io.Out);
    return {};
  }
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto report = PoolAttribution(c, ctx, *from, *to);
  if (!report) return base::Fail(report.error());
  renderPoolAttribution(io.Out, *report);
  return {};
}

}  // namespace

// Two periods can appear side by side: the pool's billing cycle and the calendar month that the
// gate uses. They may show different amounts for the same project, so each line names its period.
void renderBudgetShow(std::ostream& out, const BudgetInfo& b) {
  out << base::Sprintf("budget (%s)", b.Project) << "\n"
      << base::Sprintf("  monthly limit: $%.2f", b.MonthlyLimit) << "\n";
  // The first figure present wins: the cycle's spend, then the month-to-date figure, then a note
  // that nothing was measured. These are optional values, so a measured $0.00 still prints as an
  // amount and is not confused with no measurement.
  if (b.WindowSpend) {
    out << base::Sprintf("  this cycle:    $%.2f%s  [%s .. %s]", *b.WindowSpend, pctText(b.WindowPctUsed),
                         dayOf(b.WindowFrom), dayOf(b.WindowTo))
        << "\n";
    // Shown just when positive, because this spend is not part of the cycle figure above it and a
    // zero would add a line that says nothing.
    if (b.WindowUnattributed && *b.WindowUnattributed > 0) {
      out << base::Sprintf("                 + $%.2f unattributed in the same window (no pool rule matched it)",
                           *b.WindowUnattributed)
          << "\n";
    }
  } else if (b.SpentMTD) {
    out << base::Sprintf("  calendar month:$%.2f   (this coordinator predates #543 slice 6 and", *b.SpentMTD) << "\n"
        << "                          reports no pool-cycle figure; update it to see one)\n";
  } else {
    out << "  this cycle:    not measured (no USD pool cap with a current window;\n"
        << "                 set one with `zelto budget pool set`)\n";
  }
  if (b.GateSpendCalendarMonth) {
    // This is the first half of a sentence that ends on the next printed line with "this figure
    // until", so the two texts must be edited together.
    const std::string note =
        b.HardStop ? "calendar month — the hard stop still evaluates" : "calendar month — alerts are driven by";
    out << base::Sprintf("  gate uses:     $%.2f%s  %s", *b.GateSpendCalendarMonth, pctText(b.GatePctCalendarMonth),
                         note)
        << "\n"
        << base::Sprintf("                 %s", "this figure until #543 slice 8") << "\n";
  }
  out << base::Sprintf("  alert at:      %d%%", b.AlertPct) << "\n"
      << base::Sprintf("  enforcement:   %s", b.HardStop ? "HARD-STOP at limit" : "alert only") << "\n";
}

// Prints one block per pool with a blank line between blocks. The settings come first and are
// printed in any case; the spend lines need a summary from the coordinator, and now is used just
// to explain why one is missing.
void renderBudgetPools(std::ostream& out, const std::vector<wire::BudgetPool>& pools,
                       std::chrono::system_clock::time_point now) {
  for (size_t i = 0; i < pools.size(); ++i) {
    const wire::BudgetPool& p = pools[i];
    if (i > 0) out << "\n";
    out << base::Sprintf("budget pool (%s)", p.Pool) << "\n"
        << base::Sprintf("  cap:           %.2f %s", p.Cap, p.Unit) << "\n"
        << base::Sprintf("  window:        %s", p.WindowKind) << "\n"
        << base::Sprintf("  anchor:        %s", base::FormatRFC3339(p.Anchor)) << "\n"
        << base::Sprintf("  alert at:      %d%%", p.AlertPct) << "\n"
        << base::Sprintf("  enforcement:   %s", p.HardStop ? "HARD-STOP at cap" : "alert only") << "\n";
    // A pool without a summary gets its reason and the loop moves on. The lines below dereference
    // Spend, so this test must stay ahead of them.
    if (!p.Spend) {
      out << base::Sprintf("  spend:         not measured: %s", notMeasuredReason(p, now)) << "\n";
      continue;
    }
    const wire::PoolSpendSummary& s = *p.Spend;
    // A cap of 0 would divide by zero, so the ratio is skipped for it. Spending 30 of a cap of 120
    // gives 25%.
    const std::string pct = p.Cap > 0 ? base::Sprintf("%.0f%%", s.Spent / p.Cap * 100) : std::string("n/a (no cap)");
    out << base::Sprintf("  current cycle: %s .. %s", utcDay(s.From), utcDay(s.To)) << "\n"
        << base::Sprintf("  spent:         %.2f %s of %.2f  (%s, %d rows)", s.Spent, p.Unit, p.Cap, pct, s.Rows) << "\n"
        << base::Sprintf(
               "  unattributed:  %.2f %s  (%d rows) — spend no mapping could assign; `zelto budget "
               "attribution` lists the endpoints to map",
               s.Unattributed, p.Unit, s.UnattributedRows)
        << "\n";
  }
}

// Meant for a pool that has no spend summary, and works out the likely cause from the pool's own
// settings. The tests go from the most basic cause to the last resort: unit, then anchor, then
// window. The coordinator is named when none of the settings explains the gap.
std::string notMeasuredReason(const wire::BudgetPool& pool, std::chrono::system_clock::time_point now) {
  if (pool.Unit != "usd") {
    return base::Sprintf(
        "a %s figure is derived from token sums, not from the ledger — the pricing step is #543 slice 7", pool.Unit);
  }
  // An anchor of 0 or less counts as not set. Testing it before PoolWindow gives the user the
  // command to run instead of a computation error.
  if (pool.WindowKind == "billing_cycle" && pool.Anchor <= 0) {
    return "this pool has no anchor, so its billing cycle has no phase — set one with `zelto budget pool set --pool "
           "<p> --anchor YYYY-MM-DD` (and its other fields)";
  }
  // The window is computed just to learn whether it can be; a successful result is thrown away.
  auto window = wire::PoolWindow(pool, now);
  if (!window) return base::Sprintf("its %s window could not be computed: %v", pool.WindowKind, window.error());
  return "the coordinator could not read it — see the coordinator log";
}

// The totals are printed as received, with no sums made here. The residue is a part of the
// unattributed line and not an addition to it: with $10 unattributed and $4 residue, mapping
// endpoints and models can settle at most $6.
void renderPoolAttribution(std::ostream& out, const wire::PoolAttributionReport& r) {
  out << base::Sprintf("pool attribution for [%s, %s)", base::FormatRFC3339(r.From), base::FormatRFC3339(r.To)) << "\n";
  // The fixed list keeps the order stable and prints a pool even when the report has no entry for
  // it. A new pool name has to be added here to get a line.
  for (std::string_view pool : {kPoolSubscription, kPoolCredit, kPoolNone}) {
    const std::string name(pool);
    // The report is const, so the maps are searched with find. Spend and row count are looked up
    // separately, and a missing one reads as zero without affecting the other.
    const auto spend = r.ByPool.find(name);
    const auto rows = r.RowsByPool.find(name);
    out << base::Sprintf("  %-14s $%10.2f  (%d rows)", name, spend == r.ByPool.end() ? 0.0 : spend->second,
                         rows == r.RowsByPool.end() ? int64_t{0} : rows->second)
        << "\n";
  }
  out << base::Sprintf("  %-14s $%10.2f  (%d rows)   ⚠ no rule could assign these", "unattributed", r.UnattributedUSD,
                       r.UnattributedRows)
      << "\n"
      << base::Sprintf(
             "  of which residue $%.2f (%d rows) — NEITHER an endpoint nor a model, so no mapping can ever resolve "
             "them",
             r.ResidueUSD, r.ResidueRows)
      << "\n";
  // The empty list stands in when the report carries none, so an absent list and an empty one both
  // read as everything mapped. Both arms of the choice are const objects, so the reference binds
  // without a copy, and none has to live as long as unmapped does.
  const wire::StrList none;
  const wire::StrList& unmapped = r.NullPoolEndpoints ? *r.NullPoolEndpoints : none;
  if (unmapped.empty()) {
    out << "  every endpoint is mapped\n";
    return;
  }
  out << base::Sprintf("  ENDPOINTS WITH NO POOL (%d) — their rows are unattributed until mapped:", unmapped.size())
      << "\n";
  // Each line repeats the id inside a command that can be copied, leaving just the pool to choose.
  for (const auto& id : unmapped) {
    out << base::Sprintf("    %s   ⇒ zelto budget endpoint-pool set %s <%s|%s|%s>", id, id, kPoolSubscription,
                         kPoolCredit, kPoolNone)
        << "\n";
  }
}

// Takes the stream as a parameter because it serves two callers: a requested help on the normal
// output, and the parser's usage on the flag set's output.
void printBudgetAttribHelp(const base::FlagSet& fs, std::ostream& out) {
  out << kAttribHelp << "\nflags for `zelto budget attribution`:\n" << fs.Defaults();
}

// Reads strictly YYYY-MM-DD and returns Unix seconds at 00:00 UTC. The text is eaten from the
// front through v, and each failure names the piece that was expected. For "2024-1-05" the year
// and a dash are consumed, then two digits are wanted and the error quotes the rest, "1-05".
// Spaces, signs and a time of day are refused.
Result<int64_t> parseDayUTC(std::string_view text) {
  constexpr std::string_view layout = "2006-01-02";
  const std::string prefix = "parsing time " + base::Quote(text);
  std::string_view v = text;
  // v is captured by reference, so the message quotes what is left at the moment of failure and
  // not the whole input.
  auto cannot = [&](std::string_view elem) {
    return base::Fail(base::NewError(prefix + " as " + base::Quote(layout) + ": cannot parse " + base::Quote(v) +
                                     " as " + base::Quote(elem)));
  };
  // Consumes exactly n digits, or nothing at all on failure, which keeps the rest intact for the
  // error text. With at most four digits the number cannot overflow an int.
  auto digits = [&](size_t n, int& got) {
    if (v.size() < n) return false;
    got = 0;
    for (size_t i = 0; i < n; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
      got = got * 10 + (v[i] - '0');
    }
    v.remove_prefix(n);
    return true;
  };
  auto dash = [&] {
    if (v.empty() || v[0] != '-') return false;
    v.remove_prefix(1);
    return true;
  };
  int year = 0, month = 0, day = 0;
  if (!digits(4, year)) return cannot("2006");
  if (!dash()) return cannot("-");
  if (!digits(2, month)) return cannot("01");
  if (!dash()) return cannot("-");
  if (!digits(2, day)) return cannot("02");
  if (!v.empty()) return base::Fail(base::NewError(prefix + ": extra text: " + base::Quote(v)));
  if (month < 1 || month > 12) return base::Fail(base::NewError(prefix + ": month out of range"));
  // The day is checked against the month's length, leap years included.
  auto unix = base::ParseRFC3339(base::Sprintf("%04d-%02d-%02dT00:00:00Z", year, month, day));
  // Converting back and comparing with the input catches a day that the month lacks, whether the
  // parser refuses it or rolls it over. 2024-02-29 comes back unchanged and passes; 2023-02-29
  // cannot.
  if (!unix || utcDay(*unix) != text) return base::Fail(base::NewError(prefix + ": day out of range"));
  return *unix;
}

// Call it before any range check on a float flag. It is shared with the endpoint prices, and the
// flag name is passed in so that the message points to the right option.
Result<> requireFinite(std::string_view flag, double value) {
  // JSON cannot carry it, and NaN slips past every comparison.
  if (!std::isfinite(value))
    return base::Fail(base::Errorf("%s %q is not a finite number", flag, base::FormatFloat(value)));
  return {};
}

// The config is loaded once, for its default project, and goes just to show, set and rm; the pool
// and attribution forms are account-wide and do not take it. An empty argument list means show,
// and the chosen word is cut off before the rest is passed on.
Result<> CmdBudget(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  const Config cfg = LoadConfig(io.Err);
  const std::string sub = args.empty() ? "show" : args[0];
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (sub == "show") return budgetShow(ctx, c, cfg, rest, io);
  if (sub == "set") return budgetSet(ctx, c, cfg, rest, io);
  if (sub == "rm") return budgetRm(ctx, c, cfg, rest, io);
  if (sub == "pool") return cmdBudgetPool(ctx, c, rest, io);
  if (sub == "endpoint-pool") return cmdBudgetKeyPool(ctx, c, rest, io, true);
  if (sub == "model-pool") return cmdBudgetKeyPool(ctx, c, rest, io, false);
  if (sub == "attribution") return cmdBudgetAttribution(ctx, c, rest, io);
  return base::Fail(
      base::Errorf("unknown budget subcommand %q (want show|set|rm|pool|endpoint-pool|model-pool|attribution)", sub));
}

}  // namespace zk::cli
