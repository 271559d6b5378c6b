/*
 * Builds each log line from settings held in one mutex-guarded object, then writes it to the
 * chosen stream or straight to descriptor 2. The setters change that object under the same mutex,
 * so a change applies to lines begun after it. The fatal path logs the same way before ending the
 * process.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/terminal.h"

namespace zk::base {

namespace {

struct logger {
  std::mutex mu;  // guards the fields below, and keeps each line whole
  std::ostream* out = nullptr;
  const Clock* clock = nullptr;
  bool timestamps = true;
  bool for_terminal = false;
};

logger& theLogger() {
  static logger* l = new logger();  // never destroyed: threads may log during exit
  return *l;
}

// A write may take only part of the line, so the loop drops what was written and sends the rest.
// An interrupted write is retried; any other error abandons the line.
void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Log(std::string_view message) {
  logger& l = theLogger();
  std::string line;
  bool escape = false;
  {
    std::lock_guard lock(l.mu);
    if (l.timestamps) {
      const Clock& clock = l.clock ? *l.clock : SystemClock();
      line = FormatLogTime(clock.Now());
      line += ' ';
    }
    // Copied out so that the message is escaped and assembled without holding the mutex.
    escape = l.for_terminal;
  }
  line += escape ? ForTerminal(message, Breaks::Keep) : std::string(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(l.mu);
  if (l.out) {
    l.out->write(line.data(), static_cast<std::streamsize>(line.size()));
    l.out->flush();
  } else {
    writeStderr(line);
  }
}

void FatalArgs(std::string_view format, const std::vector<Arg>& args) {
  Log(SprintfArgs(format, args));
  // _Exit flushes no buffers and runs no exit handlers or static destructors, so pending output is
  // pushed out by hand first.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetLogTimestamps(bool on) {
  std::lock_guard lock(theLogger().mu);
  theLogger().timestamps = on;
}

void SetLogForTerminal(bool on) {
  std::lock_guard lock(theLogger().mu);
  theLogger().for_terminal = on;
}

// The stream is borrowed, so it must stay alive until another call replaces it.
void SetLogOutput(std::ostream* out) {
  std::lock_guard lock(theLogger().mu);
  theLogger().out = out;
}

void SetLogClock(const Clock* clock) {
  std::lock_guard lock(theLogger().mu);
  theLogger().clock = clock;
}

}  // namespace zk::base
