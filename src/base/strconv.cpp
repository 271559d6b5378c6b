/*
 * Converts between text and values: quoted strings, floats, durations, integers, booleans and
 * dates. Floats pass through decimalDigits, taken from std::to_chars and laid out by fmtE or fmtF,
 * while the date writers share civilFromUnix and the small padding helpers. The parsers take what
 * they have read off the front of a string_view and report bad input through Result or an empty
 * optional. Nothing here is kept between calls, but the local-time writers depend on the process's
 * time zone.
 */
#include "base/strconv.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "base/format.h"
#include "base/strconv_internal.h"
#include "base/text.h"
#include "base/url_internal.h"

namespace zk::base {

namespace strconv_internal {

// Gives -1 for a character that is no hex digit, so a caller has to test the sign before it shifts
// the value in. 'b' and 'B' both give 11.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates are refused along with values past the end of Unicode, because UTF-8 has no valid
// form for them.
static bool validRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// Letters, marks, numbers, punctuation and symbols print, and of the blanks just U+0020 does.
// Values up to 0xFF are settled without ICU: 0xA0 and the soft hyphen 0xAD do not print, 0xE9
// does.
bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1) return r != 0xAD;
    return false;
  }
  if (!validRune(r)) return false;
  // Characters assigned after Unicode 13.0 count as unassigned, as in the
  // tables the reference texts were made with.
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(r), age);
  if (age[0] > 13 || (age[0] == 13 && age[1] > 0)) return false;
  uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

static const char kLowerHex[] = "0123456789abcdef";

// Writes the low 4 * digits bits, highest digit first and padded with zeros: 0x0A with two digits
// gives "0a". Higher bits are dropped, so the caller picks a width that holds v.
static void appendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kLowerHex[(v >> (4 * k)) & 0xF];
}

