/*
 * Takes one command line from its arguments to an exit code. Main answers a version request first,
 * then lets beginHelpRequest look for a help flag, finds the verb's row, builds the client and
 * runs the row's handler or that of its sub-verb. Handlers and usage checks end a run by returning
 * an error, which finishRun turns into the exit code and at most one line. Help mode is one flag
 * for the process: once set, errors print nothing and the exit code is 0.
 */
#include "cli/frame.h"

#include <istream>
#include <optional>
#include <ostream>

#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/config_internal.h"
#include "cli/frame_internal.h"
#include "cli/terminal.h"
#include "cli/terminal_internal.h"
#include "mail/configdir.h"
#include "version/version.h"

namespace zk::cli {

namespace {

// Switched on by a help request, for the rest of the process.
bool helpModeOn = false;

}  // namespace

bool inHelpMode() { return helpModeOn; }

void setHelpModeForTest(bool on) { helpModeOn = on; }

namespace {

// Whole words only, and Main asks it of the first argument alone, so "task --version" still goes
// to the verb.
bool isVersionRequest(std::string_view arg) { return arg == "version" || arg == "-version" || arg == "--version"; }

// The lines of the usage text whose command line starts with the first n
// words of path, each with its continuation lines.
std::vector<std::string> selectUsage(const std::vector<std::string>& lines, const std::vector<std::string>& path,
                                     size_t n) {
  const std::vector<std::string> prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::string> out;
  bool matched = false;
  for (const auto& line : lines) {
    // Three spaces are tested before two, because a continuation line starts with two as well and
    // would otherwise be taken for a command line.
    if (line.starts_with("   ")) {
      if (matched) out.push_back(line);
    } else if (line.starts_with("  ")) {
      // The answer holds for the continuation lines that follow, up to the next command line.
      matched = matchesPath(line, prefix);
      if (matched) out.push_back(line);
    }
  }
  return out;
}

}  // namespace

int finishRun(std::string_view verb, const base::Error& err, std::ostream& errs) {
  // Help mode comes before any look at the error, so a handler that fails on the shortened
  // arguments still ends with 0 and prints nothing.
  if (inHelpMode() || !err) return 0;
  if (const auto* now = base::As<exitNow>(err)) {
    if (!now->Line.empty()) errs << ForTerminal(now->Line, Breaks::Keep) << "\n";
    return now->Code;
  }
  // The error may carry what the coordinator or a remote record said.
  errs << ForTerminal(base::Sprintf("zelto %s: %v", verb, err), Breaks::Keep) << "\n";
  // As looks through wrapping: "backup: %w" around exitf(5, ...) prints the whole text and still
  // exits with 5. An error with no ExitError in it exits with 1.
  if (const auto* coded = base::As<ExitError>(err)) return coded->Code;
  return 1;
}

// One or two dashes come off, then everything from "=" on: "--help=false" is left as "help" and
// counts, while "---help" is left as "-help" and does not.
bool isHelpFlag(std::string_view arg) {
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-")) {
    arg.remove_prefix(1);
  } else {
    return false;
  }
  arg = arg.substr(0, arg.find('='));
  return arg == "h" || arg == "help";
}

bool IsHelpFlagArg(std::string_view arg) { return isHelpFlag(arg); }

std::pair<int64_t, bool> BuildNumber(std::string_view version) {
  const size_t plus = version.find('+');
  if (plus == std::string_view::npos) return {0, false};
  std::string_view piece = version.substr(plus + 1);
  // Without a "." find gives npos and substr keeps the whole piece: "0.1.0+42" yields "42", and
  // "0.1.0+3550.abc123" yields "3550".
  piece = piece.substr(0, piece.find('.'));
  if (piece.empty()) return {0, false};
  for (char c : piece) {
    // Digits only, checked before Atoi, so that a sign as in "+-5" is refused rather than read as
    // a negative build.
    if (c < '0' || c > '9') return {0, false};
  }
  auto n = base::Atoi(piece);
  // A run of digits too long for the integer ends here.
  if (!n) return {0, false};
  return {*n, true};
}

base::Error exitf(int code, std::string_view format, const std::vector<base::Arg>& args) {
  return base::MakeError<ExitError>(code, base::ErrorfArgs(format, args));
}

base::Error fatalUsage(std::string message) {
  if (inHelpMode()) return base::MakeError<exitNow>(0, "");
  return base::MakeError<exitNow>(1, std::move(message));
}

