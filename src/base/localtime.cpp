/*
 * Breaks a Unix time into local calendar fields and prints them with English day and month names
 * from its own tables, so the process locale cannot change the text.
 */
#include "base/localtime.h"

#include <cstdio>
#include <ctime>

namespace zk::base {

std::string FormatRFC1123ZLocal(int64_t unix_seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Minutes east of UTC. The sign is split off first so both halves print positive: -12600 seconds
  // gives -210, then "-0330".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

}  // namespace zk::base
