// Text that came from elsewhere (a coordinator's records and error bodies,
// a model server's or a forge's answers) made safe to print: no byte of it
// can move the cursor, retitle the window, clear the screen or start a new
// table row. The command line's output and the seat programs' logs both
// pass through it.
#pragma once

#include <string>
#include <string_view>

namespace zk::base {

// What becomes of a line break (LF or CR LF) and a tab.
// clang-format off
enum class Breaks {
  Keep,  // a body view: line breaks and tabs stay
  Fold,  // a table cell or a one-line field: each becomes one space
};
// clang-format on

// text with every other control character written out as an escape
// ("\x1b", "\r", "\u009b"), the bidirectional overrides too, and every byte
// that is not UTF-8 as U+FFFD. Printable text is left as it is, so the
// result passes through again unchanged.
std::string ForTerminal(std::string_view text, Breaks breaks);

}  // namespace zk::base