base::Error parseOrExit(base::FlagSet& fs, const std::vector<std::string>& args, const Streams& io) {
  // The set itself writes the parse error and the flag list to io.Err, which is why both exits
  // below carry an empty line: finishRun must add nothing.
  fs.SetOutput(&io.Err);
  auto parsed = fs.Parse(args);
  if (parsed) return {};
  if (base::Is(parsed.error(), base::ErrHelp())) return base::MakeError<exitNow>(0, "");
  return base::MakeError<exitNow>(2, "");
}

base::Result<bool> parseFlagsOrHelp(base::FlagSet& fs, const std::vector<std::string>& args) {
  // In help mode args are not parsed at all, so no leftover word can turn the request into an
  // error. False tells the caller to stop without failing.
  if (inHelpMode()) {
    fs.PrintDefaults();
    return false;
  }
  if (auto parsed = fs.Parse(args); !parsed) {
    if (base::Is(parsed.error(), base::ErrHelp())) return false;
    return base::Fail(parsed.error());
  }
  return true;
}

base::Error rejectFlaglikeArg(std::string_view usage_line, const std::vector<std::string>& args,
                              const std::vector<std::string>& accepted) {
  for (const auto& a : args) {
    // A lone "-" counts as text, but "--" does not and is refused unless accepted names it.
    if (!a.starts_with("-") || a == "-") continue;
    // The whole word is compared: with "--body" accepted, "--body=x" is still refused.
    if (std::find(accepted.begin(), accepted.end(), a) != accepted.end()) continue;
    std::string first = base::Sprintf(
        "unknown flag %q — this command takes positional text, and an unrecognised flag would otherwise be recorded "
        "as part of it",
        a);
    if (!accepted.empty()) first += "\n  the flags it does accept: " + base::JoinStrings(accepted, " ");
    return base::Errorf("%s\n  usage: %s", first, usage_line);
  }
  return {};
}

base::Error rejectLeftoverArgs(std::string_view usage_line, std::string_view hint,
                               const std::vector<std::string>& leftover) {
  if (leftover.empty()) return {};
  return base::Errorf("unexpected argument %q — it would be silently discarded\n  %s\n  usage: %s", leftover.front(),
                      hint, usage_line);
}

base::Error refuseFlagAsID(std::string_view usage, std::string_view id) {
  if (!id.starts_with("-")) return {};
  return base::Errorf("%s\n  %q is not a task id: the id comes first, and a task id never starts with \"-\"", usage,
                      id);
}

// Compares whole words from the start of the line. In "budget <show | set>" the second word is
// "<show", so {"budget", "show"} does not match but {"budget"} does.
bool matchesPath(std::string_view line, const std::vector<std::string>& prefix) {
  const auto fields = base::Fields(line);
  if (fields.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (fields[i] != prefix[i]) return false;
  }
  return true;
}

std::string helpFor(const std::vector<std::string>& path) {
  if (!path.empty() && path[0] == "roadmap") return roadmapHelpText();
  if (!path.empty() && path[0] == "pipeline") return pipelineHelpText();
  const auto lines = base::TextLines(usageText());
  std::vector<std::string> selected;
  // Two words are tried first and one word next, so "budget show" falls back to the lines of
  // "budget"; a verb no line matches gets the full usage text.
  if (path.size() >= 2) selected = selectUsage(lines, path, 2);
  if (selected.empty() && !path.empty()) selected = selectUsage(lines, path, 1);
  if (selected.empty()) return usageText();
  return base::JoinStrings(selected, "\n");
}

void printVerbHelp(const std::vector<std::string>& path, std::ostream& out) {
  const std::string text = helpFor(path);
  // The test is for a lower-case "usage:". The full text starts with "Usage:" and so still gets
  // the heading below.
  if (base::TrimSpace(text).starts_with("usage:")) {
    out << text;
    if (!text.ends_with('\n')) out << "\n";
    return;
  }
  out << "Usage:\n" << text << "\n";
}

helpRequest beginHelpRequest(const std::vector<std::string>& args, std::ostream& out) {
  std::optional<std::string> flag;
  for (const auto& a : args) {
    // Words after "--" are operands, so in "task add -- -h" the "-h" is text and no help is asked
    // for.
    if (a == "--") break;
    if (isHelpFlag(a)) {
      flag = a;
      break;
    }
  }
  if (!flag) return {std::nullopt, args};
  if (isHelpFlag(args.front())) {
    out << usageText();
    return {0, {}};
  }
  std::vector<std::string> path{args.front()};
  for (size_t i = 1; i < args.size(); ++i) {
    // The path ends at the first flag, since a word after it may be that flag's value: "msg send
    // -x bob -h" gives "msg send".
    if (!args[i].empty() && args[i].starts_with("-")) break;
    path.push_back(args[i]);
  }
  printVerbHelp(path, out);
  // These two texts are complete in themselves, so the run ends here with help mode still off and
  // no handler called.
  if (path.front() == "roadmap" || path.front() == "pipeline") return {0, {}};
  helpModeOn = true;
  // The flag goes back on because parseOrExit has no help mode case of its own: it must meet the
  // flag to print the command's flag list.
  path.push_back(*flag);
  return {std::nullopt, std::move(path)};
}

