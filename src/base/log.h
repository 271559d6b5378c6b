// The process-wide logger: one line per message on standard error, each
// prefixed with the local date and time ("2006/01/02 15:04:05 "). The
// command-line client switches the timestamps off. Safe to call from any
// thread; each line goes out in a single write.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace zk::base {

// Writes one line; a newline is added unless the message ends with one.
void Log(std::string_view message);

template <class... A>
void Logf(std::string_view format, const A&... args) {
  Log(SprintfArgs(format, std::vector<Arg>{Arg(args)...}));
}

// Logs the message and ends the process with status 1 (start-up failures only).
[[noreturn]] void FatalArgs(std::string_view format, const std::vector<Arg>& args);
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  FatalArgs(format, std::vector<Arg>{Arg(args)...});
}

// Whether lines carry the date-and-time prefix (default true).
void SetLogTimestamps(bool on);
// Whether each message passes through ForTerminal (line breaks and tabs
// kept) before it is written (default false). The seat programs turn it on:
// their lines quote coordinators, model servers, forges and trackers, and
// are read on a terminal or tailed from a file.
void SetLogForTerminal(bool on);
// Redirects the logger (nullptr restores standard error). For tests.
void SetLogOutput(std::ostream* out);
// The clock the prefix is read from (nullptr restores the system clock).
void SetLogClock(const Clock* clock);

}  // namespace zk::base
