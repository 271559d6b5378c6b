// The workspace tools a model calls inside the tool loop: read, write and
// edit a file, list a directory, search with a regular expression, run a
// shell command, and declare the task done. Every path is confined to the
// workspace, symbolic links included; a command runs with a minimal
// environment, a time-out, an output cap and an allowlist, contained
// (contain/contain.h): it cannot write outside the workspace or leave a
// process running, and sees no secret of the worker.
//
// The allowlist is a policy, not a boundary: `$( )`, backquotes, `bash -c`,
// `env` or `python` start any program. The containment is the boundary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"

namespace zk::executor {

using base::Error;
using base::Result;

// One tool: what the model is told of it and what it does. Run takes the
// workspace directory and the call's arguments as JSON text; its error
// reaches the model as a tool message and never ends the loop.
struct Tool {
  llm::ToolDef Def;
  std::function<Result<std::string>(const base::Context& ctx, const std::string& work_dir, std::string_view args)> Run;
};

// Tools by name; the name equals the tool's Def.Name.
using Registry = std::map<std::string, Tool>;

// What a command needs and must not reach from a 64 KiB page of model output
// upwards: a whole log is read into the conversation on every turn.
inline constexpr int64_t kDefaultMaxOutputBytes = 256 * 1024;
// A build and its tests; a command that outlives it is taken as hung.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{120};

// The limits of the run tool.
struct RunPolicy {
  // Programs a command may start (see CommandAllowed); empty allows all.
  std::vector<std::string> Allowed;
  // Output returned to the model; 0 or less means kDefaultMaxOutputBytes.
  int64_t MaxOutputBytes = 0;
  // One command; 0 or less means kDefaultCommandTimeout.
  std::chrono::nanoseconds Timeout{0};
  // Files and directories of the worker that a command must not read (the
  // configuration file, say): covered by empty ones inside the sandbox.
  std::vector<std::string> Hidden;
};

// A new registry with the seven tools: read_file, write_file, edit, list,
// grep, run (for policy) and done.
Registry ToolsWithPolicy(const RunPolicy& policy);

// Nil when every segment of command (split at "&&", "||", "|" and ";")
// starts a program named in allowed (its name after the last "/"), or when
// allowed is empty; otherwise "command not permitted: leading program %q is
// not in the allowlist".
Error CommandAllowed(std::string_view command, const std::vector<std::string>& allowed);

// A short display form of command for progress lines: up to four segments,
// each its program and up to three words, with values that may be secrets
// (URLs, paths, assignments, flag values) masked.
std::string SummarizeCommand(std::string_view command);

}  // namespace zk::executor