// The quote and the backslash come first because they are printable and would otherwise go out
// bare. The other kind of quote is left alone: an apostrophe inside double quotes is written as it
// is.
static void appendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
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
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (!validRune(r)) r = kRuneError;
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
    // A size of 1 together with kRuneError marks a byte that is not valid UTF-8, while a
    // kRuneError properly encoded in the text is longer and is treated as a character. Writing the
    // byte itself as \x keeps its value, so Unquote gives the same byte back.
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
  // Replaced before the escaping, so that an invalid r goes through the printable test as
  // kRuneError. Left to appendEscapedRune, it would fail that test first and come out as an
  // escape.
  if (!validRune(r)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Tells whether s can stand between backquotes unchanged. Such text has no escapes, so a
// backquote, a control character other than tab, a byte order mark or a broken UTF-8 byte rules it
// out. A carriage return is among them because Unquote drops it from backquoted text.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    auto [r, n] = DecodeRune(s.substr(i));
    sz = n;
    if (sz > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

namespace {

// A decimal digit string d with the value 0.d × 10^dp;
// zero has no digits.
struct decimalDigits {
  // 123.45 is held as d "12345" with dp 3, and 0.05 as d "5" with dp -1. fromScientific leaves no
  // trailing zeros in d.
  std::string d;
  int dp = 0;
};

// Parses std::to_chars scientific output ("1.2345e+08") into digits.
decimalDigits fromScientific(std::string_view text) {
  // "1.2345e+08" gives the digits "12345" and the exponent 8, so dp is 9: the point moves from
  // behind the first digit to in front of it, which costs one power of ten.
  decimalDigits out;
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') out.d += text[i];
  int exp = 0;
  // std::from_chars takes a minus but no plus, so a plus is stepped over by hand and a minus is
  // left for it to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // Zero has lost its digits to the loop above and gets dp 0, whatever exponent the text had.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// A 32-bit value has to be converted as a float to get its own shortest digits: 0.1f gives "1",
// but widened to double it would give 0.10000000149011612.
decimalDigits shortestDigits(double v, int bit_size) {
  char buf[64];
  auto res = bit_size == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromScientific(std::string_view(buf, res.ptr - buf));
}

// to_chars counts the digits after the point, hence significant - 1, and significant must be at
// least 1. The 32 spare bytes hold the point and the exponent. Trailing zeros are stripped
// afterwards, so fewer digits than asked for may come back.
decimalDigits roundedDigits(double v, int significant) {
  std::vector<char> buf(static_cast<size_t>(significant) + 32);
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, significant - 1);
  return fromScientific(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
}

// Writes one digit, prec more after the point, and the exponent. Digits past prec are cut and not
// rounded, so d has to be rounded before. Missing ones become zeros: "12345" with dp 9 and prec 6
// gives 1.234500e+08.
void fmtE(std::string& out, bool neg, const decimalDigits& d, int prec, char fmt) {
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  out += nd ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // dp counts from in front of the first digit, the written exponent from behind it. Zero is set
  // apart, as its dp of 0 would otherwise show as e-01.
  int exp = nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits: e+08, e-12, e+100.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

// Writes d without an exponent and with prec digits after the point. "12345" with dp 3 and prec 2
// gives 123.45. As in fmtE, digits past prec are cut, so rounding is up to the caller.
void fmtF(std::string& out, bool neg, const decimalDigits& d, int prec) {
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, m);
    // The digits can end before the point does: "5" with dp 3 is filled up to 500.
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is the place in d of the i-th digit after the point. For "5" with dp -1 it is -1 and
      // then 0, which gives 0.05; a place outside d counts as zero.
      int j = d.dp + i - 1;
      out += (0 <= j && j < nd) ? d.d[j] : '0';
    }
  }
}

}  // namespace

// A negative prec asks for the fewest digits that read back as the same value, otherwise prec sets
// the count. A letter other than e or f, in either case, takes the general form, which chooses
// between the two layouts by the exponent.
std::string FormatFloatBits(double f, char fmt, int prec, int bit_size) {
  if (bit_size == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // signbit and not a comparison with zero, so that negative zero keeps its sign and prints as -0.
  bool neg = std::signbit(f);
  double a = std::fabs(f);
  std::string out;
  char lower = static_cast<char>(fmt | 0x20);
  char e_char = (fmt == 'E' || fmt == 'G') ? 'E' : 'e';
  if (prec < 0) {
    decimalDigits d = shortestDigits(a, bit_size);
    int nd = static_cast<int>(d.d.size());
    switch (lower) {
      case 'e':
        fmtE(out, neg, d, nd - 1, e_char);
        return out;
      case 'f':
        fmtF(out, neg, d, std::max(nd - d.dp, 0));
        return out;
      default: {
        int exp = d.dp - 1;
        // In the shortest general form the exponent decides alone: 100000 (exp 5) stays plain,
        // 1000000 (exp 6) becomes 1e+06. At the lower end 0.0001 stays plain and 0.00001 becomes
        // 1e-05.
        if (exp < -4 || exp >= 6) {
          fmtE(out, neg, d, nd - 1, e_char);
        } else {
          fmtF(out, neg, d, std::max(nd - d.dp, 0));
        }
        return out;
      }
    }
  }
  switch (lower) {
    case 'e':
      // The digit before the point counts as significant too, hence prec + 1.
      fmtE(out, neg, roundedDigits(a, prec + 1), prec, e_char);
      return out;
    case 'f': {
      // The largest double has 309 digits before the point, so 400 bytes beyond prec leave room
      // for them and the point.
      std::vector<char> buf(400 + static_cast<size_t>(prec));
      auto res = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
      if (neg) out += '-';
      out.append(buf.data(), res.ptr);
      return out;
    }
    default: {
      // In the general form prec counts significant digits, and there has to be at least one.
      if (prec == 0) prec = 1;
      decimalDigits d = roundedDigits(a, prec);
      int nd = static_cast<int>(d.d.size());
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // The general form does not pad with zeros. 1000000 at prec 4 has the single digit "1", so
        // prec drops to 1 and the text is 1e+06, not 1.000e+06.
        if (prec > nd) prec = nd;
        fmtE(out, neg, d, prec - 1, e_char);
      } else {
        // Same rule for the plain layout: 2.5 at prec 6 has two digits and dp 1, so one digit
        // follows the point. 123.45 at prec 3 was already rounded to "123" and gets none.
        if (prec > d.dp) prec = nd;
        fmtF(out, neg, d, std::max(prec - d.dp, 0));
      }
      return out;
    }
  }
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

ZK_FIXED_ERROR(errSyntax, "invalid syntax")
ZK_FIXED_ERROR(errRange, "value out of range")

// The digits of a \x, \u or \U escape (2, 4 or 8 of them) at the front of s;
// a \u or \U escape must name a valid code point.
bool hexEscape(std::string_view& s, char e, char32_t& value, bool& multibyte) {
  // Eight hex digits just fill the 32 bits of v, so the shifts below lose nothing.
  size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
  if (s.size() < n) return false;
  char32_t v = 0;
  for (size_t j = 0; j < n; ++j) {
    int x = strconv_internal::Unhex(s[j]);
    if (x < 0) return false;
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
  // The caller has taken e off s already and checked that it is 0 to 7. For \101 v goes 1, 8, 65,
  // the letter A; \400 would be 256 and is refused.
  char32_t v = static_cast<char32_t>(e - '0');
  if (s.size() < 2) return false;
  for (size_t j = 0; j < 2; ++j) {
    int x = s[j] - '0';
    if (x < 0 || x > 7) return false;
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
  // A bare closing quote cannot be a character of the literal. Inside single quotes a double quote
  // passes, and the other way round.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    // For a byte that is not valid UTF-8 the value is what DecodeRune gives in its place. With
    // multibyte set, Unquote writes that rune and not the byte.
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
      // Just the quote in use may be escaped: \' is bad syntax inside double quotes.
      if (e != quote) return false;
      value = static_cast<char32_t>(e);
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace

// Reads one whole literal in backquotes, double quotes or single quotes; text after the closing
// quote is an error. Plain text is copied at once, and the loop at the end handles escapes and
// broken UTF-8.
Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return Fail(errSyntax());
  char quote = in[0];
  size_t end = in.find(quote, 1);
  if (end == std::string_view::npos) return Fail(errSyntax());
  end += 1;  // just past the first closing quote; escapes may move it
  if (quote == '`') {
    if (end != in.size()) return Fail(errSyntax());
    // Backquoted text has no escapes, so the first closing backquote is the real one. Carriage
    // returns are left out.
    std::string out;
    for (char c : in.substr(1, end - 2))
      if (c != '\r') out += c;
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(errSyntax());
  std::string_view head = in.substr(0, end);
  // Without a backslash the first closing quote found is the real one, so valid text can be copied
  // as it stands. Text that is not valid falls through to the loop, which replaces bad bytes or
  // finds the error.
  if (head.find('\\') == std::string_view::npos && head.find('\n') == std::string_view::npos) {
    std::string_view body = in.substr(1, end - 2);
    bool valid;
    if (quote == '"') {
      valid = ValidUTF8(body);
    } else {
      DecodedRune d = DecodeRune(body);
      // Single quotes hold one character, so its size and the two quotes must add up to end. For
      // 'ab' that is 3 against 4.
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
    if (s[0] == '\n') return Fail(errSyntax());
    if (!unquoteChar(s, quote, r, multibyte)) return Fail(errSyntax());
    if (r < 0x80 || !multibyte) {
      out += static_cast<char>(r);
    } else {
      AppendRune(out, r);
    }
    // After one character the closing quote must follow, which the tests below check.
    if (quote == '\'') break;
  }
  if (s.empty() || s[0] != quote) return Fail(errSyntax());
  if (s.size() != 1) return Fail(errSyntax());
  return out;
}

std::string FormatFloat(double f, char fmt, int prec) { return FormatFloatBits(f, fmt, prec, 64); }

// Writes v/10^prec's fraction (without trailing zeros) in front of *w.
static uint64_t fmtFrac(std::string& buf, uint64_t v, int prec) {
  // buf holds the unit on entry. For 1500 with prec 3 the digits come off as 0, 0, 5; the zeros
  // are skipped until a nonzero digit is seen, buf gets ".5" in front, and 1 is returned as the
  // whole part.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf.insert(0, "." + frac);
  return v;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  if (neg) u = 0 - u;
  std::string buf;
  // Below one second the unit is chosen so that the whole part is not zero: 1500 ns is written as
  // 1.5µs and not as a fraction of a second.
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      buf = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      buf = "\xC2\xB5s";
    } else {
      prec = 6;
      buf = "ms";
    }
    u = fmtFrac(buf, u, prec);
    buf.insert(0, std::to_string(u));
  } else {
    buf = "s";
    // The text is built from the back, smallest unit first. For 3661.5 s the steps give "1.5s",
    // "1m1.5s" and "1h1m1.5s". Smaller units stay even when they are zero, so one hour is 1h0m0s.
    u = fmtFrac(buf, u, 9);
    buf.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      buf.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) buf.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) buf.insert(0, "-");
  return buf;
}

std::string Arg::DurationString(int64_t nanos) { return FormatDuration(std::chrono::nanoseconds(nanos)); }

namespace {

// A text quoted for a duration's error: " and \ escaped, non-ASCII and
// control bytes as \x escapes.
std::string timeQuote(std::string_view s) {
  // Works byte by byte without decoding, so the two bytes of µ come out as \xc2\xb5.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

namespace {

// A duration's magnitude in nanoseconds may not pass 2^63.
constexpr uint64_t kDurationLimit = uint64_t(1) << 63;

// The digits at the front of s into v, taken off s; false once v passes
// the limit.
bool leadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication: up to this bound v * 10 + 9 still fits 64 bits, so the
    // test after it sees a true value. Exactly 2^63 passes, which the most negative duration
    // needs.
    if (v > kDurationLimit / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The fraction digits at the front of s into f, with scale the power of ten
// they divide by; digits past what fits are read and dropped.
void leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // scale stops growing together with f, so f / scale stays the right fraction and merely loses
    // precision. ".25" gives f 25 and scale 100.
    if (overflow) continue;
    if (f > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds in one unit; 0 for a unit that is not known.
uint64_t durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  // Two letters that look alike are taken: the micro sign U+00B5 and the Greek mu U+03BC.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60000000000ULL;
  if (u == "h") return 3600000000000ULL;
  return 0;
}

}  // namespace

// Takes an optional sign and then pairs of number and unit, which are added up. Their order is
// free and a unit may come twice: "1h1h" is two hours.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  constexpr uint64_t kLimit = kDurationLimit;
  auto invalid = [&] { return Fail(NewError("time: invalid duration " + timeQuote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number that needs no unit. The sign is already gone here, so "-0"
  // passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    if (!leadingInt(s, v)) return invalid();
    // leadingInt also succeeds when it finds no digit, so the change in length tells whether there
    // was one.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      pl = s.size();
      leadingFraction(s, f, scale);
      post = pl != s.size();
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" are read, ".s" is not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    // The unit runs up to the next digit or point, so in "1h-5m" it is "h-", which is unknown.
    for (; i < s.size(); ++i) {
      if (s[i] == '.' || (s[i] >= '0' && s[i] <= '9')) break;
    }
    if (i == 0) return Fail(NewError("time: missing unit in duration " + timeQuote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = durationUnit(u);
    if (unit == 0) return Fail(NewError("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig)));
    // Dividing the limit first keeps the product on the next line from wrapping.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 5 * (3.6e12 / 10) = 1.8e12 ns to the whole
      // hour. A part of a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // A negative duration may use the full 2^63; the unsigned negation then gives the smallest
  // int64_t. A positive one has to stay one below, which the next test sees to.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

// Gives texts such as strconv.Atoi: parsing "x": invalid syntax. The input is quoted, so control
// characters in it show as escapes.
Error numError(const char* fn, std::string_view s, const Error& cause) {
  return WrapWithMessage(std::string(fn) + ": parsing " + Quote(s) + ": " + cause.Message(), {cause});
}

}  // namespace

// Takes an optional sign and decimal digits, with no blanks or separators. The errors quote s0,
// the text with its sign.
Result<int64_t> Atoi(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return Fail(numError("strconv.Atoi", s0, errSyntax()));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(numError("strconv.Atoi", s0, errSyntax()));
  }
  // Accumulate the magnitude, allowing one more than INT64_MAX for the minimum.
  constexpr uint64_t kMaxMag = uint64_t(1) << 63;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(numError("strconv.Atoi", s0, errSyntax()));
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks that n * 10 + digit fits before computing it. It returns at once, so a long enough
    // number is out of range even if a wrong character follows.
    if (n > (UINT64_MAX - digit) / 10) return Fail(numError("strconv.Atoi", s0, errRange()));
    n = n * 10 + digit;
  }
  // -9223372036854775808 fits and the same number without the minus does not, hence the two
  // bounds.
  if (neg ? n > kMaxMag : n > kMaxMag - 1) return Fail(numError("strconv.Atoi", s0, errRange()));
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// These spellings and no others count: "tRUE" or "yes" is a syntax error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(numError("strconv.ParseBool", s, errSyntax()));
}

namespace {

// A calendar reading without a zone: callers that want local time add the offset to the seconds
// first. month and day count from 1.
struct civilTime {
  int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

// Holds for years that std::chrono::year can represent, -32767 to 32767.
civilTime civilFromUnix(int64_t unix_seconds) {
  using namespace std::chrono;
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step down. For -1 the remainder
  // becomes 86399 and the day -1, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  sys_days sd{std::chrono::days(days)};
  year_month_day ymd{sd};
  weekday wd{sd};
  return civilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(rem / 3600),
                   static_cast<unsigned>(rem / 60 % 60),
                   static_cast<unsigned>(rem % 60),
                   wd.c_encoding()};
}

std::string pad2(unsigned v) {
  std::string s = std::to_string(v);
  return v < 10 ? "0" + s : s;
}

// Pads to four digits with the sign in front, so -5 gives -0005. A year past 9999 keeps its extra
// digits.
std::string year4(int64_t y) {
  std::string s = std::to_string(y < 0 ? -y : y);
  while (s.size() < 4) s.insert(0, "0");
  return y < 0 ? "-" + s : s;
}

std::string rfc3339Base(const civilTime& t) {
  return year4(t.year) + "-" + pad2(t.month) + "-" + pad2(t.day) + "T" + pad2(t.hour) + ":" + pad2(t.minute) + ":" +
         pad2(t.second);
}

}  // namespace

std::string FormatRFC3339(int64_t unix_seconds) { return rfc3339Base(civilFromUnix(unix_seconds)) + "Z"; }

std::string FormatRFC3339Nano(int64_t unix_seconds, int64_t nanos) {
  // nanos may be negative or more than a second; whole seconds are carried over first. 10 s with
  // -1 ns becomes 9 s with 999999999 ns.
  unix_seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --unix_seconds;
  }
  std::string out = rfc3339Base(civilFromUnix(unix_seconds));
  if (nanos != 0) {
    std::string frac = std::to_string(nanos);
    // Leading zeros have to be put back before the trailing ones go: 50000000 becomes "050000000"
    // and then "05". nanos is not zero here, so the trimming stops at a digit.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

namespace {

// RFC1123Z of an instant as seen at a zone offset east of UTC.
std::string rfc1123Z(int64_t unix_seconds, long offset_seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Moving the instant by the offset and reading it as UTC gives the zone's wall clock, with the
  // right weekday across midnight.
  civilTime t = civilFromUnix(unix_seconds + offset_seconds);
  // Hours and minutes are taken from the magnitude and the sign is written apart: -19800 s is 330
  // minutes and gives -0530. Odd seconds of an offset are dropped.
  const unsigned off = static_cast<unsigned>((offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60);
  return std::string(kDays[t.weekday]) + ", " + pad2(t.day) + " " + kMonths[t.month - 1] + " " + year4(t.year) + " " +
         pad2(t.hour) + ":" + pad2(t.minute) + ":" + pad2(t.second) + " " + (offset_seconds < 0 ? "-" : "+") +
         pad2(off / 60) + pad2(off % 60);
}

}  // namespace

std::string FormatRFC1123Z(int64_t unix_seconds) { return rfc1123Z(unix_seconds, 0); }

std::string FormatRFC1123ZLocal(int64_t unix_seconds) {
  std::time_t secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Needed for the offset alone, which can differ between instants in a zone with summer time.
  localtime_r(&secs, &tm);
  return rfc1123Z(unix_seconds, tm.tm_gmtoff);
}

std::string FormatRFC1123Local(int64_t unix_seconds) {
  std::time_t secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string s = rfc1123Z(unix_seconds, tm.tm_gmtoff);
  // The numeric offset gives way to the zone's name where it has one.
  const std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  // The five characters cut are the sign and four digits that rfc1123Z puts last.
  if (!zone.empty()) s = s.substr(0, s.size() - 5) + zone;
  return s;
}

std::string FormatHTTPTime(int64_t unix_seconds) {
  std::string s = FormatRFC1123Z(unix_seconds);
  // An offset of zero ends in "+0000", and these five characters give way to the name HTTP dates
  // use.
  return s.substr(0, s.size() - 5) + "GMT";
}

namespace {

// One HTTP date read against one of the three layouts, element by element:
// names in either letter case, a blank in the layout
// taking one or more blanks, fixed or free digit counts as the element says,
// fractional seconds after the seconds, ranges checked.
class httpDateReader {
 public:
  // Errors stick: after the first mismatch ok_ stays false, so a caller can run through a whole
  // layout and ask Done once at the end. Values returned before that may be meaningless.
  explicit httpDateReader(std::string_view v) : v_(v) {}

  // The layout's literal text; a blank in it takes a run of blanks.
  void Literal(std::string_view prefix) {
    while (ok_ && !prefix.empty()) {
      if (prefix[0] == ' ') {
        // A blank in the layout also matches the end of the text; it is the next element that then
        // fails.
        if (!v_.empty() && v_[0] != ' ') ok_ = false;
        while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
        while (!v_.empty() && v_[0] == ' ') v_.remove_prefix(1);
        continue;
      }
      if (v_.empty() || v_[0] != prefix[0]) ok_ = false;
      prefix.remove_prefix(1);
      if (ok_) v_.remove_prefix(1);
    }
  }
  // The first of names that the text starts with, ignoring ASCII case; its
  // index.
  int Name(std::span<const std::string_view> names) {
    // A miss returns 0, the same as the first name, so the index counts only if Done holds later.
    int i = 0;
    for (std::string_view n : names) {
      if (ok_ && v_.size() >= n.size() && sameLetters(v_.substr(0, n.size()), n)) {
        v_.remove_prefix(n.size());
        return i;
      }
      ++i;
    }
    ok_ = false;
    return 0;
  }
  // One or two digits, exactly two when fixed.
  int Number(bool fixed) {
    if (!ok_ || !digitAt(0)) return fail();
    if (!digitAt(1)) {
      if (fixed) return fail();
      int n = v_[0] - '0';
      v_.remove_prefix(1);
      return n;
    }
    int n = (v_[0] - '0') * 10 + (v_[1] - '0');
    v_.remove_prefix(2);
    return n;
  }
  // "_2": a blank pad before a free day number.
  int PaddedDay() {
    // In the asctime layout the Literal before this call has already taken the run of blanks, the
    // pad included.
    if (!v_.empty() && v_[0] == ' ') v_.remove_prefix(1);
    return Number(false);
  }
  int LongYear() {
    // The first character must be a digit, which keeps out the sign signedNumber would accept.
    if (!ok_ || v_.size() < 4 || !digitAt(0)) return fail();
    auto y = signedNumber(v_.substr(0, 4));
    v_.remove_prefix(4);
    return y ? *y : fail();
  }
  // "06": 69 and above in the 1900s, below in the 2000s.
  int ShortYear() {
    if (!ok_ || v_.size() < 2) return fail();
    auto y = signedNumber(v_.substr(0, 2));
    v_.remove_prefix(2);
    if (!y) return fail();
    return *y >= 69 ? *y + 1900 : *y + 2000;
  }
  // "15:04:05": the hour free, minutes and seconds fixed.
  template <class Fields>
  void Clock(Fields& f) {
    f.hour = Number(false);
    Literal(":");
    f.minute = Number(true);
    Literal(":");
    f.second = Second();
  }
  // Seconds, and a fraction after them that the layout does not name.
  int Second() {
    int sec = Number(true);
    // The fraction is checked and thrown away, as the result has whole seconds. A point with no
    // digit behind it stays in the text and fails at the next element.
    if (ok_ && v_.size() >= 2 && (v_[0] == '.' || v_[0] == ',') && digitAt(1)) {
      size_t n = 2;
      while (n < v_.size() && digitAt(n)) ++n;
      v_.remove_prefix(n);
    }
    return sec;
  }
  // A zone: UTC, GMT with an optional hour offset, a signed offset, or three
  // to five upper-case letters. The instant is the clock's reading in UTC
  // whichever zone it names: the name only labels the time.
  void Zone() {
    if (!ok_) return;
    if (v_.starts_with("UTC")) {
      v_.remove_prefix(3);
      return;
    }
    const size_t n = zoneLength();
    if (n == 0) {
      ok_ = false;
      return;
    }
    v_.remove_prefix(n);
  }
  bool Done() const { return ok_ && v_.empty(); }

 private:
  int fail() {
    ok_ = false;
    return 0;
  }
  // False past the end of the text, so callers need no length check of their own.
  bool digitAt(size_t i) const { return i < v_.size() && v_[i] >= '0' && v_[i] <= '9'; }
  static bool sameLetters(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x == y) continue;
      // Setting bit 0x20 turns an upper-case letter into its lower-case form. The range test below
      // is needed because it also makes pairs such as '@' and '`' equal.
      x = static_cast<char>(x | 0x20);
      y = static_cast<char>(y | 0x20);
      if (x != y || x < 'a' || x > 'z') return false;
    }
    return true;
  }
  // A short field: an optional sign, then only digits.
  static std::optional<int> signedNumber(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return neg ? -n : n;
  }
  // A sign and an hour of at most 23; 0 when there is none.
  static size_t signedOffsetLength(std::string_view s) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
    size_t i = 1;
    uint64_t x = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (x > (uint64_t{1} << 62)) return 0;
      x = x * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    // A sign alone or an hour above 23 counts as no offset. "+05" passes, "+0530" reads as 530 and
    // does not.
    return i == 1 || x > 23 ? 0 : i;
  }
  size_t zoneLength() const {
    if (v_.size() < 3) return 0;
    // These two have lower-case letters and would fail the upper-case count below.
    if (v_.starts_with("ChST") || v_.starts_with("MeST")) return 4;
    // With a bad offset just the three letters are taken: "GMT+24" leaves "+24" unread and Done
    // fails.
    if (v_.starts_with("GMT")) return 3 + signedOffsetLength(v_.substr(3));
    if (v_[0] == '+' || v_[0] == '-') return signedOffsetLength(v_);
    // The count goes up to 6 so that a longer run lands in the default case and does not pass for
    // five letters.
    size_t upper = 0;
    while (upper < 6 && upper < v_.size() && v_[upper] >= 'A' && v_[upper] <= 'Z') ++upper;
    switch (upper) {
      case 3:
        return 3;
      case 4:
        return v_[3] == 'T' || v_.starts_with("WITA") ? 4 : 0;
      case 5:
        return v_[4] == 'T' ? 5 : 0;
      default:
        return 0;
    }
  }

  // The text still to be read. It is a view, so the caller's text must outlive the reader.
  std::string_view v_;
  bool ok_ = true;
};

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct httpDateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The Unix seconds of fields in UTC; none when a field is out of its range
// (the day checked against its month: no 31 April, 29 February only in a
// leap year).
std::optional<int64_t> httpDateInstant(const httpDateFields& f) {
  using namespace std::chrono;
  // Lower bounds need no test, since Number gives no negative value. A leap second, 60, is
  // refused.
  if (f.hour >= 24 || f.minute >= 60 || f.second >= 60) return std::nullopt;
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (f.day < 1 || !ymd.ok()) return std::nullopt;
  return static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + f.hour * 3600 + f.minute * 60 +
         f.second;
}

}  // namespace

// Tries three layouts in turn, each with a fresh reader on the whole text. The first one that fits
// is final: if its fields are out of range the result is empty and the others are not tried.
std::optional<int64_t> ParseHTTPTime(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  {
    httpDateReader r(s);
    httpDateFields f;
    // The day's name has to be a known one, but it is not compared with the date.
    r.Name(kShortDays);
    r.Literal(", ");
    f.day = r.Number(true);
    r.Literal(" ");
    f.month = r.Name(kShortMonths) + 1;
    r.Literal(" ");
    f.year = r.LongYear();
    r.Literal(" ");
    r.Clock(f);
    r.Literal(" GMT");
    if (r.Done()) return httpDateInstant(f);
  }
  // RFC 850: "Monday, 02-Jan-06 15:04:05 MST"
  {
    httpDateReader r(s);
    httpDateFields f;
    r.Name(kLongDays);
    r.Literal(", ");
    f.day = r.Number(true);
    r.Literal("-");
    f.month = r.Name(kShortMonths) + 1;
    r.Literal("-");
    f.year = r.ShortYear();
    r.Literal(" ");
    r.Clock(f);
    r.Literal(" ");
    r.Zone();
    if (r.Done()) return httpDateInstant(f);
  }
  // asctime: "Mon Jan _2 15:04:05 2006"
  httpDateReader r(s);
  httpDateFields f;
  r.Name(kShortDays);
  r.Literal(" ");
  f.month = r.Name(kShortMonths) + 1;
  r.Literal(" ");
  f.day = r.PaddedDay();
  r.Literal(" ");
  r.Clock(f);
  r.Literal(" ");
  f.year = r.LongYear();
  if (r.Done()) return httpDateInstant(f);
  return std::nullopt;
}

std::string FormatLogTime(std::chrono::system_clock::time_point t, bool utc) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // A time half a second before 1970 has to show as 23:59:59 of the day before, not as midnight.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // floor, not round toward zero
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<int64_t> ParseRFC3339(std::string_view value) {
  auto t = ParseRFC3339Zoned(value);
  if (!t) return Fail(t.error());
  // Unix is already in UTC, so the offset needs no further handling; the fraction is dropped.
  return t->Unix;
}

std::string FormatRFC3339Zoned(const ZonedTime& t, bool nano) {
  // Shows the wall clock at the time's own offset. FormatRFC3339 would show the same instant in
  // UTC.
  std::string out = rfc3339Base(civilFromUnix(t.Unix + t.Offset));
  if (nano && t.Nanos != 0) {
    std::string frac = std::to_string(t.Nanos);
    // Expects Nanos between 0 and 999999999; with more digits the count of zeros to insert would
    // wrap.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // A time read with +00:00 is therefore written back with Z.
  if (t.Offset == 0) return out + "Z";
  const int32_t off = (t.Offset < 0 ? -t.Offset : t.Offset) / 60;
  return out + (t.Offset < 0 ? "-" : "+") + pad2(static_cast<unsigned>(off / 60)) + ":" +
         pad2(static_cast<unsigned>(off % 60));
}

namespace {

// Reads an RFC 3339 time whole. A failure quotes the text left and the
// element of the layout it did not match, or names the field out of range.
class rfc3339Reader {
 public:
  explicit rfc3339Reader(std::string_view value) : prefix_("parsing time " + timeQuote(value)), v_(value) {}

  // Reads the elements strictly from left to right, so the error names the first one that fails.
  // Just the day's check against its month waits until the whole text is read.
  Result<ZonedTime> Parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (Error e = readDate(year, month, day)) return Fail(e);
    if (Error e = readClock(hour, minute, second)) return Fail(e);
    const int64_t nanos = readFraction();
    int64_t offset = 0;
    if (Error e = readZone(offset)) return Fail(e);
    if (!v_.empty()) return Fail(NewError(prefix_ + ": extra text: " + timeQuote(v_)));
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return Fail(outOfRange("day"));
    int64_t days = sys_days(ymd).time_since_epoch().count();
    // The clock shows local time, so the offset is subtracted: 12:00:00+02:00 is 10:00:00 in UTC.
    return ZonedTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos, static_cast<int32_t>(offset)};
  }

 private:
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

  // Quotes v_ as it stands, so a caller has to leave v_ at the text the message should show.
  Error cannot(std::string_view elem) const {
    return NewError(prefix_ + " as " + timeQuote(kLayout) + ": cannot parse " + timeQuote(v_) + " as " +
                    timeQuote(elem));
  }
  Error outOfRange(std::string_view what) const {
    return NewError(prefix_ + ": " + std::string(what) + " out of range");
  }

  // Takes n digits or nothing: on failure v_ is unchanged, but out may hold part of a number.
  bool digits(size_t n, int& out) {
    if (v_.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (v_[i] < '0' || v_[i] > '9') return false;
      out = out * 10 + (v_[i] - '0');
    }
    v_.remove_prefix(n);
    return true;
  }

  bool literal(char c) {
    if (v_.empty() || v_[0] != c) return false;
    v_.remove_prefix(1);
    return true;
  }

  // 2006-01-02T
  Error readDate(int& year, int& month, int& day) {
    if (v_.size() < 4 || v_[0] < '0' || v_[0] > '9') return cannot("2006");
    if (!digits(4, year)) {
      v_.remove_prefix(4);  // the error quotes the text after the four taken
      return cannot("2006");
    }
    if (!literal('-')) return cannot("-");
    if (!digits(2, month)) return cannot("01");
    if (month < 1 || month > 12) return outOfRange("month");
    if (!literal('-')) return cannot("-");
    if (!digits(2, day)) return cannot("02");
    if (!literal('T')) return cannot("T");
    return Error();
  }

  // 15:04:05
  Error readClock(int& hour, int& minute, int& second) {
    // The hour takes one or two digits.
    if (v_.size() >= 2 && v_[0] >= '0' && v_[0] <= '9' && v_[1] >= '0' && v_[1] <= '9') {
      digits(2, hour);
    } else if (!digits(1, hour)) {
      return cannot("15");
    }
    if (hour > 23) return outOfRange("hour");
    if (!literal(':')) return cannot(":");
    if (!digits(2, minute)) return cannot("04");
    if (minute > 59) return outOfRange("minute");
    if (!literal(':')) return cannot(":");
    if (!digits(2, second)) return cannot("05");
    if (second > 59) return outOfRange("second");
    return Error();
  }

  // Fractional seconds after '.' or ','; digits past nine are read and
  // dropped.
  int64_t readFraction() {
    int64_t nanos = 0;
    // A point without a digit behind it is left alone and then fails as a zone.
    if (v_.size() >= 2 && (v_[0] == '.' || v_[0] == ',') && v_[1] >= '0' && v_[1] <= '9') {
      v_.remove_prefix(1);
      int digits_read = 0;
      while (!v_.empty() && v_[0] >= '0' && v_[0] <= '9') {
        if (digits_read < 9) {
          nanos = nanos * 10 + (v_[0] - '0');
          ++digits_read;
        }
        v_.remove_prefix(1);
      }
      // Fills up to nine digits, so ".5" goes from 5 to 500000000.
      for (; digits_read < 9; ++digits_read) nanos *= 10;
    }
    return nanos;
  }

  // Z or ±07:00, as seconds east of UTC.
  Error readZone(int64_t& offset) {
    if (!v_.empty() && v_[0] == 'Z') {
      // offset is not touched here, so the 0 that Parse sets beforehand stands for Z.
      v_.remove_prefix(1);
      return Error();
    }
    int oh, om;
    if (v_.size() < 6 || v_[3] != ':') return cannot("Z07:00");
    bool neg = v_[0] == '-';
    bool ok = neg || v_[0] == '+';
    // The text behind the zone, saved because a failure below quotes that and not the place where
    // reading stopped.
    std::string_view rest = v_.substr(6);
    v_.remove_prefix(1);
    // digits stands before ok so that it runs even after a wrong sign and oh gets read.
    ok = digits(2, oh) && ok;
    v_.remove_prefix(1);
    if (!ok || !digits(2, om)) {
      v_ = rest;
      return cannot("Z07:00");
    }
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-08:00" gives -28800.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    return Error();
  }

  // Built from the whole value up front, because v_ shrinks as the reading goes on and the errors
  // quote the full input.
  const std::string prefix_;
  std::string_view v_;
};

}  // namespace

Result<ZonedTime> ParseRFC3339Zoned(std::string_view value) { return rfc3339Reader(value).Parse(); }

std::string PathEscape(std::string_view s) { return urlEscape(s, urlEncoding::pathSegment); }
std::string QueryEscape(std::string_view s) { return urlEscape(s, urlEncoding::queryComponent); }

}  // namespace zk::base
