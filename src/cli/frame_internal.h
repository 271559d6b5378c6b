#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "base/format.h"
#include "cli/frame.h"

namespace zk::cli {

// Switched on once by a help request, for the rest of the process.
extern bool helpMode;

// Ends the command with code and nothing more from the frame than line
// (none when empty), as a command that prints its message and exits at
// once.
class exitNow final : public base::ErrorImpl {
 public:
  exitNow(int code, std::string line) : Code(code), Line(std::move(line)) {}
  std::string Message() const override { return Line; }
  int Code;
  std::string Line;
};

base::Error exitf(int code, std::string_view format, const std::vector<base::Arg>& args);
template <class... A>
base::Error exitf(int code, std::string_view format, const A&... args) {
  return exitf(code, format, std::vector<base::Arg>{base::Arg(args)...});
}

// A usage error of the frame or a command: the message on standard error
// and exit 1; in help mode, exit 0 and nothing printed.
base::Error fatalUsage(std::string message);
template <class... A>
base::Error fatalUsagef(std::string_view format, const A&... args) {
  return fatalUsage(base::Sprintf(format, args...));
}

// Parses a command's flags: nothing on success, else the exit it asks for
// (0 for a help flag, 2 for a bad flag; the set printed the error and its
// flag list on io.Err).
base::Error parseOrExit(base::FlagSet& fs, const std::vector<std::string>& args, const Streams& io);
// For commands whose flag errors are returned rather than exited on: true
// when the command goes on; false after a help request (in help mode the
// set's defaults are printed); the parse error otherwise.
base::Result<bool> parseFlagsOrHelp(base::FlagSet& fs, const std::vector<std::string>& args);

base::Error rejectFlaglikeArg(std::string_view usage_line, const std::vector<std::string>& args,
                              const std::vector<std::string>& accepted);
base::Error rejectLeftoverArgs(std::string_view usage_line, std::string_view hint,
                               const std::vector<std::string>& leftover);

bool isHelpFlag(std::string_view arg);

// The help request step: nullopt when the arguments go on to dispatch
// (shortened to the verb path and the help flag once help mode is on),
// else the exit code after the help text went to out.
struct helpRequest {
  std::optional<int> Exit;
  std::vector<std::string> Args;
};
helpRequest beginHelpRequest(const std::vector<std::string>& args, std::ostream& out);

// The usage text, the task add synopsis filled in.
const std::string& usageText();
const std::string& roadmapHelpText();
const std::string& pipelineHelpText();
// The help text of a verb path, and its printing.
std::string helpFor(const std::vector<std::string>& path);
bool matchesPath(std::string_view line, const std::vector<std::string>& prefix);
void printVerbHelp(const std::vector<std::string>& path, std::ostream& out);

// How a run ends after its handler: the exit code, with the line the frame
// writes to errs (none in help mode, none for a silent exit).
int finishRun(std::string_view verb, const base::Error& err, std::ostream& errs);

// One verb of the table.
struct verbRoute {
  std::string Verb;
  Handler Run;  // the verb's handler; none for a verb only the frame's sub-verbs serve
  struct sub {
    std::string Word;
    Handler Run;
  };
  std::vector<sub> Subs;
  // Sub-verbs only on that exact word; any other argument goes to Run.
  bool ExactOnly = false;
  std::string Missing;  // the usage line for a missing sub-verb
  std::string Unknown;  // for an unknown one; %q takes the word when present
};
const std::vector<verbRoute>& verbTable();
const verbRoute* findVerb(std::string_view verb);
// A command of a later build: "%s is not built into this zelto yet".
struct notBuiltCommand {
  std::string Path;
  base::Result<> operator()(const base::Context&, Client&, const std::vector<std::string>&, const Streams&) const;
};
Handler notBuilt(std::string path);
// Whether h is still such a placeholder.
bool isNotBuilt(const Handler& h);
// Puts handlers in place of their placeholders: a verb's own handler keyed
// by the verb, a sub-verb's by both words ("task add").
void installHandlers(std::vector<verbRoute>& table, const std::map<std::string, Handler>& handlers);
// Puts the operator commands' handlers in place of their placeholders.
void installAdminHandlers(std::vector<verbRoute>& table);
// Puts the lessons, roadmap, message and role-wake handlers in place.
void installCoordinationCommands(std::vector<verbRoute>& table);
// Puts init, runner join and runner update in place.
void installSetupHandlers(std::vector<verbRoute>& table);
// Puts doctor, self-update, diag and stats in place.
void installDoctorCommands(std::vector<verbRoute>& table);

}  // namespace zk::cli