namespace {

// The line an unknown verb gets before the usage; "help <verb>" gets that
// verb's own usage instead of the whole text.
void unknownVerb(const std::vector<std::string>& args, std::ostream& err) {
  // %q writes out any control character the word holds.
  if (args.front() == "help" && args.size() > 1 && findVerb(args[1]) != nullptr) {
    std::vector<std::string> path;
    for (size_t i = 1; i < args.size() && !args[i].starts_with("-"); ++i) path.push_back(args[i]);
    err << ForTerminal(base::Sprintf("zelto: unknown command %q; the usage of %q (also: zelto %s --help):", "help",
                                     base::JoinStrings(path, " "), path.front()),
                       Breaks::Fold)
        << "\n";
    printVerbHelp(path, err);
    return;
  }
  err << ForTerminal(base::Sprintf("zelto: unknown command %q", args.front()), Breaks::Fold) << "\n" << usageText();
}

// The run's client, told where its URL and token came from so that a
// refusal can name what to change.
Client frameClient(const Config& cfg) {
  Client c(cfg.Coordinator, cfg.Token, cfg.CoordinatorUid);
  c.SetSources(cfg.CoordinatorFrom.empty() ? "the default; set ZELTO_COORDINATOR" : cfg.CoordinatorFrom, cfg.TokenFrom);
  // A bare zelto in a home where only first-run ran: its refusal names
  // first-run's administrator rather than the default coordinator.
  if (cfg.Source == mail::kConfigSourceDefault && cfg.Token.empty()) c.SetFirstRunAdmin(firstRunAdminCoordinator());
  return c;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& raw_out, std::ostream& raw_err) {
  if (!args.empty() && isVersionRequest(args.front())) {
    raw_out << version::Text() << "\n";
    return 0;
  }
  // Every command prints records other users wrote; past this point nothing
  // reaches the terminal but through ForTerminal, whichever printer wrote it.
  terminalBuf out_buf(raw_out), err_buf(raw_err);
  std::ostream out(&out_buf), err(&err_buf);
  // Declared after the streams, so it runs before they are destroyed, on each return below.
  const base::ScopeGuard flush([&] {
    out.flush();
    err.flush();
  });
  base::SetLogTimestamps(false);
  if (args.empty()) {
    err << usageText();
    return 2;
  }
  helpRequest req = beginHelpRequest(args, out);
  if (req.Exit) return *req.Exit;

  const std::string& verb = req.Args.front();
  const command* route = findVerb(verb);
  if (route == nullptr) {
    // beginHelpRequest has already printed the full usage for this word, so there is no more to
    // say.
    if (inHelpMode()) return 0;
    unknownVerb(req.Args, err);
    return 2;
  }

  std::optional<Client> client;
  // LoadConfig is not called for help, so a help request does not depend on the configuration.
  if (inHelpMode()) {
    client.emplace(NewHelpClient());
  } else {
    client.emplace(frameClient(LoadConfig(err)));
  }
  const std::vector<std::string> rest(req.Args.begin() + 1, req.Args.end());
  const Handler* run = &route->Run;
  std::vector<std::string> run_args = rest;
  base::Error failed;
  // A sub-verb row wins over the verb's own handler, and its word is dropped: "land deny-identity
  // x" runs the sub-verb with {"x"}, while "land T1" runs land with {"T1"}.
  if (const command* sub = rest.empty() ? nullptr : findSubVerb(verb, rest.front()); sub != nullptr) {
    run = &sub->Run;
    run_args.assign(rest.begin() + 1, rest.end());
  } else if (!route->Run) {
    run = nullptr;
    if (rest.empty()) {
      failed = fatalUsage(route->Missing);
    } else if (route->Unknown.find("%q") != std::string::npos) {
      failed = fatalUsagef(route->Unknown, rest.front());
    } else {
      failed = fatalUsage(route->Unknown);
    }
  }
  // run is null only where failed was set above, so a usage error skips the handler and still
  // reaches finishRun.
  if (run != nullptr) {
    const Streams io{in, out, err};
    auto done = (*run)(base::Context(), *client, run_args, io);
    if (!done) failed = done.error();
  }
  return finishRun(verb, failed, err);
}

}  // namespace zk::cli
