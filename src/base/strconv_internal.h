// Helpers shared by the formatting engine and the conversion functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zk::base::strconv_internal {

// Whether a rune prints: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

// Quoting with the given quote character (ascii_only: every rune above
// U+007E escaped); one rune in single quotes; whether s can stand between
// back quotes (valid UTF-8 without control bytes but tab, DEL, back quote
// or BOM).
void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only);
std::string QuoteRune(char32_t r, bool ascii_only);
bool CanBackquote(std::string_view s);

// The value of a hex digit, or -1.
int Unhex(char c);

// FormatFloat for a double or, with bit_size 32, the shortest text of the
// float it rounds to.
std::string FormatFloatBits(double f, char fmt, int prec, int bit_size);

}  // namespace zk::base::strconv_internal
