// Times: RFC 3339, RFC 1123, HTTP dates and the log-line prefix.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/strconv.h"
#include "base/strconv_internal.h"

namespace zk::base {

using namespace strconv_internal;

namespace {

struct civilTime {
  int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

civilTime civilFromUnix(int64_t unix_seconds) {
  using namespace std::chrono;
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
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
  unix_seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --unix_seconds;
  }
  std::string out = rfc3339Base(civilFromUnix(unix_seconds));
  if (nanos != 0) {
    std::string frac = std::to_string(nanos);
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
  civilTime t = civilFromUnix(unix_seconds + offset_seconds);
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
  if (!zone.empty()) s = s.substr(0, s.size() - 5) + zone;
  return s;
}

std::string FormatHTTPTime(int64_t unix_seconds) {
  std::string s = FormatRFC1123Z(unix_seconds);
  return s.substr(0, s.size() - 5) + "GMT";
}

namespace {

// One HTTP date read against one of the three layouts, element by element:
// names in either letter case, a blank in the layout
// taking one or more blanks, fixed or free digit counts as the element says,
// fractional seconds after the seconds, ranges checked.
class httpDateReader {
 public:
  explicit httpDateReader(std::string_view v) : v_(v) {}

  // The layout's literal text; a blank in it takes a run of blanks.
  void Literal(std::string_view prefix) {
    while (ok_ && !prefix.empty()) {
      if (prefix[0] == ' ') {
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
    if (!v_.empty() && v_[0] == ' ') v_.remove_prefix(1);
    return Number(false);
  }
  int LongYear() {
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
  bool digitAt(size_t i) const { return i < v_.size() && v_[i] >= '0' && v_[i] <= '9'; }
  static bool sameLetters(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x == y) continue;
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
    return i == 1 || x > 23 ? 0 : i;
  }
  size_t zoneLength() const {
    if (v_.size() < 3) return 0;
    if (v_.starts_with("ChST") || v_.starts_with("MeST")) return 4;
    if (v_.starts_with("GMT")) return 3 + signedOffsetLength(v_.substr(3));
    if (v_[0] == '+' || v_[0] == '-') return signedOffsetLength(v_);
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
  if (f.hour >= 24 || f.minute >= 60 || f.second >= 60) return std::nullopt;
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (f.day < 1 || !ymd.ok()) return std::nullopt;
  return static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + f.hour * 3600 + f.minute * 60 +
         f.second;
}

}  // namespace

std::optional<int64_t> ParseHTTPTime(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  {
    httpDateReader r(s);
    httpDateFields f;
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
  return t->Unix;
}

std::string FormatRFC3339Zoned(const ZonedTime& t, bool nano) {
  std::string out = rfc3339Base(civilFromUnix(t.Unix + t.Offset));
  if (nano && t.Nanos != 0) {
    std::string frac = std::to_string(t.Nanos);
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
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
    return ZonedTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos, static_cast<int32_t>(offset)};
  }

 private:
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

  Error cannot(std::string_view elem) const {
    return NewError(prefix_ + " as " + timeQuote(kLayout) + ": cannot parse " + timeQuote(v_) + " as " +
                    timeQuote(elem));
  }
  Error outOfRange(std::string_view what) const {
    return NewError(prefix_ + ": " + std::string(what) + " out of range");
  }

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
      for (; digits_read < 9; ++digits_read) nanos *= 10;
    }
    return nanos;
  }

  // Z or ±07:00, as seconds east of UTC.
  Error readZone(int64_t& offset) {
    if (!v_.empty() && v_[0] == 'Z') {
      v_.remove_prefix(1);
      return Error();
    }
    int oh, om;
    if (v_.size() < 6 || v_[3] != ':') return cannot("Z07:00");
    bool neg = v_[0] == '-';
    bool ok = neg || v_[0] == '+';
    std::string_view rest = v_.substr(6);
    v_.remove_prefix(1);
    ok = digits(2, oh) && ok;
    v_.remove_prefix(1);
    if (!ok || !digits(2, om)) {
      v_ = rest;
      return cannot("Z07:00");
    }
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    return Error();
  }

  const std::string prefix_;
  std::string_view v_;
};

}  // namespace

Result<ZonedTime> ParseRFC3339Zoned(std::string_view value) { return rfc3339Reader(value).Parse(); }
}  // namespace zk::base
