#include "base/terminal.h"

#include "base/format.h"
#include "base/text.h"

namespace zk::base {

namespace {

// Characters that reorder what follows them on screen, so that shown text
// reads otherwise than it is.
bool bidiControl(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

}  // namespace

std::string ForTerminal(std::string_view text, Breaks breaks) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    const char32_t r = d.Rune;
    const bool invalid = r == kRuneError && d.Size == 1;
    const std::string_view raw = text.substr(0, d.Size);
    text.remove_prefix(d.Size);
    if (invalid) {
      AppendRune(out, kRuneError);
    } else if (r == '\r' && text.starts_with('\n')) {
      // CR LF is one line break; the LF is taken on the next turn.
    } else if (r == '\n' || r == '\t') {
      out += breaks == Breaks::Keep ? static_cast<char>(r) : ' ';
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7F) {
      out += Sprintf("\\x%02x", static_cast<int>(r));
    } else if ((r >= 0x80 && r <= 0x9F) || bidiControl(r)) {
      out += Sprintf("\\u%04x", static_cast<int>(r));
    } else {
      out += raw;
    }
  }
  return out;
}

}  // namespace zk::base
