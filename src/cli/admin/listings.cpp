/*
 * Implements the reporting and listing commands: filing and updating reports, and showing reports,
 * audit entries, costs, ledger runs, workers and endpoints. Each command parses its flags, makes
 * its request through the client, then formats the reply as plain lines or as a tab-separated
 * table. Table rows are gathered in a TableWriter and reach the output only at Flush, so a failed
 * request prints no partial table. The commands share small formatting helpers for money, time and
 * titles, and keep no state between calls.
 */
#include <time.h>

#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/admin/listings_internal.h"
#include "cli/config.h"
#include "cli/frame_internal.h"
#include "cli/routes_reports.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "cli/seat/seat_internal.h"
#include "cli/table.h"
#include "cli/task/taskid_internal.h"
#include "cli/terminal.h"

namespace zk::cli {

namespace {

constexpr std::string_view kReportUsage =
    "usage: zelto report <bug|feature> \"<title>\" [--body ...] | report status <id> <open|triaged|done|wontfix>";
// How much of an auto-fix task id the reports table shows.
constexpr size_t kFixIDShown = 8;

// Accepts the title before or after the flags: both bug "Crash" --body x and bug --body x "Crash"
// file the title "Crash". The kind comes from the caller, which has already limited it to bug or
// feature.
base::Result<> fileReport(const base::Context& ctx, Client& c, const std::string& kind,
                          const std::vector<std::string>& args, const Streams& io) {
  std::string title;
  std::vector<std::string> rest = args;
  // A leading title is taken off before parsing so that the flags behind it start the list. A
  // first word beginning with "-" is left for the flag parser.
  if (!rest.empty() && !rest[0].starts_with("-")) {
    title = rest[0];
    rest.erase(rest.begin());
  }
  base::FlagSet fs("report " + kind);
  std::string* body = fs.String("body", "", "details (steps to reproduce / description)");
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project this report belongs to");
  if (base::Error stop = parseOrExit(fs, rest, io)) return base::Fail(stop);
  // A title found in front wins; the first positional argument left after parsing is used only
  // when there was none.
  if (title.empty()) title = fs.Arg(0);
  if (title.empty()) return base::Fail(base::Errorf("title required: zelto report %s \"<title>\" [--body ...]", kind));
  wire::Report r;
  r.Kind = kind;
  r.Title = title;
  r.Body = *body;
  r.Project = *project;
  auto id = CreateReport(c, ctx, r);
  if (!id) return base::Fail(id.error());
  io.Out << base::Sprintf("filed %s report %s", kind, *id) << "\n";
  return {};
}

// Four decimals keep small amounts visible: 0.0042 would print as 0.00 with two.
std::string money4(double v) { return base::Sprintf("%.4f", v); }

}  // namespace

// Both limits count bytes, not characters, so a title with accented letters is cut sooner than a
// plain ASCII one of equal length. A title of exactly kReportTitleMax bytes is kept whole. The
// ellipsis is added after the cut and takes three more bytes in UTF-8.
std::string reportTitleCell(std::string_view title) {
  if (title.size() <= kReportTitleMax) return std::string(title);
  return std::string(base::CutAtByteLimit(title, kReportTitleCut)) + "…";
}

// Uses the time zone of the machine running the command, so one entry can show different times on
// two machines. A time that cannot be converted gives an empty string.
std::string localStamp(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  // The usual stamp has 19 characters, for example "2024-01-31 08:05:09", which leaves room for
  // the terminator and for longer years.
  char buf[32];
  const size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

base::Result<> CmdReport(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) return base::Fail(base::NewError(std::string(kReportUsage)));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "bug" || args[0] == "feature") return fileReport(ctx, c, args[0], rest, io);
  if (args[0] == "status") {
    // The id and the new status are both positional. The status word is sent as typed, and words
    // after the second are ignored.
    if (rest.size() < 2) {
      return base::Fail(base::NewError("usage: zelto report status <id> <open|triaged|done|wontfix>"));
    }
    if (auto ok = SetReportStatus(c, ctx, rest[0], rest[1]); !ok) return base::Fail(ok.error());
    io.Out << base::Sprintf("report %s -> %s", rest[0], rest[1]) << "\n";
    return {};
  }
  return base::Fail(base::Errorf("unknown report subcommand %q (want bug|feature|status)", args[0]));
}

