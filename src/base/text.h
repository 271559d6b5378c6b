// Unicode text helpers with the semantics the system's texts rely on:
// UTF-8 decoding where every invalid byte reads as U+FFFD, white space as
// Unicode defines it, simple case folding, and printable / format-character
// classes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk::base {

// The replacement character; what an invalid UTF-8 byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t Rune;
  std::size_t Size;  // bytes consumed; 0 only for empty input
};

// The first character of s. An invalid or truncated sequence (including
// surrogates and overlong forms) gives {kRuneError, 1}; empty s gives
// {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);
// The last character of s, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);

// Appends the UTF-8 form of r; surrogates and values above kMaxRune are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

bool ValidUTF8(std::string_view s);
// Number of characters, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// s with each run of invalid UTF-8 bytes replaced by replacement once.
std::string ToValidUTF8Runs(std::string_view s, std::string_view replacement);

// Unicode white space (the White_Space property, which includes U+0085 and
// U+00A0).
bool IsSpace(char32_t r);
// s without leading and/or trailing Unicode white space.
std::string TrimSpace(std::string_view s);
std::string TrimLeftSpace(std::string_view s);
std::string TrimRightSpace(std::string_view s);
// s without every trailing c ("http://host//" and '/': "http://host").
std::string TrimRight(std::string_view s, char c);

// Next character in r's simple case-folding orbit, wrapping around to the
// smallest; r itself when it folds with nothing (e.g. 'k' -> U+212A -> 'K'
// -> 'k'; U+0130 -> U+0130).
char32_t SimpleFold(char32_t r);
// Whether a and b are equal under Unicode simple case folding (so "straße"
// and "STRASSE" differ, while U+212A KELVIN SIGN equals "k").
bool EqualFold(std::string_view a, std::string_view b);
// Each character mapped to its simple lower case; invalid bytes become U+FFFD
// unless s is pure ASCII.
std::string ToLower(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);
// IsPrint plus the other space separators (category Zs).
bool IsGraphic(char32_t r);
// General category Cf (zero-width and bidirectional formatting characters).
bool IsFormatChar(char32_t r);
// General category L (every kind of letter).
bool IsLetter(char32_t r);
// General category Nd (decimal digits of any script).
bool IsDigit(char32_t r);

// The longest prefix of s of at most n bytes that does not end inside a
// UTF-8 sequence (an invalid byte counts as a character of its own).
std::string_view CutAtByteLimit(std::string_view s, std::size_t n);

// The items with sep between each two; "" for none.
std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep);
// text cut at "\n": a final newline ends the last line and adds no empty
// one, so "" has no lines.
std::vector<std::string> TextLines(std::string_view text);

// s split around runs of Unicode white space, leading and trailing runs
// ignored; none
// for a blank s. Views into s.
std::vector<std::string_view> Fields(std::string_view s);

// The forms in which a reader sees s, to tell whether it passes for
// another name: trimmed of white space, without default-ignorable or
// format characters, NFKC case folded and reduced to its UTS #39
// confusable skeleton; then the same without the case folding, where a
// capital I still reads as l. Two names a reader cannot tell apart share a
// form. nullopt when ICU cannot judge.
std::optional<std::array<std::string, 2>> ReaderForms(std::string_view s);

// s safe as HTML text or a quoted attribute value: & < > " ' escaped as
// entities.
std::string HTMLEscape(std::string_view s);

}  // namespace zk::base
