// A secret given as "-": read from standard input, so that it stands in no
// command line (another local user reads those in /proc) and no shell
// history.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "base/scope.h"
#include "cli/frame_internal.h"

namespace zk::cli {

namespace {

// Far beyond any token or password: a stream that runs on past it is
// neither.
constexpr size_t kMaxTokenInput = 64 * 1024;

// One final CRLF, else one final LF, comes off; nothing else.
std::string stripLineEnding(std::string s) {
  if (s.ends_with("\r\n")) {
    s.resize(s.size() - 2);
  } else if (s.ends_with('\n')) {
    s.pop_back();
  }
  return s;
}

// Up to and with the first line feed when line, else to the end; an error
// past kMaxTokenInput bytes.
base::Result<std::string> readBounded(std::istream& in, bool line, std::string_view what) {
  std::string text;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
    if (text.size() == kMaxTokenInput) {
      return base::Fail(base::Errorf("more than %d bytes: that is no %s", kMaxTokenInput, what));
    }
    text.push_back(*it);
    if (line && *it == '\n') break;
  }
  if (in.bad()) return base::Fail(base::NewError("read error"));
  return text;
}

// A person at a terminal is asked, and the paste ends with Enter; it is not
// echoed, so it stays out of the screen's scrollback too.
base::Result<std::string> askTerminal(std::ostream& prompt, std::string_view ask, std::string_view what) {
  prompt << ask << " the " << what << ", then press Enter (it is not shown): " << std::flush;
  termios was{};
  const bool quiet = ::tcgetattr(STDIN_FILENO, &was) == 0;
  if (quiet) {
    termios hidden = was;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
  }
  const base::ScopeGuard restore([&] {
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &was);
    prompt << "\n" << std::flush;
  });
  return readBounded(std::cin, true, what);
}

// The secret a flag gives as "-", its final line ending off.
base::Result<std::string> readStdinSecret(std::istream& in, std::ostream& prompt, std::string_view ask,
                                          std::string_view what) {
  const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO) == 1;
  auto read = terminal ? askTerminal(prompt, ask, what) : readBounded(in, false, what);
  if (!read) return base::Fail(base::Errorf("read %s from stdin: %w", what, read.error()));
  return stripLineEnding(std::move(*read));
}

}  // namespace

base::Result<std::string> finishToken(std::string raw) {
  std::string token = stripLineEnding(std::move(raw));
  if (token.empty()) return base::Fail(base::NewError("the token is empty: the source carried no credential"));
  return token;
}

base::Result<std::string> readStdinToken(std::istream& in, std::ostream& prompt) {
  auto read = readStdinSecret(in, prompt, "paste", "token");
  if (!read) return read;
  return finishToken(std::move(*read));
}

base::Result<std::string> readStdinPassword(std::istream& in, std::ostream& prompt) {
  return readStdinSecret(in, prompt, "type", "password");
}

}  // namespace zk::cli
