// Helpers shared by the formatting engine and the conversion functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zk::base::strconv_internal {

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

// Go's appendQuotedWith / QuoteRune family.
void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only);
std::string QuoteRune(char32_t r, bool ascii_only);
bool CanBackquote(std::string_view s);

// The value of a hex digit, or -1.
int Unhex(char c);

// Go's strconv.FormatFloat with a bit size (32 or 64).
std::string FormatFloatBits(double f, char fmt, int prec, int bit_size);

}  // namespace zk::base::strconv_internal
