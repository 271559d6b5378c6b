// Quoting: Quote, QuoteToASCII and Unquote, and the rune escapes the
// formatting engine shares (strconv_internal.h).
#include <unicode/uchar.h>

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strconv_internal.h"
#include "base/text.h"

namespace zk::base {

namespace strconv_internal {

ZK_FIXED_ERROR(errSyntax, "invalid syntax")
ZK_FIXED_ERROR(errRange, "value out of range")

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers must test for the negative result before shifting the digit into a value.
  return -1;
}

// Surrogates, U+D800 to U+DFFF, are excluded because they are not characters on their own and have
// no valid UTF-8 form.
static bool validRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    // In the Latin-1 range the no-break space U+00A0 and the soft hyphen U+00AD do not print.
    if (r >= 0xA1) return r != 0xAD;
    return false;
  }
  if (!validRune(r)) return false;
  // Characters assigned after Unicode 13.0 count as unassigned, as in the
  // tables the reference texts were made with.
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(r), age);
  // Version 13.0 itself passes; 13.1 and later do not. Without this test the quoted text of a
  // newer character would depend on the installed ICU.
  if (age[0] > 13 || (age[0] == 13 && age[1] > 0)) return false;
  uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  // Separators and control or format characters are not in the mask, so U+2028 is escaped although
  // it is valid.
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

static void appendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first, padded with zeros to the given width: 0x2028 with 4 digits gives "2028".
  for (int k = digits - 1; k >= 0; --k) out += kLowerHex[(v >> (4 * k)) & 0xF];
}

static void appendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Only the quote in use is escaped, so an apostrophe stays plain between double quotes. This
  // comes before the printing test, which would let both characters through unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // ASCII control characters without a short form take two digits, such as \x1b for escape.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (!validRune(r)) r = kRuneError;
  // Four digits reach U+FFFF; U+1F600 needs the long form and becomes \U0001f600.
  if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    auto [r, n] = DecodeRune(s.substr(i));
    sz = n;
    // The size tells a bad byte from a replacement character really present in the text, which
    // takes three bytes. The bad byte is written as itself, 0xFF as \xff, so Unquote can restore
    // it.
    if (sz == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      continue;
    }
    appendEscapedRune(out, r, quote, ascii_only);
  }
  out += quote;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  // An invalid rune is replaced before quoting, so the result always names a valid code point.
  if (!validRune(r)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    auto [r, n] = DecodeRune(s.substr(i));
    sz = n;
    if (sz > 1) {
      // A byte order mark is invisible, so a raw literal would hide it; other well-formed
      // multi-byte runes are accepted.
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    // Carriage return is among the refused bytes, which matters because Unquote drops it from a
    // back-quoted text.
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace strconv_internal

using namespace strconv_internal;

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, '"', false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, '"', true);
  return out;
}

