// Numbers: FormatFloat (and the float engine the formatter shares), Atoi
// and ParseBool.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "base/strconv.h"
#include "base/strconv_internal.h"

namespace zk::base {

namespace strconv_internal {

namespace {

// A decimal digit string d with the value 0.d × 10^dp;
// zero has no digits.
struct decimalDigits {
  // Digits hold no point and no trailing zeros. 123.4 is "1234" with dp 3, and 0.05 is "5" with dp
  // -1.
  std::string d;
  int dp = 0;
};

// Parses std::to_chars scientific output ("1.2345e+08") into digits.
decimalDigits fromScientific(std::string_view text) {
  decimalDigits out;
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') out.d += text[i];
  int exp = 0;
  // std::from_chars refuses a leading plus, so that is stepped over, while a minus is left for it
  // to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // The text has one digit before its point and the struct has none, hence the added 1:
  // "1.2345e+08" becomes "12345" with dp 9.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// A float must be converted as a float, since its shortest text is often much shorter than that of
// the same value held as a double. v must be finite and non-negative; the caller deals with the
// sign, NaN and the infinities.
decimalDigits shortestDigits(double v, int bit_size) {
  char buf[64];
  auto res = bit_size == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromScientific(std::string_view(buf, res.ptr - buf));
}

decimalDigits roundedDigits(double v, int significant) {
  // The spare 32 bytes cover the point and the exponent. significant must be at least 1, as one
  // digit always stands before the point.
  std::vector<char> buf(static_cast<size_t>(significant) + 32);
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, significant - 1);
  return fromScientific(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
}

// prec counts the digits after the point. Zeros fill the places that fromScientific stripped: "15"
// with dp 1 and prec 3 prints "1.500e+00". A prec of 0 or less leaves out the point.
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
  int exp = nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits, so 6 is written "06" and 100 stays as it is.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

void fmtF(std::string& out, bool neg, const decimalDigits& d, int prec) {
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, m);
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit for the i-th decimal place; an index outside the string means a zero.
      // For "5" with dp -1, the first place gives -1 and the second 0, which prints "0.05".
      int j = d.dp + i - 1;
      out += (0 <= j && j < nd) ? d.d[j] : '0';
    }
  }
}

}  // namespace

std::string FormatFloatBits(double f, char fmt, int prec, int bit_size) {
  if (bit_size == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // signbit also sees the sign of negative zero, which prints as "-0"; a comparison with 0 would
  // miss it.
  bool neg = std::signbit(f);
  double a = std::fabs(f);
  std::string out;
  // Setting this bit lowers an ASCII letter, so both cases share a branch and only e_char keeps
  // the difference.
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
        // exp is the exponent in scientific form. 100000 has 5 and is written out, 1000000 has 6
        // and becomes "1e+06".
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
      fmtE(out, neg, roundedDigits(a, prec + 1), prec, e_char);
      return out;
    case 'f': {
      // The largest double has 309 digits before the point, so 400 bytes plus the precision hold
      // any result.
      std::vector<char> buf(400 + static_cast<size_t>(prec));
      auto res = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
      if (neg) out += '-';
      out.append(buf.data(), res.ptr);
      return out;
    }
    default: {
      if (prec == 0) prec = 1;
      decimalDigits d = roundedDigits(a, prec);
      int nd = static_cast<int>(d.d.size());
      int eprec = prec;
      // Stripped zeros do not count towards the precision unless the number needs them before its
      // point. 100000 at precision 17 has nd 1 and dp 6, so eprec stays 17 and the value is
      // written out in full.
      if (eprec > nd && nd >= d.dp) eprec = nd;
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // No padding with zeros here: 1234567 at precision 3 gives "1.23e+06", and 1000000 at the
        // same precision gives "1e+06".
        if (prec > nd) prec = nd;
        fmtE(out, neg, d, prec - 1, e_char);
      } else {
        if (prec > d.dp) prec = nd;
        fmtF(out, neg, d, std::max(prec - d.dp, 0));
      }
      return out;
    }
  }
}

}  // namespace strconv_internal

using namespace strconv_internal;

std::string FormatFloat(double f, char fmt, int prec) { return FormatFloatBits(f, fmt, prec, 64); }

namespace {

// The whole input is quoted, sign included, and the cause is passed on along with the text.
Error numError(const char* fn, std::string_view s, const Error& cause) {
  return WrapWithMessage(std::string(fn) + ": parsing " + Quote(s) + ": " + cause.Message(), {cause});
}

}  // namespace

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
    // This is n * 10 + digit > UINT64_MAX rearranged so that it cannot wrap.
    if (n > (UINT64_MAX - digit) / 10) return Fail(numError("strconv.Atoi", s0, errRange()));
    n = n * 10 + digit;
  }
  // "-9223372036854775808" is accepted and the same digits without the sign are out of range.
  // Negating in unsigned arithmetic keeps that minimum representable.
  if (neg ? n > kMaxMag : n > kMaxMag - 1) return Fail(numError("strconv.Atoi", s0, errRange()));
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Only these exact spellings count, so "tRUE" or a text with spaces is refused.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(numError("strconv.ParseBool", s, errSyntax()));
}
}  // namespace zk::base
