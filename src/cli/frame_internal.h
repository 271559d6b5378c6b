#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "base/format.h"
#include "cli/frame.h"

namespace zk::cli {

// Whether a help request switched help mode on; it stays on for the rest of
// the process.
bool inHelpMode();
// Sets help mode, so that a test that turns it on ends with it off.
void setHelpModeForTest(bool on);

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

// A token read whole from a file or a stream: one final line ending comes
// off, and an empty one is refused.
base::Result<std::string> finishToken(std::string raw);
// The token a flag gives as "-", from standard input: at a terminal the
// person is asked on prompt and the line they paste is read unechoed;
// otherwise the whole input, bounded.
base::Result<std::string> readStdinToken(std::istream& in, std::ostream& prompt);
// A password a flag gives as "-", read as readStdinToken reads a token, but
// at a terminal asked with its least length first, refused when shorter,
// and asked again to match; an empty one is the caller's to refuse.
base::Result<std::string> readStdinPassword(std::istream& in, std::ostream& prompt);

// A task id never starts with "-": such an argument is a flag written where
// the id goes, or the next flag taking the place of an id that was empty.
// Nothing when id is a possible one; else the command's usage line (given
// whole, "usage: ...") and why.
base::Error refuseFlagAsID(std::string_view usage, std::string_view id);

// The help request step: nullopt when the arguments go on to dispatch
// (shortened to the verb path and the help flag once help mode is on),
// else the exit code after the help text went to out.
struct helpRequest {
  std::optional<int> Exit;
  std::vector<std::string> Args;
};
helpRequest beginHelpRequest(const std::vector<std::string>& args, std::ostream& out);

// The usage text: its head, every row's lines, its foot.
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

// One row of the verb table: a verb, or a verb and a sub-verb the frame
// dispatches on the word after the verb. A verb with sub-verb rows and a
// handler of its own takes those sub-verbs only on their exact word; one
// without a handler answers any other word with its usage errors.
struct command {
  std::string Verb;
  std::string Sub;  // empty on the verb's own row
  Handler Run;      // none for a verb only its sub-verbs serve
  // The row's lines of the usage text, each ending in a newline; empty when
  // another row's lines cover it.
  std::string Usage;
  std::string Missing;  // the usage line for a missing sub-verb
  std::string Unknown;  // for an unknown one; %q takes the word when present
};
// The rows in the order of the usage text.
const std::vector<command>& commandTable();
// The verb's own row; nullptr for a word that is no verb.
const command* findVerb(std::string_view verb);
// The row of the verb's sub-verb word; nullptr when there is none.
const command* findSubVerb(std::string_view verb, std::string_view word);

}  // namespace zk::cli
