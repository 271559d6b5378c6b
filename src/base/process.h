// Running programs: by argv, never through a shell; with a chosen
// environment, working directory and standard input; output captured,
// streamed, inherited or discarded; and a deadline after which the program's
// whole process group is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::base {

// The program was not found: Is matches errors like
// exec: "gti": executable file not found in $PATH
const Error& ErrExecNotFound();

// clang-format off
enum class OutputMode {
  Capture,  // collected into RunResult
  Stream,   // each chunk handed to the callback as it arrives
  Inherit,  // the child writes to this process's own stream
  Discard,  // /dev/null
};
// clang-format on

struct RunOptions {
  // argv[0] without a "/" is looked up in this process's PATH.
  std::vector<std::string> Argv{};
  // "KEY=VALUE" entries. With InheritEnv they are applied over this process's
  // environment; without it they are the child's whole environment. A later
  // entry for the same key wins.
  bool InheritEnv = true;
  std::vector<std::string> Env{};
  // Working directory; empty: this process's.
  std::string Dir{};
  // Standard input text; none: /dev/null.
  std::optional<std::string> StdinText{};
  // Standard input read by the program straight from this file, starting
  // at byte StdinOffset: nothing of it passes through this process. Used
  // when StdinText is unset.
  std::string StdinFile{};
  int64_t StdinOffset = 0;
  OutputMode StdoutMode = OutputMode::Capture;
  OutputMode StderrMode = OutputMode::Capture;
  // Standard error goes wherever standard output goes (combined output).
  bool MergeStderr = false;
  std::function<void(std::string_view)> OnStdout{};
  std::function<void(std::string_view)> OnStderr{};
  // Zero: no deadline. When it passes, the process group gets SIGKILL.
  std::chrono::nanoseconds Timeout{0};
  // A stop request kills the process group like the deadline does.
  std::stop_token Stop{};
  // Zero: output is read until it closes, however long a descendant holds
  // it after the program ended. Otherwise how long the output may stay open
  // once the program has ended or been killed: then the process group is
  // killed and the output closed (RunResult::WaitDelayPassed).
  std::chrono::nanoseconds WaitDelay{0};
};

struct RunResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = -1;  // -1 when a signal ended the program
  bool Signaled = false;
  int Signal = 0;
  bool TimedOut = false;  // killed because the deadline passed
  bool Stopped = false;   // killed because a stop was requested
  // The output was still open WaitDelay after the program ended or was
  // killed, and was closed with the group killed.
  bool WaitDelayPassed = false;

  bool Ok() const { return !Signaled && ExitCode == 0; }
  // Nil when Ok; otherwise "exit status 3" or "signal: killed".
  Error Err() const;
};

// Where the program named would be run from, found as RunProgram finds it:
// a name with a "/" as it stands, any other in PATH. Its errors are
// RunProgram's ("exec: %q: executable file not found in $PATH", matching
// ErrExecNotFound).
Result<std::string> LookPath(const std::string& name);

// v as execve reads an argv or envp: a pointer to each string's bytes, then
// a null. Valid while v and its strings stay unchanged.
std::vector<char*> CStrings(std::vector<std::string>& v);

// Makes this process undumpable: no process of the same user (a command it
// runs, say) can read its memory, environment or descriptors through /proc
// or attach to it. Programs that hold secrets call it first thing in main.
// Programs they start are dumpable again.
void SetNotDumpable();

// Starts the program and waits for it. The error covers only failing to
// start it (not found, not executable, bad directory); how it ended is in
// the result.
Result<RunResult> RunProgram(const RunOptions& options);

}  // namespace zk::base
