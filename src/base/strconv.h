// Text conversions whose exact texts appear in the system's messages and on
// the wire: quoting, numbers, durations, times and URL escaping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zk::base {

// Double quotes around s, with \" \\ \a \b \f \n \r \t \v escaped, \xNN for
// each byte that is not UTF-8 and \uNNNN / \UNNNNNNNN for a rune that does
// not print; other runes as they are.
std::string Quote(std::string_view s);
// Quote, with every rune above U+007E escaped as well.
std::string QuoteToASCII(std::string_view s);
// The text of a double-quoted literal (escapes read), a back-quoted one
// (taken raw, carriage returns dropped) or a one-rune single-quoted one;
// "invalid syntax" for anything else, text after the closing quote included.
Result<std::string> Unquote(std::string_view s);

// With precision -1 the shortest digits that read back as the same double,
// in fmt 'e', 'f' or 'g' ('g': the exponent form below 1e-4 and from 1e6,
// "0.1", "100000", "1e+06"); with a precision, rounded to it as printf rounds. The
// infinities and NaN print "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double f, char fmt = 'g', int prec = -1);

// Durations as "1h2m3.5s", "1.5ms", "800µs", "0s"; ParseDuration reads that
// form and any sum of signed decimals with units ns, us (µs), ms, s, m, h
// ("1h30m", "-1.5h"), refusing with "time: invalid duration \"x\"", "time:
// missing unit in duration \"x\"" or "time: unknown unit \"u\" in duration
// \"x\"".
std::string FormatDuration(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A signed decimal that fits 64 bits; refusals read
// "strconv.Atoi: parsing \"x\": invalid syntax" (or "value out of range").
Result<int64_t> Atoi(std::string_view s);
// 1 t T TRUE true True and 0 f F FALSE false False; anything else is
// "strconv.ParseBool: parsing \"x\": invalid syntax".
Result<bool> ParseBool(std::string_view s);
// A decimal or hex float (digits may be grouped by "_"); "NaN", "Inf" and
// "Infinity" in any case read as such;
// "strconv.ParseFloat: parsing %q: invalid syntax" (or "value out of
// range", with the infinity of the sign).
Result<double> ParseFloat(std::string_view s);

// Times from Unix seconds (and nanoseconds), in UTC.
std::string FormatRFC3339(int64_t unix_seconds);
std::string FormatRFC3339Nano(int64_t unix_seconds, int64_t nanos);
std::string FormatRFC1123Z(int64_t unix_seconds);
// RFC1123Z in the process's local zone (TZ, else the system's), with that
// zone's offset at the instant.
std::string FormatRFC1123ZLocal(int64_t unix_seconds);
// RFC1123 ("Mon, 02 Jan 2006 15:04:05 MST") in the process's local zone,
// with that zone's abbreviation at the instant.
std::string FormatRFC1123Local(int64_t unix_seconds);
Result<int64_t> ParseRFC3339(std::string_view s);  // Unix seconds
// An instant and the zone offset it was written with.
struct ZonedTime {
  int64_t Unix = 0;
  int64_t Nanos = 0;   // 0 to 999,999,999
  int32_t Offset = 0;  // seconds east of UTC
};
// ParseRFC3339 keeping the fraction (nine digits at most count) and the offset.
Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);
// "2006-01-02T15:04:05+01:00" of t at its own offset, "Z" for 0; nano adds
// the fraction without its trailing zeros.
std::string FormatRFC3339Zoned(const ZonedTime& t, bool nano = false);
// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"); reading also takes RFC 850
// ("Monday, 02-Jan-06 15:04:05 GMT") and asctime ("Mon Jan  2 15:04:05 2006").
std::string FormatHTTPTime(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPTime(std::string_view s);
// "2006/01/02 15:04:05" in local time (the log-line prefix).
std::string FormatLogTime(std::chrono::system_clock::time_point t, bool utc = false);

// Percent-escaping (upper-case hex) of all but letters, digits and -_.~, for
// a URL path segment (which keeps $&+:=@; space as %20) and for a query
// component (space as "+").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace zk::base
