// Path claims, facts, jobs and the wake log: thin commands over one route
// each, scoped by the configured project.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/config_internal.h"
#include "cli/routes_seat.h"
#include "cli/seat/seat_cmds_internal.h"
#include "cli/seat/seat_internal.h"
#include "cli/table.h"

namespace zk::cli {

namespace {

// The commands here that build no FlagSet ask this first and return success, so in help mode they
// neither load the config nor send a request. CmdClaim reads -h in its own scanner instead.
bool seatRecordsInHelp(const Client& c) { return inHelpMode() || c.HelpRequest(); }

// Rounds towards the past, also before 1970: 10.9 s gives 10 and -0.5 s gives -1, where a plain
// cast would cut towards zero.
int64_t unixSecondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "MM-DD HH:MM:SS" in the local time zone.
std::string wakeTime(int64_t unix_seconds) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  // localtime_r fills this local struct, so no static buffer is shared between threads.
  struct tm tm {};
  localtime_r(&secs, &tm);
  // The text is 14 characters long, well inside the buffer. strftime returns the length without
  // the terminating zero, which is what the string constructor below needs.
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// What scanClaimArgs read. When Help is set the scan stopped early, so the other fields may be
// half filled and must not be acted on.
struct claimArgs {
  std::vector<std::string> Paths;
  std::string Branch;
  std::string Note;
  bool Help = false;
};

// claim's own scanner: its flags take the next word whatever it is, and
// paths may come before and after them.
base::Result<claimArgs> scanClaimArgs(const std::vector<std::string>& args) {
  // The words "a.cc --note --branch b.cc" give the paths a.cc and b.cc and the note "--branch",
  // because --note swallows the word after it unseen.
  claimArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help ends the scan at once: mistakes after it go unreported, while one before it has already
    // failed the call.
    if (a == "-h" || a == "--help") {
      out.Help = true;
      return out;
    }
    if (a == "--branch" || a == "--note") {
      // The bounds check has to come before the ++i below, or a flag in last place would read past
      // the end of args.
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("missing value for %s", a));
      (a == "--branch" ? out.Branch : out.Note) = args[++i];
      continue;
    }
    // Tested after the known flags, so whatever still begins with a dash is refused, a lone "-"
    // and "--note=x" included. A file whose name begins with a dash can be given as ./-name.
    if (a.starts_with("-")) return base::Fail(base::Errorf("unknown flag %q; see zelto claim -h", a));
    out.Paths.push_back(a);
  }
  return out;
}

}  // namespace

// Runs in the order scan, help, config, list, create. The list request precedes the create
// request, so the new claim cannot show up among the existing ones, and a failed listing means
// that nothing is claimed.
base::Result<> CmdClaim(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  auto scanned = scanClaimArgs(args);
  if (!scanned) return base::Fail(scanned.error());
  // Answered before the config is loaded, so the usage text also reaches a seat that has no worker
  // yet.
  if (scanned->Help) {
    io.Err << "Usage: zelto claim <path...> [--branch b] [--note msg]\n"
           << "Use 'zelto unclaim <id>' to release a claim.\n";
    return {};
  }
  const Config cfg = LoadConfig(io.Err);
  // A claim is recorded under the worker id. This test comes before the one for paths, so a seat
  // without a worker hears about the session first, even when it gave no paths.
  if (cfg.Worker.empty()) return base::Fail(missingSessionError(ctx, c, cfg));
  if (scanned->Paths.empty()) return base::Fail(base::NewError("at least one path is required"));

  auto existing = ListClaims(c, ctx, cfg.Project);
  if (!existing) return base::Fail(existing.error());
  // An overlap is shown, never refused: the seats sort it out between them.
  for (const auto& claim : *existing) {
    // The seat's own earlier claims are skipped, so claiming a path a second time brings no
    // warning.
    if (claim.Worker == cfg.Worker) continue;
    for (const auto& p : claim.Paths) {
      // Paths are compared as plain text: src/a.cc overlaps neither src nor ./src/a.cc. Each match
      // prints its own line, so a path held in two claims of other workers is warned about twice.
      if (std::find(scanned->Paths.begin(), scanned->Paths.end(), p) != scanned->Paths.end()) {
        io.Out << base::Sprintf("warning: %s already claimed by %s\n", p, claim.Worker);
      }
    }
  }
  wire::Claim claim;
  claim.Project = cfg.Project;
  claim.Worker = cfg.Worker;
  claim.Paths = scanned->Paths;
  claim.Branch = scanned->Branch;
  claim.Note = scanned->Note;
  auto id = CreateClaim(c, ctx, claim);
  if (!id) return base::Fail(id.error());
  // The id goes to the user because unclaim takes it as its argument.
  io.Out << base::Sprintf("claimed %d path(s) in %s (id %s)\n", claim.Paths.size(), cfg.Project, *id);
  return {};
}

