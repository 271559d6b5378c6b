// A secret given as "-": read from standard input, so that it stands in no
// command line (another local user reads those in /proc) and no shell
// history.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <streambuf>

#include "base/format.h"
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
  // Each character is taken, the line feed too, so that the next read of a
  // line begins after it.
  constexpr int kEnd = std::streambuf::traits_type::eof();
  std::streambuf* buf = in.rdbuf();
  for (int c = buf == nullptr ? kEnd : buf->sbumpc(); c != kEnd; c = buf->sbumpc()) {
    if (text.size() == kMaxTokenInput) {
      return base::Fail(base::Errorf("more than %d bytes: that is no %s", kMaxTokenInput, what));
    }
    text.push_back(static_cast<char>(c));
    if (line && c == '\n') break;
  }
  if (in.bad()) return base::Fail(base::NewError("read error"));
  return text;
}

// The least length of an account's password, as the coordinator holds it.
constexpr size_t kPasswordMin = 8;

bool atTerminal(const std::istream& in) { return &in == &std::cin && ::isatty(STDIN_FILENO) == 1; }

// A person at a terminal is asked, and the paste ends with Enter; it is not
// echoed, so it stays out of the screen's scrollback too. Echo goes off
// before the question, so that nothing typed once it shows is flushed.
base::Result<std::string> askTerminal(std::ostream& prompt, std::string_view ask, std::string_view what) {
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
  prompt << ask << " the " << what << ", then press Enter (it is not shown): " << std::flush;
  auto read = readBounded(std::cin, true, what);
  if (!read) return base::Fail(base::Errorf("read %s from stdin: %w", what, read.error()));
  return stripLineEnding(std::move(*read));
}

// The secret a flag gives as "-", its final line ending off.
base::Result<std::string> readStdinSecret(std::istream& in, std::ostream& prompt, std::string_view ask,
                                          std::string_view what) {
  if (atTerminal(in)) return askTerminal(prompt, ask, what);
  auto read = readBounded(in, false, what);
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
  if (!atTerminal(in)) return readStdinSecret(in, prompt, "type", "password");
  // Typed unseen, a slip would lock the account: the rule comes first and
  // the password twice.
  auto first = askTerminal(prompt, "type", base::Sprintf("password (at least %d characters)", kPasswordMin));
  if (!first) return first;
  if (first->empty()) return first;
  if (first->size() < kPasswordMin) {
    return base::Fail(base::Errorf("the password typed has %d characters, fewer than %d: nothing was sent",
                                   first->size(), kPasswordMin));
  }
  auto again = askTerminal(prompt, "type", "password again");
  if (!again) return again;
  if (*again != *first) return base::Fail(base::NewError("the two passwords typed differ: nothing was sent"));
  return first;
}

}  // namespace zk::cli