// Shows reports from the server in one table. Unlike filing a report, --project does not fall back
// on the configured project, so a bare call sends three empty filters.
base::Result<> CmdReports(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  base::FlagSet fs("reports");
  std::string* kind = fs.String("kind", "", "filter: bug|feature");
  std::string* status = fs.String("status", "", "filter: open|triaged|done|wontfix");
  std::string* project = fs.String("project", "", "filter by project");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = ListReports(c, ctx, *kind, *status, *project);
  if (!got) return base::Fail(got.Err);
  TableWriter tw;
  // The header and the row format below must keep the same columns in the same order, since only
  // tabs tie a value to its heading.
  tw.Add("ID\tKIND\tSTATUS\tTRIAGE\tSCORE\tFIX\tREPORTER\tTITLE");
  for (const auto& r : got.Value) {
    // substr stops at the end of a shorter id, so only longer ones are cut: "0123456789ab" shows
    // as "01234567". The result is for display and may not identify the task on its own.
    const std::string fix = r.AutoFixTaskID.empty() ? "-" : r.AutoFixTaskID.substr(0, kFixIDShown);
    tw.Add(base::Sprintf("%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s", r.ID, r.Kind, r.Status,
                         r.TriageStatus.empty() ? "-" : r.TriageStatus, r.DetailScore, fix, r.Reporter,
                         reportTitleCell(r.Title)));
  }
  tw.Flush(io.Out);
  return {};
}

base::Result<> CmdAudit(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  // "verify" counts only as the first word and is tested before flag parsing; otherwise the
  // arguments belong to the listing.
  if (!args.empty() && args[0] == "verify") {
    auto v = AuditVerify(c, ctx);
    if (!v) return base::Fail(v.error());
    // The line is the verdict: a broken chain is reported, not failed.
    if (v->OK) {
      io.Out << base::Sprintf("audit chain intact — %d entries verified", v->Entries);
      if (v->Legacy > 0) io.Out << base::Sprintf(" (%d legacy pre-chaining rows skipped)", v->Legacy);
      io.Out << "\n";
    } else if (!v->Unverifiable.empty()) {
      // Tested before the tampering case, so a chain that could not be checked is not announced as
      // broken.
      io.Out << "⚠ AUDIT CHAIN UNVERIFIABLE — " << ForTerminal(v->Unverifiable, Breaks::Fold) << "\n";
    } else {
      // Entries counts what was verified before the break, while BrokenAt is an entry id; the two
      // numbers need not be adjacent.
      io.Out << base::Sprintf("⚠ AUDIT TAMPERING DETECTED — chain breaks at entry id %d (%d verified before it)",
                              v->BrokenAt, v->Entries)
             << "\n";
    }
    return {};
  }
  base::FlagSet fs("audit");
  int64_t* limit = fs.Int("limit", 50, "how many recent entries to show");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto entries = ListAudit(c, ctx, *limit);
  if (!entries) return base::Fail(entries.error());
  // No return is needed: the loop below does nothing for an empty list.
  if (entries->empty()) io.Out << "(no audit entries)\n";
  for (const auto& e : *entries) {
    // The actor and the path are whatever the recorded caller sent.
    io.Out << base::Sprintf("  %s  %-16s %-6s %-28s -> %d", localStamp(e.TS), ForTerminal(e.Actor, Breaks::Fold),
                            ForTerminal(e.Action, Breaks::Fold), ForTerminal(e.Target, Breaks::Fold), e.Status)
           << "\n";
  }
  return {};
}

// Prints the two totals first and then, if the reply has them, one line per day.
base::Result<> CmdCost(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("cost");
  int64_t* since = fs.Int64("since", 0, "only count ledger rows at/after this Unix timestamp");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = Cost(c, ctx, *since);
  if (!got) return base::Fail(got.error());
  io.Out << base::Sprintf("frontier avoided: $%.4f", got->FrontierAvoided) << "\n"
         << base::Sprintf("frontier spent:   $%.4f", got->FrontierSpent) << "\n";
  // The daily list is optional and is tested before it is dereferenced; without it only the totals
  // appear.
  if (got->ByDay) {
    for (const auto& d : *got->ByDay) {
      io.Out << base::Sprintf("  %s  avoided $%.4f  spent $%.4f", d.Day, d.Avoided, d.Spent) << "\n";
    }
  }
  return {};
}