// Lists the claims as a table, one row per claim, with its paths joined by commas in a single
// cell. Fields are parted by tabs, which TableWriter turns into columns.
base::Result<> CmdClaims(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (seatRecordsInHelp(c)) return {};
  const Config cfg = LoadConfig(io.Err);
  // Looks for --all anywhere among the words and ignores the rest. With it, an empty project goes
  // to ListClaims in place of the configured one.
  const bool all = std::find(args.begin(), args.end(), "--all") != args.end();
  auto claims = ListClaims(c, ctx, all ? std::string() : cfg.Project);
  if (!claims) return base::Fail(claims.error());
  TableWriter table;
  table.Add("ID\tWORKER\tPATHS\tBRANCH\tNOTE");
  for (const auto& cl : *claims) {
    table.Add(
        base::Sprintf("%s\t%s\t%s\t%s\t%s", cl.ID, cl.Worker, base::JoinStrings(cl.Paths, ","), cl.Branch, cl.Note));
  }
  table.Flush(io.Out);
  return {};
}

// Sends the claim id together with this seat's worker id, so both are needed. Words after the
// first are not read.
base::Result<> CmdUnclaim(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (seatRecordsInHelp(c)) return {};
  if (args.empty()) return base::Fail(base::NewError("usage: zelto unclaim <id>"));
  const Config cfg = LoadConfig(io.Err);
  if (cfg.Worker.empty()) return base::Fail(missingSessionError(ctx, c, cfg));
  if (auto r = ReleaseClaim(c, ctx, args.front(), cfg.Worker); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("released %s\n", args.front());
  return {};
}

base::Result<> CmdFactSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (seatRecordsInHelp(c)) return {};
  // Key and value are the first two words and later ones are not read, so a value with spaces has
  // to arrive as one quoted argument.
  if (args.size() < 2) return base::Fail(base::NewError("usage: zelto fact set <key> <value>"));
  const Config cfg = LoadConfig(io.Err);
  if (auto r = SetFact(c, ctx, cfg.Project, args[0], args[1]); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("set %s\n", args[0]);
  return {};
}

base::Result<> CmdFactGet(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (seatRecordsInHelp(c)) return {};
  if (args.empty()) return base::Fail(base::NewError("usage: zelto fact get <key>"));
  const Config cfg = LoadConfig(io.Err);
  auto value = GetFact(c, ctx, cfg.Project, args[0]);
  if (!value) return base::Fail(value.error());
  // The bare value and a newline, without the key, so a script can capture the output as it is.
  io.Out << *value << "\n";
  return {};
}

// The body of CmdFacts with the clock as a parameter. The UPDATED column holds ages relative to
// that clock, so a fixed clock gives fixed output.
base::Result<> factsAt(const base::Context& ctx, Client& c, const std::vector<std::string>&, const Streams& io,
                       const base::Clock& clock) {
  if (seatRecordsInHelp(c)) return {};
  const Config cfg = LoadConfig(io.Err);
  auto facts = ListFacts(c, ctx, cfg.Project);
  if (!facts) return base::Fail(facts.error());
  // An empty list prints a line of its own instead of a header with no rows below it.
  if (facts->empty()) {
    io.Out << "(no facts)\n";
    return {};
  }
  TableWriter table;
  table.Add("KEY\tVALUE\tUPDATED");
  for (const auto& f : *facts) table.Add(base::Sprintf("%s\t%s\t%s", f.Key, f.Value, ago(f.Updated, clock)));
  table.Flush(io.Out);
  return {};
}

base::Result<> CmdFacts(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  return factsAt(ctx, c, args, io, base::SystemClock());
}

// The body of CmdJobs with the clock passed in for the UPDATED ages. The flag pointers hold their
// defaults until parseOrExit has run, so they are read after it.
base::Result<> jobsAt(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                      const base::Clock& clock) {
  base::FlagSet fs("jobs");
  std::string* host = fs.String("host", "", "filter by host");
  bool* all = fs.Bool("all", false, "list across all projects");
  if (base::Error exit = parseOrExit(fs, args, io)) return base::Fail(exit);
  const Config cfg = LoadConfig(io.Err);
  // --all blanks the project but leaves the host filter alone: "--all --host h1" asks for host h1
  // with an empty project.
  auto jobs = ListJobs(c, ctx, *host, *all ? std::string() : cfg.Project);
  if (!jobs) return base::Fail(jobs.error());
  if (jobs->empty()) {
    io.Out << "(no jobs)\n";
    return {};
  }
  TableWriter table;
  table.Add("NAME\tHOST\tSCHEDULE\tSTATUS\tUPDATED\tRECIPE");
  for (const auto& j : *jobs) {
    table.Add(
        base::Sprintf("%s\t%s\t%s\t%s\t%s\t%s", j.Name, j.Host, j.Schedule, j.Status, ago(j.Updated, clock), j.Recipe));
  }
  table.Flush(io.Out);
  return {};
}

base::Result<> CmdJobs(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  return jobsAt(ctx, c, args, io, base::SystemClock());
}

// Builds the whole job from the flags and the configured project. A flag left out puts an empty
// string in its field; there is no merge here with a job stored earlier.
base::Result<> CmdJobSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("job set");
  std::string* name = fs.String("name", "", "job name (required, unique)");
  std::string* host = fs.String("host", "", "host that owns the job");
  std::string* schedule = fs.String("schedule", "", "schedule (e.g. @hourly, cron expr)");
  std::string* recipe = fs.String("recipe", "", "how to recreate the job");
  std::string* status = fs.String("status", "", "status (e.g. running, stopped)");
  if (base::Error exit = parseOrExit(fs, args, io)) return base::Fail(exit);
  // Checked by hand because the flag set accepts a missing --name and leaves its empty default.
  if (name->empty()) return base::Fail(base::NewError("--name is required"));
  const Config cfg = LoadConfig(io.Err);
  wire::Job job;
  job.Name = *name;
  job.Project = cfg.Project;
  job.Host = *host;
  job.Schedule = *schedule;
  job.Recipe = *recipe;
  job.Status = *status;
  if (auto r = SetJob(c, ctx, job); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("set job %s\n", *name);
  return {};
}

// The name goes out without a project and no config is read, so the configured project does not
// limit which job is removed. The flag text of "job set" calls the name unique.
base::Result<> CmdJobRm(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (seatRecordsInHelp(c)) return {};
  if (args.empty()) return base::Fail(base::NewError("usage: zelto job rm <name>"));
  if (auto r = DeleteJob(c, ctx, args[0]); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("removed job %s\n", args[0]);
  return {};
}

// The body of CmdWakes with the clock passed in. It turns the two ages into a window of Unix times
// and hands role, window and row limit to ListWakes; nothing is filtered here afterwards.
base::Result<> wakesAt(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                       const base::Clock& clock) {
  base::FlagSet fs("wakes");
  std::string* role = fs.String("role", "", "filter by role (exact match)");
  int64_t* limit = fs.Int("limit", 50, "max rows");
  auto* since = fs.Duration("since", std::chrono::nanoseconds(0), "only wakes newer than this (e.g. 24h)");
  auto* until = fs.Duration("until", std::chrono::nanoseconds(0),
                            "only wakes OLDER than this (e.g. 1h) — the far edge of the window");
  if (base::Error exit = parseOrExit(fs, args, io)) return base::Fail(exit);
  // Read once, so both edges are measured from the same moment.
  const auto now = clock.Now();
  // With now at 1000000, "--since 24h --until 1h" gives from 913600 and to 996400. A flag that is
  // absent, zero or negative leaves its edge at 0.
  const int64_t from = since->count() > 0 ? unixSecondsOf(now - *since) : 0;
  const int64_t to = until->count() > 0 ? unixSecondsOf(now - *until) : 0;
  auto wakes = ListWakes(c, ctx, *role, from, to, *limit);
  if (!wakes) return base::Fail(wakes.error());
  if (wakes->empty()) {
    io.Out << "no wake decisions in this window (the query ran and matched nothing)\n";
    return {};
  }
  TableWriter table;
  table.Add("TIME\tROLE\tDECISION\tDETAIL");
  for (const auto& w : *wakes) {
    // Shows the moment itself in local time, not an age as the facts and jobs tables do.
    table.Add(base::Sprintf("%s\t%s\t%s\t%s", wakeTime(w.Ts), w.Role, w.Decision, w.Detail));
  }
  table.Flush(io.Out);
  return {};
}

base::Result<> CmdWakes(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  return wakesAt(ctx, c, args, io, base::SystemClock());
}

}  // namespace zk::cli
