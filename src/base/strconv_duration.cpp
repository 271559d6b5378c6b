// Durations: FormatDuration and ParseDuration, with their Go-compatible
// error texts.
#include <chrono>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strconv_internal.h"

namespace zk::base {

namespace strconv_internal {

// It walks bytes rather than runes, so a two-byte µ comes out as \xc2\xb5. The unsigned loop
// variable keeps bytes from 0x80 up positive, which the shift and the table index rely on.
std::string timeQuote(std::string_view s) {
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

}  // namespace strconv_internal

using namespace strconv_internal;

// Writes v/10^prec's fraction (without trailing zeros) in front of *w.
static uint64_t fmtFrac(std::string& buf, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits arrive lowest first, so zeros are skipped until the first non-zero one and kept after
    // it. With v = 1500 and prec 3 the digits 0, 0, 5 leave ".5", and 1 is returned as the whole
    // part.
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
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude of 2^63, which a signed negation
  // could not hold.
  if (neg) u = 0 - u;
  std::string buf;
  // Below one second a single unit is chosen so that the whole part is never 0: 1500000 takes prec
  // 6 and prints "1.5ms".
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
    // The text is built from right to left. 3723500000000 ns leaves "3.5s" with 62 minutes over,
    // then "2m", then "1h". Lower units stay once a higher one is present, so an hour prints
    // "1h0m0s".
    buf = "s";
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

// A duration's magnitude in nanoseconds may not pass 2^63.
constexpr uint64_t kDurationLimit = uint64_t(1) << 63;

// The digits at the front of s into v, taken off s; false once v passes
// the limit.
bool leadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Testing before the multiplication keeps v * 10 + 9 well inside 64 bits, so the second test
    // sees a true value and not a wrapped one.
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
    // Surplus digits are still consumed, or they would be taken for the start of the next term.
    // scale grows only with an accepted digit, so f / scale stays the fraction: ".25" gives 25 and
    // 100.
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
  // Both the micro sign (U+00B5) and the Greek letter mu (U+03BC) are accepted; FormatDuration
  // writes the first.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60000000000ULL;
  if (u == "h") return 3600000000000ULL;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  constexpr uint64_t kLimit = kDurationLimit;
  auto invalid = [&] { return Fail(NewError("time: invalid duration " + timeQuote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value that needs no unit, and a sign before it is allowed because it has
  // already been removed.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    if (!leadingInt(s, v)) return invalid();
    // leadingInt succeeds even without digits, so a change in length shows whether there were
    // some. ".5s" and "5.s" both pass, while a lone "." does not.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      pl = s.size();
      leadingFraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    for (; i < s.size(); ++i) {
      // A unit runs up to the next digit or point, so a sign inside the text becomes part of it:
      // "1h-5m" is refused for the unknown unit "h-".
      if (s[i] == '.' || (s[i] >= '0' && s[i] <= '9')) break;
    }
    if (i == 0) return Fail(NewError("time: missing unit in duration " + timeQuote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = durationUnit(u);
    if (unit == 0) return Fail(NewError("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig)));
    // Dividing the limit avoids overflow in the product: 2562047h passes and 2562048h is refused.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12. The cast truncates, so "0.5ns" adds
      // nothing.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // A negative total may reach 2^63, the magnitude of INT64_MIN; a positive one must stop one
  // short of it, hence the further test below.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}
}  // namespace zk::base
