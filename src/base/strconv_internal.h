// Helpers shared by the formatting engine and the conversion functions, and
// between the conversions' files (strconv_quote, _number, _duration, _time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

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

inline constexpr char kLowerHex[] = "0123456789abcdef";

// The causes of a refused conversion: "invalid syntax", "value out of range".
const Error& errSyntax();
const Error& errRange();

// A text quoted for a duration's or a time's error: " and \ escaped,
// non-ASCII and control bytes as \x escapes.
std::string timeQuote(std::string_view s);

}  // namespace zk::base::strconv_internal
