// Helpers shared by the formatting engine and the conversion functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zk::base::strconv_internal {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune at s[i] as Go's utf8.DecodeRuneInString does: an invalid
// or truncated sequence yields (U+FFFD, 1).
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
size_t RuneCount(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

// Go's appendQuotedWith / QuoteRune family.
void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only);
std::string QuoteRune(char32_t r, bool ascii_only);
bool CanBackquote(std::string_view s);

// Go's strconv.FormatFloat with a bit size (32 or 64).
std::string FormatFloatBits(double f, char fmt, int prec, int bit_size);

}  // namespace zk::base::strconv_internal
