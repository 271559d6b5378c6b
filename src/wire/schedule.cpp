/*
 * Parses the text of a dispatch window and answers whether a moment falls inside it. ParseSchedule
 * reads the range through parseHHMM and the weekdays through dayNumber, giving either a filled
 * window or an error that quotes the text. The ScheduleAllows overloads parse afresh on each call
 * and leave the decision to ScheduleWindow::Allows, which works on minutes after midnight and a
 * weekday number.
 */
#include "wire/schedule.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "wire/schedule_internal.h"

namespace zk::wire {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

int dayNumber(std::string_view name) {
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (int i = 0; i < 7; ++i) {
    if (name == kDays[i]) return i;
  }
  return -1;
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

// The side is trimmed before reading, but errors quote it as given. The largest result is 23 * 60
// + 59 = 1439; 24:00 is refused, so a window up to midnight ends at 00:00.
Result<int> parseHHMM(std::string_view side) {
  std::string s = base::TrimSpace(side);
  auto colon = s.find(':');
  if (colon == std::string::npos) return Fail(Errorf("%q is not HH:MM", side));
  auto h = base::Atoi(std::string_view(s).substr(0, colon));
  if (!h || *h < 0 || *h > 23) return Fail(Errorf("%q: hour must be 00-23", side));
  auto m = base::Atoi(std::string_view(s).substr(colon + 1));
  if (!m || *m < 0 || *m > 59) return Fail(Errorf("%q: minute must be 00-59", side));
  return static_cast<int>(*h * 60 + *m);
}

Result<ScheduleWindow> ParseSchedule(std::string_view text) {
  std::string w = base::TrimSpace(text);
  if (w.empty()) return ScheduleWindow{};
  std::vector<std::string_view> f = base::Fields(w);
  // The whole range must sit in the first field: "09:00 - 17:00" splits at its spaces, leaving
  // "09:00" without a dash.
  auto dash = f[0].find('-');
  if (dash == std::string::npos) return Fail(Errorf("schedule %q: want HH:MM-HH:MM", w));
  auto start = parseHHMM(std::string_view(f[0]).substr(0, dash));
  if (!start) return Fail(Errorf("schedule %q: %w", w, start.error()));
  auto end = parseHHMM(std::string_view(f[0]).substr(dash + 1));
  if (!end) return Fail(Errorf("schedule %q: %w", w, end.error()));
  if (*start == *end) {
    return Fail(Errorf("schedule %q: start and end are equal \u2014 a zero-length window would never dispatch", w));
  }
  ScheduleWindow win;
  win.Start = *start;
  win.End = *end;
  win.Defined = true;
  if (f.size() > 1) {
    std::string list;
    for (size_t i = 1; i < f.size(); ++i) {
      if (i > 1) list += ',';
      list += f[i];
    }
    size_t pos = 0;
    // A trailing comma brings pos to exactly the size, giving one last empty item that is skipped;
    // after the final item pos is size + 1 and the loop ends.
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      if (comma == std::string::npos) comma = list.size();
      std::string item = base::ToLower(base::TrimSpace(std::string_view(list).substr(pos, comma - pos)));
      pos = comma + 1;
      if (item.empty()) continue;
      if (auto d = item.find('-'); d != std::string::npos) {
        int from = dayNumber(std::string_view(item).substr(0, d));
        int to = dayNumber(std::string_view(item).substr(d + 1));
        if (from < 0 || to < 0) return Fail(Errorf("schedule %q: unknown weekday range %q", w, item));
        // The end is tested after inserting, so mon-mon gives just 1, while fri-mon wraps past
        // Saturday and inserts 5, 6, 0, 1.
        for (int day = from;; day = (day + 1) % 7) {
          win.Days.insert(day);
          if (day == to) break;
        }
        continue;
      }
      int day = dayNumber(item);
      if (day < 0) return Fail(Errorf("schedule %q: unknown weekday %q", w, item));
      win.Days.insert(day);
    }
    // Allows takes an empty set as every day, so a list of bare commas must fail here or it would
    // open the whole week.
    if (win.Days.empty()) return Fail(Errorf("schedule %q: weekday list is empty", w));
  }
  return win;
}

bool ScheduleWindow::Allows(const std::tm& local) const {
  if (!Defined) return true;
  int m = local.tm_hour * 60 + local.tm_min;
  int day = local.tm_wday;
  if (Start < End) {
    if (m < Start || m >= End) return false;
  } else if (m >= Start) {
    // evening part: keeps its own weekday
  } else if (m < End) {
    // For 22:00-06:00, Saturday 02:00 is minute 120, below 360, so day 6 becomes 5. Adding 6
    // instead of subtracting 1 keeps Sunday's 0 from going negative.
    day = (day + 6) % 7;  // the morning belongs to the evening before
  } else {
    return false;
  }
  return Days.empty() || Days.count(day) > 0;
}

bool ScheduleWindow::Allows(std::chrono::system_clock::time_point t) const { return Allows(localTime(t)); }

bool ScheduleAllows(std::string_view text, const std::tm& local) {
  auto w = ParseSchedule(text);
  return !w || w->Allows(local);
}

bool ScheduleAllows(std::string_view text, std::chrono::system_clock::time_point t) {
  auto w = ParseSchedule(text);
  return !w || w->Allows(t);
}

}  // namespace zk::wire