base::Result<> CmdRuns(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("runs");
  std::string* project = fs.String("project", "", "filter by project (empty = any)");
  std::string* task = fs.String("task", "", "filter to a single task");
  int64_t* since = fs.Int64("since", 0, "only ledger rows at/after this Unix timestamp");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  std::string task_id = *task;
  // An empty id means no task filter and must not be resolved. A given one is replaced by its full
  // form first, and an id that fails to resolve ends the command before the ledger is queried.
  if (!task_id.empty()) {
    auto full = resolveTaskID(ctx, c, task_id);
    if (!full) return base::Fail(full.error());
    task_id = *full;
  }
  auto rows = Runs(c, ctx, *project, task_id, *since);
  if (!rows) return base::Fail(rows.error());
  TableWriter tw;
  tw.Add("TASK\tSTAGE\tENDPOINT\tTOKENS_IN\tTOKENS_OUT\tCOST\tFRONTIER_EQ\tWHEN\tPROJECT\tOUTCOME");
  for (const auto& r : *rows) {
    // A timestamp of zero or less prints "-", because an age counted from 1970 would mislead.
    tw.Add(base::Sprintf("%s\t%s\t%s\t%d\t%d\t%s\t%s\t%s\t%s\t%s", r.TaskID, r.Stage, r.EndpointID, r.TokensIn,
                         r.TokensOut, money4(r.Cost), money4(r.FrontierEquivCost), r.Ts > 0 ? ago(r.Ts) : "-",
                         r.Project, r.Outcome));
  }
  tw.Flush(io.Out);
  return {};
}

base::Result<> CmdWorkers(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  base::FlagSet fs("workers");
  // The command has no flags of its own, but parsing still lets unexpected ones be handled as
  // elsewhere.
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto workers = ListWorkers(c, ctx);
  if (!workers) return base::Fail(workers.error());
  TableWriter tw;
  tw.Add("ID\tNAME\tSTATUS\tAGE\tROLE\tCAPS");
  for (const auto& w : *workers) {
    // Looked up with find because the role is optional metadata; a worker without one gets an
    // empty cell. The AGE column below is the time since the last heartbeat, not since the worker
    // started.
    auto role = w.Metadata.find("role");
    tw.Add(base::Sprintf("%s\t%s\t%s\t%s\t%s\t%s", w.ID, w.Name, w.Status, ago(w.LastHeartbeat),
                         role == w.Metadata.end() ? "" : role->second, base::JoinStrings(w.Capabilities, ", ")));
  }
  tw.Flush(io.Out);
  return {};
}

base::Result<> CmdEndpoints(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io) {
  base::FlagSet fs("endpoints");
  bool* zero_rate =
      fs.Bool("zero-rate", false, "list only endpoints recorded free (0 in, 0 out), for an operator to confirm each");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto endpoints = ListEndpoints(c, ctx);
  if (!endpoints) return base::Fail(endpoints.error());
  TableWriter tw;
  tw.Add("ID\tPROVIDER\tMODEL\tTIER\t$OUT\tAVAIL");
  for (const auto& e : *endpoints) {
    // Free means both prices are recorded and both are zero. With 0 in and no output price the
    // endpoint is "unpriced", not free, so a missing price cannot pass for a zero one.
    const bool free = e.CostInPerMtok && e.CostOutPerMtok && *e.CostInPerMtok == 0 && *e.CostOutPerMtok == 0;
    // The filter runs here on the full list, after the request.
    if (*zero_rate && !free) continue;
    // Only the output price has a column, so an endpoint costing 0.5 in and 0 out shows 0.0000 yet
    // is left out by --zero-rate.
    tw.Add(base::Sprintf("%s\t%s\t%s\t%d\t%s\t%t", e.ID, e.Provider, e.Model, e.CapabilityTier,
                         e.CostOutPerMtok ? money4(*e.CostOutPerMtok) : "unpriced", e.Available));
  }
  tw.Flush(io.Out);
  return {};
}

}  // namespace zk::cli
