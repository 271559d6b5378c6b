// The role-wake verb: which payload this seat runs, and its converge with a
// summary that stays off standard error until something changes.
#include <algorithm>
#include <ostream>

#include "base/format.h"
#include "base/host.h"
#include "cli/seat/coordination_internal.h"
#include "version/version.h"

namespace zk::cli {

namespace {

constexpr std::string_view kRoleWakeUsage = "usage: zelto role-wake [status|converge] [-dry-run]";

}  // namespace

// Prints nothing for a zero or negative count, so callers can pass the raw result of a count and
// need no check of their own.
void warnModified(std::ostream& out, int64_t count) {
  if (count <= 0) return;
  out << base::Sprintf(
      "⛔ %d file(s) differ from every version this build has shipped and were LEFT ALONE.\n   They stop receiving "
      "fixes until the difference is folded in or the file is deleted.\n",
      count);
}

// Gathers the withheld results before printing, because the headline states their number ahead of
// the lines that name them. The gathered pointers point into results, so they are good only while
// that vector lives unchanged.
void warnWithheld(std::ostream& out, const std::vector<wake::Result>& results) {
  std::vector<const wake::Result*> withheld;
  for (const auto& r : results) {
    if (r.Outcome == wake::Outcome::Withheld) withheld.push_back(&r);
  }
  if (withheld.empty()) return;
  out << base::Sprintf(
      "⛔ %d wiring change(s) were WITHHELD and nothing was written.\n   The hook file is not armed, so this seat's "
      "pipeline scope does NOT survive a restart.\n",
      withheld.size());
  for (const auto* r : withheld) out << base::Sprintf("   %s: %s\n", r->Name, r->Detail);
}

// Takes its operations, version text and clock from deps, so a test can script them. The order is
// help, home directory, then subcommand, which means that an unresolved home fails the verb before
// an unknown subcommand is noticed.
base::Result<> roleWakeWith(const base::Context& /*ctx*/, Client& c, const std::vector<std::string>& args,
                            const Streams& io, const roleWakeDeps& deps) {
  // Answered before the home directory is looked up or an operation runs. Only a first word of
  // status suppresses the converge usage.
  if (inHelpMode() || c.HelpRequest()) {
    if (args.empty() || args.front() != "status") {
      io.Out << "Usage of role-wake converge:\n  -dry-run\n    \tplan the converge and write nothing: report what each "
                "payload file WOULD become\n";
    }
    return {};
  }
  const std::string sub = args.empty() ? "status" : args.front();
  bool dry_run = false;
  // Word 0 is the subcommand, so the scan starts at 1. Either spelling of the flag counts at any
  // later position, and other words are ignored.
  for (size_t i = 1; i < args.size(); ++i) dry_run = dry_run || args[i] == "-dry-run" || args[i] == "--dry-run";
  auto home = base::UserHomeDir();
  if (!home) return base::Fail(base::Errorf("role-wake: cannot resolve home dir: %w", home.error()));
  wake::ConvergeOptions opts = wake::DefaultOptions(*home, deps.Version);
  opts.DryRun = dry_run;

  if (sub == "status") {
    const auto lines = deps.Ops.Status(opts);
    io.Out << base::Sprintf("role-wake payload on this seat (zelto build %s):\n", deps.Version)
           << wake::StatusReport(lines);
    warnModified(io.Out, std::count_if(lines.begin(), lines.end(),
                                       [](const wake::StatusLine& l) { return l.State == "locally modified"; }));
    return {};
  }
  if (sub != "converge") {
    return base::Fail(base::Errorf("unknown role-wake subcommand %q\n  %s", sub, kRoleWakeUsage));
  }
  auto results = deps.Ops.Converge(opts);
  // Returns before the report and the note, so a refused converge leaves the recorded outcome as
  // it was.
  if (!results) {
    io.Err << base::Sprintf("⛔ role-wake converge FAILED (%s): %v\n", deps.Version, results.error());
    return base::Fail(base::Errorf("role-wake converge: %w", results.error()));
  }
  const std::string line = wake::OutcomeLine(deps.Version, *results);
  io.Out << deps.Ops.Report(*results) << line << "\n";
  const auto now = deps.Now ? deps.Now() : std::chrono::system_clock::now();
  // Written in a dry run too: the summary is the same, only the converge
  // itself writes nothing.
  wake::NoteResult noted = wake::NoteOutcome(wake::OutcomePath(opts), wake::OutcomeKey(deps.Version, *results),
                                             wake::Sticky(*results), now, wake::kStickyReminder);
  // Standard output has already had the summary; standard error repeats it only when the note
  // calls it news.
  if (noted.News) {
    io.Err << line << "\n";
    if (noted.Err) {
      io.Err << base::Sprintf(
          "⚠ role-wake: could not record the converge outcome (%v) — this line will repeat every tick until it can "
          "be written, which is the intended noise\n",
          noted.Err);
    }
  }
  auto count = [&](wake::Outcome o) {
    return std::count_if(results->begin(), results->end(), [o](const wake::Result& r) { return r.Outcome == o; });
  };
  // Checked after the report and the note, so a run with failed writes still shows and records its
  // outcome. The early return leaves out the warnings below.
  if (const auto failed = count(wake::Outcome::Failed); failed > 0) {
    return base::Fail(base::Errorf("%d converge change(s) could not be written", failed));
  }
  warnModified(io.Out, count(wake::Outcome::LocallyModified));
  warnWithheld(io.Out, *results);
  return {};
}

base::Result<> CmdRoleWake(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  // The null clock makes roleWakeWith read the system clock.
  return roleWakeWith(ctx, c, args, io, roleWakeDeps{wake::Binding(), version::Text(), nullptr});
}

}  // namespace zk::cli
