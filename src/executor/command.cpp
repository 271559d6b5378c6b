// The command allowlist, the display form of a command, and a command's
// environment.
#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "executor/executor_internal.h"
#include "executor/tools.h"

namespace zk::executor {

namespace {

// Segments shown in a summary before the rest is only counted.
constexpr size_t kSummarySegments = 4;
// Words shown after a segment's program.
constexpr size_t kSummaryWords = 3;
// Bytes of one shown word; longer ones are cut and marked.
constexpr size_t kSummaryWordBytes = 32;

constexpr std::string_view kEllipsis = "\u2026";

// The worker's variables a command gets, in this order. Nothing else of the
// worker's environment (tokens, keys, the configuration's secrets) reaches it.
constexpr std::string_view kCommandEnvNames[] = {
    "PATH",    "HOME",   "USER",    "SHELL",       "LANG",       "LC_ALL",   "TERM",
    "GOPATH",  "GOROOT", "GOCACHE", "GOMODCACHE",  "SYSTEMROOT", "WINDIR",   "COMSPEC",
    "PATHEXT", "TEMP",   "TMP",     "USERPROFILE", "HOMEDRIVE",  "HOMEPATH",
};

// The part after the last slash, so "/usr/bin/go" gives "go"; the result is a view into word and
// lives no longer than it.
std::string_view programName(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// A 40-byte word keeps its first 32 bytes and gains the mark, so the result can be longer than
// kSummaryWordBytes.
std::string cutWord(std::string_view word) {
  if (word.size() <= kSummaryWordBytes) return std::string(word);
  return std::string(word.substr(0, kSummaryWordBytes)) + std::string(kEllipsis);
}

}  // namespace

// Turns each operator into a newline, then splits on newlines, so a newline already in the command
// separates segments too. "cd a && X=1 go test | tail" gives {cd, a}, {go, test} and {tail}.
std::vector<std::vector<std::string>> commandSegments(std::string_view command) {
  std::string text;
  text.reserve(command.size());
  for (size_t i = 0; i < command.size();) {
    bool replaced = false;
    for (std::string_view op : {"&&", "||", "|", ";"}) {
      if (command.substr(i, op.size()) == op) {
        text.push_back('\n');
        i += op.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) text.push_back(command[i++]);
  }

  std::vector<std::vector<std::string>> segments;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::vector<std::string_view> words = base::Fields(line);
    // Leading words with "=" and no "/" count as variable assignments and are dropped; the segment
    // starts at the first other word.
    auto first = std::find_if(words.begin(), words.end(), [](std::string_view w) {
      return w.find('=') == std::string_view::npos || w.find('/') != std::string_view::npos;
    });
    // Blank or assignment-only lines add nothing, so no segment is empty and callers may take
    // front() unchecked.
    if (first != words.end()) segments.emplace_back(first, words.end());
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return segments;
}

// An empty list permits every command. Otherwise each segment's program must be listed by its bare
// name, and the first one that is not decides the error.
Error CommandAllowed(std::string_view command, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return Error();
  for (const auto& segment : commandSegments(command)) {
    std::string_view program = programName(segment.front());
    if (std::find(allowed.begin(), allowed.end(), program) == allowed.end()) {
      return base::Errorf("command not permitted: leading program %q is not in the allowlist", program);
    }
  }
  return Error();
}

// The form of a word to show, and whether the words after it may be shown too. "--out=x" becomes
// "--out=<val>" and goes on; "a/b" becomes "<arg>" and stops.
std::pair<std::string, bool> safeArg(std::string_view word) {
  if (word.starts_with("-")) {
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) return {std::string(word), true};
    return {std::string(word.substr(0, eq)) + "=<val>", true};
  }
  if (word.find_first_of("/:@=") != std::string_view::npos) return {"<arg>", false};
  return {std::string(word), true};
}

// "go test -run=X ./pkg" reads "go test -run=<val> <arg>".
std::string SummarizeCommand(std::string_view command) {
  auto segments = commandSegments(command);
  std::vector<std::string> parts;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Reached only when a fifth segment exists: six segments show four and "(+2 more)".
    if (i == kSummarySegments) {
      parts.push_back(base::Sprintf("\u2026(+%d more)", segments.size() - kSummarySegments));
      break;
    }
    const auto& words = segments[i];
    std::string part = cutWord(programName(words.front()));
    for (size_t w = 1; w < words.size() && w <= kSummaryWords; ++w) {
      auto [shown, go_on] = safeArg(words[w]);
      part += " " + cutWord(shown);
      if (!go_on) break;
    }
    parts.push_back(std::move(part));
  }
  return base::JoinStrings(parts, "; ");
}

std::vector<std::string> minimalEnv() {
  std::vector<std::string> env;
  for (std::string_view name : kCommandEnvNames) {
    const char* value = std::getenv(std::string(name).c_str());
    // A variable set to the empty string is left out just like an unset one.
    if (value != nullptr && *value != '\0') env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace zk::executor