namespace {

// The digits of a \x, \u or \U escape (2, 4 or 8 of them) at the front of s;
// a \u or \U escape must name a valid code point.
bool hexEscape(std::string_view& s, char e, char32_t& value, bool& multibyte) {
  size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
  if (s.size() < n) return false;
  char32_t v = 0;
  for (size_t j = 0; j < n; ++j) {
    int x = strconv_internal::Unhex(s[j]);
    if (x < 0) return false;
    // Eight digits fill the 32 bits exactly, so no digit is shifted out before the value is
    // checked.
    v = (v << 4) | static_cast<char32_t>(x);
  }
  s.remove_prefix(n);
  if (e != 'x') {
    if (!validRune(v)) return false;
    multibyte = true;
  }
  value = v;
  return true;
}

// The two further digits of a three-digit octal escape whose first is e; at
// most 255.
bool octalEscape(std::string_view& s, char e, char32_t& value) {
  char32_t v = static_cast<char32_t>(e - '0');
  if (s.size() < 2) return false;
  for (size_t j = 0; j < 2; ++j) {
    int x = s[j] - '0';
    if (x < 0 || x > 7) return false;
    // Each digit adds three bits. "\101" gives 64 + 0 + 1 = 65, the letter A; "\377" is the
    // largest accepted and "\400" is 256, so it is refused.
    v = (v << 3) | static_cast<char32_t>(x);
  }
  s.remove_prefix(2);
  if (v > 255) return false;
  value = v;
  return true;
}

// One character of a quoted literal, escape read, taken off the front of s;
// false on bad syntax.
bool unquoteChar(std::string_view& s, char quote, char32_t& value, bool& multibyte) {
  multibyte = false;
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    // A byte that is not UTF-8 is no syntax error here: it decodes to kRuneError and takes one
    // byte off the text.
    DecodedRune d = DecodeRune(s);
    value = d.Rune;
    multibyte = true;
    s.remove_prefix(d.Size);
    return true;
  }
  if (c != '\\') {
    value = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  // Backslash and letter are both removed first, so the escape helpers find their remaining digits
  // at the front of s.
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      value = '\a';
      break;
    case 'b':
      value = '\b';
      break;
    case 'f':
      value = '\f';
      break;
    case 'n':
      value = '\n';
      break;
    case 'r':
      value = '\r';
      break;
    case 't':
      value = '\t';
      break;
    case 'v':
      value = '\v';
      break;
    case 'x':
    case 'u':
    case 'U':
      if (!hexEscape(s, e, value, multibyte)) return false;
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      if (!octalEscape(s, e, value)) return false;
      break;
    case '\\':
      value = '\\';
      break;
    case '\'':
    case '"':
      // A quote may be escaped only inside its own kind of literal, so \' between double quotes is
      // refused.
      if (e != quote) return false;
      value = static_cast<char32_t>(e);
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace

Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return Fail(errSyntax());
  char quote = in[0];
  size_t end = in.find(quote, 1);
  if (end == std::string_view::npos) return Fail(errSyntax());
  end += 1;  // just past the first closing quote; escapes may move it
  if (quote == '`') {
    // Back-quoted text knows no escapes, so the first closing quote is final and has to be the
    // last byte.
    if (end != in.size()) return Fail(errSyntax());
    std::string out;
    for (char c : in.substr(1, end - 2))
      if (c != '\r') out += c;
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(errSyntax());
  std::string_view head = in.substr(0, end);
  // Without a backslash or newline the first closing quote is the real one and the body can be
  // copied unchanged. Anything else, invalid UTF-8 included, goes through the loop below.
  if (head.find('\\') == std::string_view::npos && head.find('\n') == std::string_view::npos) {
    std::string_view body = in.substr(1, end - 2);
    bool valid;
    if (quote == '"') {
      valid = ValidUTF8(body);
    } else {
      DecodedRune d = DecodeRune(body);
      // The two quotes and one rune must fill the literal exactly, so 'ab' does not pass here.
      valid = 2 + d.Size == end && (d.Rune != kRuneError || d.Size != 1);
    }
    if (valid) {
      if (end != in.size()) return Fail(errSyntax());
      return std::string(body);
    }
  }
  std::string out;
  std::string_view s = in.substr(1);
  while (!s.empty() && s[0] != quote) {
    char32_t r;
    bool multibyte;
    // A line break must be written as \n in a quoted literal; only back quotes may hold a raw one.
    if (s[0] == '\n') return Fail(errSyntax());
    if (!unquoteChar(s, quote, r, multibyte)) return Fail(errSyntax());
    // Byte escapes are appended as they are, so "\xe2\x82\xac" builds the three bytes of one euro
    // sign instead of three separate characters.
    if (r < 0x80 || !multibyte) {
      out += static_cast<char>(r);
    } else {
      AppendRune(out, r);
    }
    // Single quotes hold one character; stopping here makes the next test refuse 'ab', where b
    // stands in place of the closing quote.
    if (quote == '\'') break;
  }
  if (s.empty() || s[0] != quote) return Fail(errSyntax());
  // What is left must be the closing quote alone, so "a"b is refused.
  if (s.size() != 1) return Fail(errSyntax());
  return out;
}

}  // namespace zk::base
