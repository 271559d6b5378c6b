#include "cli/terminal.h"

#include "cli/terminal_internal.h"

namespace zk::cli {

namespace {

// How many bytes at the end of text may still be the start of something
// that more bytes complete: a CR (of a CR LF) or a UTF-8 sequence.
size_t unfinishedTail(std::string_view text) {
  if (text.ends_with('\r')) return 1;
  // A lead byte within the last three, with fewer bytes after it than it
  // announces.
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t want = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return want > back ? back : 0;
  }
  return 0;
}

}  // namespace

terminalBuf::int_type terminalBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_ += traits_type::to_char_type(c);
  emit(false);
  return c;
}

std::streamsize terminalBuf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  emit(false);
  return n;
}

int terminalBuf::sync() {
  emit(true);
  to_.flush();
  return to_ ? 0 : -1;
}

void terminalBuf::emit(bool all) {
  const size_t held = all ? 0 : unfinishedTail(pending_);
  const size_t ready = pending_.size() - held;
  if (ready == 0) return;
  to_ << ForTerminal(std::string_view(pending_).substr(0, ready), Breaks::Keep);
  pending_.erase(0, ready);
}

}  // namespace zk::cli
