/*
 * Runs the check commands: CmdCheck hands show and log to their own functions, which fetch stored
 * bytes through the client. For show, the body is parsed into a storedCheckReport, held against a
 * git remote by verifyCheckReport if asked, then printed raw or through renderCheckReport.
 * Verification reaches git through a gitRunner, so its rules stay apart from how the process is
 * started. A refused verdict ends the command before the report is printed.
 */
#include <map>
#include <memory>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/frame_internal.h"
#include "cli/routes_reports.h"
#include "cli/task/check_internal.h"
#include "httpc/httpc.h"

namespace zk::cli {

namespace {

// The triage value, read only to show it.
struct checkTriageGroup {
  std::vector<std::string> Checks;
  std::string LikelyCause;
};
template <class Io>
void JSONFields(Io& io, checkTriageGroup& g) {
  io.Field("checks", g.Checks);
  io.Field("likely_cause", g.LikelyCause);
}
struct checkTriage {
  std::string Model;
  std::vector<checkTriageGroup> Groups;
};
template <class Io>
void JSONFields(Io& io, checkTriage& t) {
  io.Field("model", t.Model);
  io.Field("groups", t.Groups);
}

// Discards whatever the flag set would print.
class nullCheckBuf final : public std::streambuf {
 protected:
  // The result must differ from EOF, or the stream would take the dropped character for a failed
  // write and set its bad state.
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::ostream& nowhere() {
  // The buffer is declared before the stream that points at it, so it is built first and destroyed
  // last.
  static nullCheckBuf buf;
  static std::ostream out(&buf);
  return out;
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// 0: yes, 1: no, anything else: the error.
base::Result<bool> isAncestor(const base::Context& ctx, const gitRunner& git, const std::string& a,
                              const std::string& b) {
  // Exit code 1 is git's plain "no", yet gitIn attaches an error to it as to any failed run. The
  // codes therefore have to be tested before Err is looked at.
  gitRun r = git(ctx, {"merge-base", "--is-ancestor", a, b});
  if (r.Code == 0) return true;
  if (r.Code == 1) return false;
  return base::Fail(r.Err ? r.Err : base::Errorf("exit %d", r.Code));
}

}  // namespace

// Uppercase digits are refused because the head is later compared as text with what git prints,
// which is lowercase. A 64-digit SHA-256 object name fails on its length.
bool isHex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// The runner owns its copy of repo, so it may outlive the caller's string. A run that could not
// start gives code -1, and a non-zero exit keeps both its code and its output, so callers can tell
// the two apart.
gitRunner gitIn(std::string repo) {
  return [repo = std::move(repo)](const base::Context& ctx, const std::vector<std::string>& args) -> gitRun {
    base::RunOptions o;
    o.Argv = {"git", "-C", repo};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    // With prompting off, a remote that wants credentials makes git fail instead of waiting at the
    // terminal.
    o.Env = {"GIT_TERMINAL_PROMPT=0"};
    o.Stop = ctx.stop_token();
    const std::string joined = base::JoinStrings(args, " ");
    auto ran = base::RunProgram(o);
    if (!ran) return {"", -1, base::Errorf("git %s: %w", joined, ran.error())};
    if (ran->Ok()) return {ran->Stdout, 0, {}};
    return {ran->Stdout, ran->ExitCode,
            base::Errorf("git %s: exit %d: %s", joined, ran->ExitCode, base::TrimSpace(ran->Stderr))};
  };
}

// The flag set writes parsed values through pointers into opts, so opts must stay alive and in
// place until parsing is done. The defaults for repo, remote and main are given here, not in the
// struct.
std::unique_ptr<base::FlagSet> checkShowFlags(checkShowOptions& opts) {
  auto fs = std::make_unique<base::FlagSet>("check show");
  fs->SetOutput(&nowhere());
  fs->BoolVar(&opts.JSON, "json", false, "print the stored body verbatim");
  fs->BoolVar(&opts.Verify, "verify", false, "check the report's shas against the forge first; exit 1 on any failure");
  fs->StringVar(&opts.Repo, "repo", ".", "the git checkout --verify runs in");
  fs->StringVar(&opts.Remote, "remote", "origin", "the remote --verify reads the branch and main from");
  fs->StringVar(&opts.Main, "main", "main", "the main branch on that remote");
  return fs;
}

// Prints a summary line, one row for each check, details for those that did not pass, and last the
// triage. Missing shas and commands appear as "-" so that the columns stay readable.
void renderCheckReport(std::ostream& out, const storedCheckReport& r) {
  std::string overall = r.Overall;
  // Raises ASCII letters and leaves the rest alone, so "not-run" becomes "NOT-RUN" whatever the
  // locale.
  for (char& ch : overall) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  out << base::Sprintf("%s  head %s  base %s  report %s", overall, orDash(r.HeadSHA), orDash(r.BaseSHA), r.ReportID)
      << "\n";
  if (!r.Reason.empty()) out << "reason: " << r.Reason << "\n";
  for (const auto& c : r.Checks) {
    out << base::Sprintf("  %-20s %-8s %7dms  %s%s", c.ID, c.State, c.WallMs, orDash(c.Command),
                         c.Required ? "" : " (not required)")
        << "\n";
  }
  for (const auto& c : r.Checks) {
    // Any state other than "pass" gets a detail block, so "timeout" or a state this code has never
    // heard of is shown as well.
    if (c.State == "pass") continue;
    out << "\n" << base::Sprintf("== %s: %s", c.ID, c.State) << "\n";
    if (!c.Reason.empty()) out << "reason: " << c.Reason << "\n";
    if (c.LogRef) {
      out << base::Sprintf("log: %s (%d bytes; zelto check log %s)", *c.LogRef, c.LogBytes, *c.LogRef) << "\n";
    }
    // The stored tail may end in several newlines or in none. Trimming them and adding one back
    // keeps the blank line between blocks uniform: "bad\n\n" prints as "bad\n".
    const std::string tail = trimTrailingNewlines(c.LogTail);
    if (!tail.empty()) out << tail << "\n";
  }
  const std::string raw = base::TrimSpace(r.Triage.Text);
  if (raw.empty() || raw == "null") return;
  checkTriage t;
  // Triage is advisory, so a value of the wrong shape, such as a bare string, costs one line of
  // output and does not fail the command.
  if (auto ok = base::json::Unmarshal(raw, t, base::json::ReadOptions::Lenient()); !ok) {
    out << "\n" << base::Sprintf("triage (advisory): unreadable: %v", ok.error()) << "\n";
    return;
  }
  out << "\n" << base::Sprintf("triage (%s, advisory)", orDash(t.Model)) << "\n";
  for (const auto& g : t.Groups) {
    out << base::Sprintf("  %s: %s", base::JoinStrings(g.Checks, ", "), g.LikelyCause) << "\n";
  }
}

// Goes from cheap local tests to the remote and then to history, and stops at the first refusal.
// STALE covers a remote that cannot be read or a branch that is gone or has moved; MISMATCH covers
// a report whose own claims do not hold.
base::WithError<std::string> verifyCheckReport(const base::Context& ctx, const gitRunner& git,
                                               const std::string& remote, const std::string& main_branch,
                                               const storedCheckReport& r) {
  auto refuse = [](std::string verdict) -> base::WithError<std::string> {
    base::Error err = base::NewError(verdict);
    return {std::move(verdict), std::move(err)};
  };
  const std::string& head = r.HeadSHA;
  const std::string& base_sha = r.BaseSHA;
  // A not-run report is refused even if it carries a head, so this test comes before the sha
  // format is looked at.
  if (r.Overall == "not-run" || head.empty()) {
    return refuse(base::Sprintf("MISMATCH: report %s is %s and carries no head_sha, so there is nothing to verify",
                                r.ReportID, orDash(r.Overall)));
  }
  // Past this point both values are plain hex, so git cannot take them for options or revision
  // expressions.
  if (!isHex40(head) || !isHex40(base_sha)) {
    return refuse(
        base::Sprintf("MISMATCH: report %s carries head_sha %q and base_sha %q; both must be 40 lowercase hex",
                      r.ReportID, head, base_sha));
  }
  const std::string branch_ref = "refs/heads/" + r.Branch;
  const std::string main_ref = "refs/heads/" + main_branch;
  // ls-remote treats its ref arguments as patterns and fetch reads them as refspecs. Names that
  // pass check-ref-format hold no "*", "?", "[" or ":", so each stands for one literal ref in both
  // commands.
  for (const auto& [ref, name] : {std::pair{branch_ref, r.Branch}, std::pair{main_ref, main_branch}}) {
    gitRun ok = git(ctx, {"check-ref-format", ref});
    if (ok.Code != 0 || ok.Err) return refuse(base::Sprintf("MISMATCH: %q is not a valid branch name", name));
  }
  gitRun listed = git(ctx, {"ls-remote", "--", remote, branch_ref, main_ref});
  if (listed.Err) {
    return refuse(base::Sprintf("STALE: cannot read %s from %s: %v", r.Branch, remote, listed.Err));
  }
  // ls-remote also matches longer refs that end in the requested path, so the lines are keyed by
  // full ref name and looked up exactly. A line reads as a sha, then a ref; lines without exactly
  // two fields are passed over.
  std::map<std::string, std::string> at;
  std::istringstream lines(base::TrimSpace(listed.Out));
  for (std::string line; std::getline(lines, line);) {
    auto fields = base::Fields(line);
    if (fields.size() == 2) at[std::string(fields[1])] = std::string(fields[0]);
  }
  auto branch_at = at.find(branch_ref);
  if (branch_at == at.end()) {
    return refuse(base::Sprintf("STALE: report ran on %s, branch %s is not on %s", head, r.Branch, remote));
  }
  if (branch_at->second != head) {
    return refuse(base::Sprintf("STALE: report ran on %s, branch is at %s", head, branch_at->second));
  }
  auto main_at = at.find(main_ref);
  if (main_at == at.end()) {
    return refuse(
        base::Sprintf("MISMATCH: %s has no branch %s to check base %s against", remote, main_branch, base_sha));
  }
  // Ancestry is later tested against this listed commit, not against a ref read again, so the
  // verdict names the very commit that was compared even if main moves meanwhile.
  const std::string main_commit = main_at->second;
  // The listing gives names but no objects, and the ancestry tests need the history locally. The
  // empty refmap makes git ignore the configured refspecs, so the checkout's remote-tracking
  // branches are not moved by a verification.
  gitRun fetched = git(ctx, {"fetch", "--quiet", "--no-tags", "--refmap=", "--", remote, branch_ref, main_ref});
  if (fetched.Err) {
    return refuse(
        base::Sprintf("STALE: cannot fetch %s and %s from %s: %v", r.Branch, main_branch, remote, fetched.Err));
  }
  // The "^{commit}" suffix makes git look the object up. Without it, rev-parse accepts any 40 hex
  // digits, whether or not such an object exists.
  if (git(ctx, {"rev-parse", "--verify", "--quiet", base_sha + "^{commit}"}).Code != 0) {
    return refuse(
        base::Sprintf("MISMATCH: base %s is not a commit reachable from %s or %s", base_sha, r.Branch, main_branch));
  }
  // A commit counts as its own ancestor, so a base equal to the head passes here and is then
  // judged against main.
  auto on_head = isAncestor(ctx, git, base_sha, head);
  if (!on_head) {
    return refuse(base::Sprintf("MISMATCH: cannot tell whether base %s is an ancestor of head %s: %v", base_sha, head,
                                on_head.error()));
  }
  if (!*on_head) return refuse(base::Sprintf("MISMATCH: base %s is not an ancestor of head %s", base_sha, head));
  auto on_main = isAncestor(ctx, git, base_sha, main_commit);
  if (!on_main) {
    return refuse(
        base::Sprintf("MISMATCH: cannot tell whether base %s is on %s: %v", base_sha, main_branch, on_main.error()));
  }
  if (!*on_main) {
    return refuse(
        base::Sprintf("MISMATCH: base %s is not on %s (%s is at %s)", base_sha, main_branch, main_branch, main_commit));
  }
  return {base::Sprintf("VERIFIED: %s is at head %s; base %s is an ancestor of head and of %s (%s)", r.Branch, head,
                        base_sha, main_branch, main_commit),
          {}};
}

// The id has to come before the flags. The body is parsed even for --json, so unreadable JSON is
// refused instead of being passed on.
base::Result<> cmdCheckShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            std::ostream& out, std::ostream& errs) {
  if (args.empty() || args[0].starts_with("-")) return base::Fail(base::NewError(std::string(kCheckUsage)));
  const std::string id = args[0];
  checkShowOptions opts;
  auto fs = checkShowFlags(opts);
  if (auto parsed = fs->Parse({args.begin() + 1, args.end()}); !parsed) {
    return base::Fail(base::Errorf("%v (%s)", parsed.error(), kCheckUsage));
  }
  if (fs->NArg() > 0) return base::Fail(base::Errorf("unexpected arguments %q (%s)", fs->Args(), kCheckUsage));
  auto body = GetCheckReport(c, ctx, id);
  if (!body) return base::Fail(body.error());
  storedCheckReport report;
  if (auto ok = base::json::Unmarshal(*body, report, base::json::ReadOptions::Lenient()); !ok) {
    return base::Fail(base::Errorf("check report %s is not readable JSON: %w", id, ok.error()));
  }
  if (opts.Verify) {
    // With --json the verdict goes to the error stream, which leaves the output holding nothing
    // but the stored body.
    auto [verdict, err] = verifyCheckReport(ctx, gitIn(opts.Repo), opts.Remote, opts.Main, report);
    (opts.JSON ? errs : out) << verdict << "\n";
    if (err) return base::Fail(base::MakeError<ExitError>(1, err));
  }
  if (opts.JSON) {
    out << *body;
    if (!body->ends_with('\n')) out << "\n";
    // A buffered stream may not show a failed write until it is flushed, so the state is tested
    // after the flush.
    out.flush();
    if (!out) return base::Fail(base::NewError("write check report: short write"));
    return {};
  }
  renderCheckReport(out, report);
  return {};
}

base::Result<> cmdCheckLog(const base::Context& ctx, Client& c, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& errs) {
  if (args.size() != 1 || args[0].starts_with("-")) return base::Fail(base::NewError(std::string(kCheckUsage)));
  auto got = GetCheckLog(c, ctx, args[0]);
  if (!got) return base::Fail(got.error());
  out << got->Body;
  out.flush();
  if (!out) return base::Fail(base::NewError("write check log: short write"));
  const std::string full = httpc::HeaderValue(got->Header, "X-Check-Log-Full-Bytes");
  // The header gives the log's full length as decimal text. With 6 bytes in the body and a header
  // of "2000000" the note is printed; with 5 bytes and "5", or with no header, nothing is added.
  if (!full.empty() && full != std::to_string(got->Body.size())) {
    errs << base::Sprintf("zelto check log: printed %d stored bytes of %s (sha256 of the log as posted %s)",
                          got->Body.size(), full, httpc::HeaderValue(got->Header, "X-Check-Log-SHA256"))
         << "\n";
  }
  return {};
}

base::Result<> CmdCheck(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  // Help is answered before the arguments are checked and before the client is used, so it
  // succeeds without a report id and sends no request.
  if (inHelpMode()) {
    if (!args.empty() && args[0] == "show") {
      checkShowOptions opts;
      io.Err << checkShowFlags(opts)->Defaults();
    }
    return {};
  }
  if (args.empty()) return base::Fail(base::NewError(std::string(kCheckUsage)));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "show") return cmdCheckShow(ctx, c, rest, io.Out, io.Err);
  if (args[0] == "log") return cmdCheckLog(ctx, c, rest, io.Out, io.Err);
  return base::Fail(base::Errorf("unknown check subcommand %q (want show|log)", args[0]));
}

}  // namespace zk::cli
